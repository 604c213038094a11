// Answer framing, decided when the header block is sent:
//   status 1xx, 204, 304   no body, no Content-Length; body writes are dropped
//   handler set a length   exactly that Content-Length; writes past it fail, a short body closes
//   HEAD                   body counted, never sent; Content-Length = count when it stayed within
//                          the 2048-byte buffer and was not 0
//   body fits the buffer   Content-Length = its size, sent when the handler returns
//   body outgrows it       HTTP/1.1: Transfer-Encoding: chunked; HTTP/1.0: close-delimited
// Header block: status line, the handler's fields in its order, Connection, Content-Length or
// Transfer-Encoding, then Date last, all in one gathered write with the start of the body.
// File bodies hold only bytes the file held with the size and times the head was made from:
//   piece within the buffer, whole body up to kReadBodyMax   read, the file checked, then sent
//   larger     sent from the file's mapping as the kernel copies it (else read in pieces), all
//              but its last bytes; those are read aside and go once the file is checked unchanged
// A check that fails ends the connection, the answer cut short. Nothing goes by reference
// (sendfile): pages handed over that way show whatever the file holds when the client reads them.

#include "http/answer_writer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>

#include "base/io_error.h"
#include "base/number.h"
#include "http/date.h"
#include "http/error.h"

namespace http::detail {

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The chunk-size line that goes before size bytes of chunk-data ("1f4\r\n"), written to line.
inline std::string_view chunk_size_line(char (&line)[24], std::uint64_t size) {
  auto r = std::to_chars(line, line + sizeof line - 2, size, 16);
  r.ptr[0] = '\r';
  r.ptr[1] = '\n';
  return {line, static_cast<std::size_t>(r.ptr + 2 - line)};
}

// Whether any of the n bytes at p is CR or LF, eight at a time (a zero byte of the word xor the
// byte repeated marks a match).
inline bool has_cr_or_lf(const char* p, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    std::uint64_t cr = w ^ ('\r' * kOnes), lf = w ^ ('\n' * kOnes);
    if ((((cr - kOnes) & ~cr) | ((lf - kOnes) & ~lf)) & kHigh) return true;
  }
  for (; i < n; ++i) {
    if (p[i] == '\r' || p[i] == '\n') return true;
  }
  return false;
}

// "NAME: VALUE\r\n" at the end of hdr, grown once. A value cannot end the header early: CR and LF
// become spaces.
void append_field_line(std::string& hdr, std::string_view name, std::string_view value) {
  std::size_t at = hdr.size();
  hdr.resize(at + name.size() + 2 + value.size() + 2);
  char* p = hdr.data() + at;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  p[0] = ':';
  p[1] = ' ';
  p += 2;
  if (!value.empty()) {
    std::memcpy(p, value.data(), value.size());
    if (has_cr_or_lf(p, value.size()))
      std::replace_if(
          p, p + value.size(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  p += value.size();
  p[0] = '\r';
  p[1] = '\n';
}

}  // namespace

void AnswerWriter::write_header(int status) {
  if (s_.wrote_header) return;
  if (status < 100 || status > 999) status = 500;
  s_.wrote_header = true;
  st_.record.status = status;
  s_.no_body = (status >= 100 && status < 200) || status == 204 || status == 304;

  std::string& hdr = st_.hdr;
  // "HTTP/1.1 200 OK\r\n": the status, its text (or "status code" and the number again), CRLF,
  // written in place in one piece.
  {
    std::string_view text = status_text(status);
    char digits[3] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                      static_cast<char>('0' + status % 10)};
    const std::size_t text_size = text.empty() ? sizeof "status code " - 1 + 3 : text.size();
    hdr.resize(sizeof "HTTP/1.1 " - 1 + 3 + 1 + text_size + 2);
    char* p = hdr.data();
    std::memcpy(p, "HTTP/1.1 ", 9);
    std::memcpy(p + 9, digits, 3);
    p[12] = ' ';
    p += 13;
    if (text.empty()) {
      std::memcpy(p, "status code ", 12);
      std::memcpy(p + 12, digits, 3);
    } else {
      std::memcpy(p, text.data(), text.size());
    }
    p += text_size;
    p[0] = '\r';
    p[1] = '\n';
  }

  // Names that are tokens are held in canonical form, so they compare exactly with the names
  // below; a name that is not a token is left out.
  const Header& fields = st_.resp_header;
  const bool all_tokens = fields.names_are_tokens();
  for (const Header::Field& f : fields) {
    if (!all_tokens && !is_token(f.name)) continue;
    switch (f.name.size()) {
      case 4:
        if (f.name == "Date") s_.handler_date = true;
        break;
      case 10:
        if (f.name == "Connection") {
          s_.handler_connection = true;
          if (has_token(f.value, "close")) s_.close_after = true;
        }
        break;
      case 14:
        if (f.name == "Content-Length") {
          std::uint64_t v = 0;
          auto [p, e] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), v);
          if (s_.declared < 0 && !s_.no_body && e == std::errc() && p == f.value.data() + f.value.size() &&
              !f.value.empty() && f.value.front() != '+' && v <= static_cast<std::uint64_t>(INT64_MAX)) {
            s_.declared = static_cast<std::int64_t>(v);
          }
          continue;
        }
        break;
      case 17:
        if (f.name == "Transfer-Encoding") continue;  // framing is the server's
        break;
      default: break;
    }
    append_field_line(hdr, f.name, f.value);
  }
}

// The prepared lines go after the handler's fields as they stand, exactly where adding them to
// header() would have put them; the length is taken as a Content-Length field would be.
void AnswerWriter::write_header_with(int status, std::string_view lines, std::int64_t content_length) {
  if (s_.wrote_header) return;
  write_header(status);
  st_.hdr.append(lines);
  if (s_.declared < 0 && !s_.no_body && content_length >= 0) s_.declared = content_length;
}

void AnswerWriter::commit(Framing f, std::uint64_t length) {
  assert(!st_.record.committed);
  const RequestHead& h = st_.head;
  s_.framing = f;
  st_.record.committed = true;
  if (f == Framing::close || shutting_down_.load()) s_.close_after = true;
  // The server's own fields, gathered in place and appended with the handler's in two pieces.
  char tail[sizeof "Connection: keep-alive\r\n" + sizeof "Content-Length: \r\n" + 20 + sizeof "Date: \r\n" +
            kHttpDateSize + 2];
  char* p = tail;
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  if (!s_.handler_connection) {
    if (closes()) {
      // A plain HTTP/1.0 exchange closes anyway; say so where the client expected otherwise.
      if (h.proto_at_least(1, 1) || h.keep_alive || h.client_close) put("Connection: close\r\n");
    } else if (!h.proto_at_least(1, 1)) {
      put("Connection: keep-alive\r\n");
    }
  }
  if (f == Framing::length) {
    put("Content-Length: ");
    p = std::to_chars(p, p + 20, length).ptr;
    put("\r\n");
  } else if (f == Framing::chunked) {
    put("Transfer-Encoding: chunked\r\n");
  }
  if (!s_.handler_date) {
    put("Date: ");
    put(http_date_now());
    put("\r\n");
  }
  put("\r\n");
  assert(static_cast<std::size_t>(p - tail) <= sizeof tail);
  std::string& out = st_.out;
  out.append(st_.hdr);
  out.append(tail, static_cast<std::size_t>(p - tail));
}

// The body outgrew the buffer while the handler is still writing.
void AnswerWriter::commit_streaming() {
  assert(!s_.file_body);  // a body read aside is the whole body, so nothing more is written
  if (s_.declared >= 0) commit(Framing::length, static_cast<std::uint64_t>(s_.declared));
  else if (st_.head.proto_at_least(1, 1)) commit(Framing::chunked);
  else commit(Framing::close);
}

// Sends pending bytes, the buffered body and extra, framed as the answer's body.
Task<error_code> AnswerWriter::send_body(std::string_view extra, int flags) {
  std::size_t len = st_.body_len + extra.size();
  iovec pre{}, post{};
  if (s_.framing == Framing::chunked && len > 0) {
    pre = out_buffer(chunk_size_line(chunk_line_, len));
    post = out_buffer("\r\n", 2);
  }
  error_code ec = co_await output_.send_out(pre, out_buffer(st_.body, st_.body_len), out_buffer(extra), post, flags);
  st_.body_len = 0;
  co_return ec;
}

void AnswerWriter::append_body_to_out() {
  RequestState& st = st_;
  if (st.body_len == 0) return;
  if (s_.framing == Framing::chunked) {
    st.out.append(chunk_size_line(chunk_line_, st.body_len));
    st.out.append(st.body, st.body_len);
    st.out.append("\r\n");
  } else {
    st.out.append(st.body, st.body_len);
  }
  st.body_len = 0;
}

// Buffered writes, the common case, end at once with a ready task; only one that must send waits.
Task<IoResult> AnswerWriter::write(std::string_view data) {
  using Ready = Task<IoResult>;
  if (!s_.wrote_header) write_header(200);
  if (output_.broken()) return Ready::ready(IoResult{0, make_error_code(errc::response_failed)});
  std::size_t n = data.size();
  if (s_.no_body) return Ready::ready(IoResult{n, {}});
  error_code err;
  if (s_.declared >= 0) {
    std::uint64_t room = static_cast<std::uint64_t>(s_.declared) - s_.written;
    if (n > room) {
      n = static_cast<std::size_t>(room);
      data = data.substr(0, n);
      err = make_error_code(errc::content_length_exceeded);
    }
  }
  s_.written += n;
  if (s_.is_head) return Ready::ready(IoResult{n, err});
  RequestState& st = st_;
  if (st.body_len + n <= kBodyBufferSize) {
    std::memcpy(st.body + st.body_len, data.data(), n);
    st.body_len += n;
    return Ready::ready(IoResult{n, err});
  }
  if (!st_.record.committed) commit_streaming();
  return write_sent(data, err);
}

Task<IoResult> AnswerWriter::write_sent(std::string_view data, error_code err) {
  error_code ec = co_await send_body(data);
  if (ec) co_return IoResult{0, ec};
  co_return IoResult{data.size(), err};
}

namespace {

// Up to count bytes of fd from offset into buf, by position: fewer only where the file ends.
// -1 with errno set when a read fails.
ssize_t read_at(int fd, char* buf, std::uint64_t count, std::uint64_t offset) {
  std::uint64_t got = 0;
  while (got < count) {
    ssize_t r = ::pread(fd, buf + got, count - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Whether the file still has the size and times its answer's head was made from. Asked once the
// bytes are copied: a truncation sets the size before it zeroes or drops a page, and a write
// stamps the times before it copies a byte, so any of their bytes that a copy took shows here.
bool unchanged(const FileBody& file) {
  struct stat st {};
  return ::fstat(file.fd, &st) == 0 && st.st_size == file.size && same_time(st.st_mtim, file.mtime) &&
         same_time(st.st_ctim, file.ctime);
}

// Reads count bytes of file from offset into buf and checks the file afterwards: the error when
// the file ended early, failed or changed; buf then holds nothing of the answer.
error_code read_checked(const FileBody& file, char* buf, std::uint64_t count, std::uint64_t offset) {
  ssize_t got = read_at(file.fd, buf, count, offset);
  if (got < 0) return {errno, std::system_category()};
  if (static_cast<std::uint64_t>(got) < count || !unchanged(file)) return make_error_code(errc::file_changed);
  return {};
}

}  // namespace

// A file body that goes with its header block is read at once, with a ready task; only a larger
// one is sent while the handler waits.
Task<IoResult> AnswerWriter::send_file(FileBody file, std::uint64_t offset, std::uint64_t count) {
  using Ready = Task<IoResult>;
  if (!s_.wrote_header) write_header(200);
  if (output_.broken()) return Ready::ready(IoResult{0, make_error_code(errc::response_failed)});
  if (s_.no_body) return Ready::ready(IoResult{static_cast<std::size_t>(count), {}});
  error_code err;
  if (s_.declared >= 0 && count > static_cast<std::uint64_t>(s_.declared) - s_.written) {
    count = static_cast<std::uint64_t>(s_.declared) - s_.written;
    err = make_error_code(errc::content_length_exceeded);
  }
  if (s_.is_head) {
    s_.written += count;
    return Ready::ready(IoResult{static_cast<std::size_t>(count), err});
  }
  if (count == 0) return Ready::ready(IoResult{0, err});
  RequestState& st = st_;
  // A small piece joins the buffered body and goes out with the header block.
  if (st.body_len + count <= kBodyBufferSize) {
    if (read_before(file, offset, count)) {
      std::memcpy(st.body + st.body_len, st.out.data() + read_.at, static_cast<std::size_t>(count));
    } else {
      if (error_code ec = read_checked(file, st.body + st.body_len, count, offset))
        return Ready::ready(IoResult{0, ec});
      if (!st_.record.committed && st.buffered() > 0) note_read(file, offset, count, ReadTo::body, st.body_len);
    }
    st.body_len += count;
    s_.written += count;
    return Ready::ready(IoResult{static_cast<std::size_t>(count), err});
  }
  // A small whole body is read aside and goes out with its header block once the handler is done.
  bool whole = !st_.record.committed && st.body_len == 0 && s_.written == 0 && s_.declared >= 0 &&
               count == static_cast<std::uint64_t>(s_.declared);
  if (whole && count <= kReadBodyMax) {
    st.file_body.resize(static_cast<std::size_t>(count));
    if (read_before(file, offset, count)) {
      std::memcpy(st.file_body.data(), st.out.data() + read_.at, static_cast<std::size_t>(count));
    } else {
      if (error_code ec = read_checked(file, st.file_body.data(), count, offset)) {
        st.file_body.clear();
        return Ready::ready(IoResult{0, ec});
      }
      if (st.buffered() > 0) note_read(file, offset, count, ReadTo::file_body);
    }
    s_.file_body = true;
    s_.written = count;
    return Ready::ready(IoResult{static_cast<std::size_t>(count), {}});
  }
  return send_file_sent(file, offset, count, err);
}

bool AnswerWriter::read_before(const FileBody& file, std::uint64_t offset, std::uint64_t count) const {
  const ReadPiece& r = read_;
  const FileBody& f = r.file;
  return r.placed && r.generation == output_.generation() && r.offset == offset && r.count == count &&
         f.fd == file.fd && f.dev == file.dev && f.ino == file.ino && f.size == file.size &&
         same_time(f.mtime, file.mtime) && same_time(f.ctime, file.ctime) && r.at + count <= st_.out.size();
}

void AnswerWriter::note_read(const FileBody& file, std::uint64_t offset, std::uint64_t count, ReadTo where,
                             std::size_t at) {
  read_ = ReadPiece{};
  read_.file = file;
  read_.file.mapped = {};
  read_.offset = offset;
  read_.count = count;
  s_.read_to = where;
  s_.read_at = at;
}

void AnswerWriter::place_read(std::size_t at) {
  read_.placed = true;
  read_.at = at;
  read_.generation = output_.generation();
}

Task<IoResult> AnswerWriter::send_file_sent(FileBody file, std::uint64_t offset, std::uint64_t count, error_code err) {
  RequestState& st = st_;
  if (!st_.record.committed) commit_streaming();
  append_body_to_out();
  if (s_.framing == Framing::chunked) st.out.append(chunk_size_line(chunk_line_, count));
  // All but the last bytes go with the header block: copied by the kernel from the file's mapping
  // as it sends them, or read in pieces. The last ones are read aside; once the file is seen
  // unchanged after every copy, they go too.
  std::uint64_t held = std::min<std::uint64_t>(count, kBodyBufferSize);
  std::uint64_t lead = count - held;
  error_code ec;
  if (lead > 0 && offset <= file.mapped.size() && lead <= file.mapped.size() - offset) {
    ec = co_await output_.send_out(out_buffer(file.mapped.data() + offset, static_cast<std::size_t>(lead)));
    // Past the end of the mapping, the file is shorter than it was.
    if (ec == std::errc::bad_address) ec = make_error_code(errc::file_changed);
  } else if (lead > 0) {
    ec = co_await send_read(file.fd, offset, lead);
  }
  if (!ec) ec = read_checked(file, st.body, held, offset + lead);
  if (!ec) ec = co_await output_.send_out(out_buffer(st.body, static_cast<std::size_t>(held)));
  if (ec) {
    // The answers before this one and what went of it stay; the connection ends here, and the
    // client sees this one cut short.
    if (!output_.broken() && output_.pending()) co_await output_.send_out();
    output_.set_broken();
    co_return IoResult{0, ec};
  }
  s_.written += count;
  if (s_.framing == Framing::chunked) st.out.append("\r\n");
  co_return IoResult{static_cast<std::size_t>(count), err};
}

Task<error_code> AnswerWriter::send_read(int fd, std::uint64_t offset, std::uint64_t count) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::unique_ptr<char[]> piece(new char[kPiece]);
  std::uint64_t sent = 0;
  while (sent < count) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, kPiece));
    ssize_t r = read_at(fd, piece.get(), want, offset + sent);
    if (r < 0) co_return error_code(errno, std::system_category());
    if (static_cast<std::size_t>(r) < want) co_return make_error_code(errc::file_changed);
    if (error_code ec = co_await output_.send_out(out_buffer(piece.get(), want)); ec) co_return ec;
    sent += want;
  }
  co_return error_code{};
}

// Completes the answer once the handler is done and the request body settled.
void AnswerWriter::finish() {
  RequestState& st = st_;
  if (st.body_malformed && !s_.wrote_header && st.body_len == 0) {
    // The body's framing broke while the handler read it and the handler answered nothing.
    s_.written = error_response(st.out, errc::bad_chunked_encoding, s_.is_head);
    st_.record.status = error_status(errc::bad_chunked_encoding);
    st_.record.committed = s_.close_after = true;
    return;
  }
  if (!s_.wrote_header) write_header(200);
  if (!st_.record.committed) {
    if (s_.no_body) {
      commit(Framing::none);
    } else if (s_.declared >= 0) {
      if (!s_.is_head && s_.written < static_cast<std::uint64_t>(s_.declared)) s_.close_after = true;
      commit(Framing::length, static_cast<std::uint64_t>(s_.declared));
    } else if (s_.is_head) {
      if (s_.written > 0 && s_.written <= kBodyBufferSize) commit(Framing::length, s_.written);
      else commit(Framing::none);
    } else {
      commit(Framing::length, st.body_len);
    }
    if (s_.is_head || s_.no_body) st.body_len = 0;
    if (s_.read_to == ReadTo::body) place_read(st.out.size() + s_.read_at);
    append_body_to_out();
    if (s_.file_body) {
      // Alone, it goes out from where it was read; with more requests waiting, their answers join
      // it in out.
      if (st.buffered() == 0) {
        output_.set_tail(out_buffer(st.file_body));
      } else {
        if (s_.read_to == ReadTo::file_body) place_read(st.out.size());
        st.out.append(st.file_body);
      }
    }
    assert(s_.read_to == ReadTo::nowhere || read_.at + read_.count <= st.out.size() || !read_.placed);
    return;
  }
  append_body_to_out();
  if (s_.framing == Framing::chunked) st.out.append("0\r\n\r\n");
  if (s_.framing == Framing::length && s_.written < static_cast<std::uint64_t>(s_.declared)) s_.close_after = true;
}

}  // namespace http::detail
