// Answer framing, decided when the header block is sent:
//   status 1xx, 204, 304   no body, no Content-Length; body writes are dropped
//   handler set a length   exactly that Content-Length; writes past it fail, a short body closes
//   HEAD                   body counted, never sent; Content-Length = count when it stayed within
//                          the 2048-byte buffer and was not 0
//   body fits the buffer   Content-Length = its size, sent when the handler returns
//   body outgrows it       HTTP/1.1: Transfer-Encoding: chunked; HTTP/1.0: close-delimited
// Header block: status line, the handler's fields in its order, Connection, Content-Length or
// Transfer-Encoding, then Date last, all in one gathered write with the start of the body.

#include "http/answer_writer.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "base/io_error.h"
#include "base/number.h"
#include "http/date.h"
#include "http/error.h"

namespace http::detail {

namespace {

using base::append_number;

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
  s_.status = status;
  s_.no_body = (status >= 100 && status < 200) || status == 204 || status == 304;

  std::string& hdr = st_.hdr;
  hdr.assign("HTTP/1.1 ");
  append_number(hdr, static_cast<std::uint64_t>(status));
  hdr.push_back(' ');
  std::string_view text = status_text(status);
  if (text.empty()) {
    hdr.append("status code ");
    append_number(hdr, static_cast<std::uint64_t>(status));
  } else {
    hdr.append(text);
  }
  hdr.append("\r\n");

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

void AnswerWriter::commit(Framing f, std::uint64_t length) {
  assert(!s_.committed);
  const RequestHead& h = st_.head;
  s_.framing = f;
  s_.committed = true;
  if (f == Framing::close || shutting_down_.load()) s_.close_after = true;
  std::string& out = st_.out;
  out.append(st_.hdr);
  if (!s_.handler_connection) {
    if (closes()) {
      // A plain HTTP/1.0 exchange closes anyway; say so where the client expected otherwise.
      if (h.proto_at_least(1, 1) || h.keep_alive || h.client_close) out.append("Connection: close\r\n");
    } else if (!h.proto_at_least(1, 1)) {
      out.append("Connection: keep-alive\r\n");
    }
  }
  if (f == Framing::length) {
    out.append("Content-Length: ");
    append_number(out, length);
    out.append("\r\n");
  } else if (f == Framing::chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  }
  if (!s_.handler_date) {
    out.append("Date: ");
    out.append(http_date_now());
    out.append("\r\n");
  }
  out.append("\r\n");
}

// The body outgrew the buffer while the handler is still writing.
void AnswerWriter::commit_streaming() {
  assert(s_.mapped.iov_len == 0);  // a mapped body is the whole body, so nothing more is written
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

Task<IoResult> AnswerWriter::write(std::string_view data) {
  if (!s_.wrote_header) write_header(200);
  if (output_.broken()) co_return IoResult{0, make_error_code(errc::response_failed)};
  std::size_t n = data.size();
  if (s_.no_body) co_return IoResult{n, {}};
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
  if (s_.is_head) co_return IoResult{n, err};
  RequestState& st = st_;
  if (st.body_len + n <= kBodyBufferSize) {
    std::memcpy(st.body + st.body_len, data.data(), n);
    st.body_len += n;
    co_return IoResult{n, err};
  }
  if (!s_.committed) commit_streaming();
  error_code ec = co_await send_body(data);
  if (ec) co_return IoResult{0, ec};
  co_return IoResult{n, err};
}

Task<IoResult> AnswerWriter::send_file(int fd, std::uint64_t offset, std::uint64_t count) {
  if (!s_.wrote_header) write_header(200);
  if (output_.broken()) co_return IoResult{0, make_error_code(errc::response_failed)};
  if (s_.no_body) co_return IoResult{static_cast<std::size_t>(count), {}};
  error_code err;
  if (s_.declared >= 0 && count > static_cast<std::uint64_t>(s_.declared) - s_.written) {
    count = static_cast<std::uint64_t>(s_.declared) - s_.written;
    err = make_error_code(errc::content_length_exceeded);
  }
  if (s_.is_head) {
    s_.written += count;
    co_return IoResult{static_cast<std::size_t>(count), err};
  }
  RequestState& st = st_;
  // A small file joins the buffered body and goes out with the header block.
  if (st.body_len + count <= kBodyBufferSize) {
    std::size_t got = 0;
    while (got < count) {
      ssize_t r = ::pread(fd, st.body + st.body_len + got, count - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) co_return IoResult{got, error_code(errno, std::system_category())};
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    st.body_len += got;
    s_.written += got;
    co_return IoResult{got, got < count ? make_error_code(errc::body_truncated) : err};
  }

  if (!s_.committed) commit_streaming();
  // Header block and buffered body first, then the chunk line when chunked.
  if (s_.framing == Framing::chunked) {
    append_body_to_out();
    st.out.append(chunk_size_line(chunk_line_, count));
  }
  // One gathered write for all of it, held back (MSG_MORE) to share segments with the file.
  if (error_code ec = co_await send_body({}, MSG_MORE); ec) co_return IoResult{0, ec};

  // The bytes go from the file to the socket without passing through this process.
  std::uint64_t sent = 0;
  off_t off = static_cast<off_t>(offset);
  while (sent < count) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, 1u << 30));
    ssize_t r = ::sendfile(output_.socket().fd(), fd, &off, want);
    if (r > 0) {
      sent += static_cast<std::uint64_t>(r);
      output_.count_sent(static_cast<std::size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      error_code ec = co_await output_.socket().writable();
      if (ec) {
        output_.set_broken();
        co_return IoResult{static_cast<std::size_t>(sent), ec};
      }
      continue;
    }
    if (r < 0 && (errno == EINVAL || errno == ENOSYS) && sent == 0) {
      IoResult fr = co_await send_file_fallback(fd, offset, count);
      sent = fr.n;
      if (fr.ec) {
        s_.written += sent;
        co_return fr;
      }
      break;
    }
    // The file ended early or failed: the framing promised more than can be sent.
    error_code ec = r == 0 ? make_error_code(errc::body_truncated) : error_code(errno, std::system_category());
    output_.set_broken();
    s_.written += sent;
    co_return IoResult{static_cast<std::size_t>(sent), ec};
  }
  s_.written += sent;
  if (s_.framing == Framing::chunked) st.out.append("\r\n");
  co_return IoResult{static_cast<std::size_t>(sent), err};
}

Task<IoResult> AnswerWriter::send_mapped(int fd, std::uint64_t offset, std::uint64_t count, const MappedFile& mapped) {
  if (!s_.wrote_header) write_header(200);
  // Only a whole body declared in advance, of the answer alone: the header block and then the
  // mapped bytes, in one send. With more requests waiting, a read keeps the answers together.
  bool whole = s_.declared >= 0 && s_.written == 0 && count == static_cast<std::uint64_t>(s_.declared);
  if (output_.broken() || s_.no_body || s_.is_head || !whole || s_.committed || st_.body_len != 0 || count == 0 ||
      count > kMappedBodyMax || offset > mapped.bytes.size() || count > mapped.bytes.size() - offset ||
      st_.buffered() != 0 || !mapped.owner) {
    co_return co_await send_file(fd, offset, count);
  }
  s_.mapped = out_buffer(mapped.bytes.data() + offset, static_cast<std::size_t>(count));
  s_.mapped_owner = mapped.owner;
  s_.written = count;
  co_return IoResult{static_cast<std::size_t>(count), {}};
}

Task<IoResult> AnswerWriter::send_file_fallback(int fd, std::uint64_t offset, std::uint64_t count) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::unique_ptr<char[]> piece(new char[kPiece]);
  std::uint64_t sent = 0;
  while (sent < count) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, kPiece));
    ssize_t r = ::pread(fd, piece.get(), want, static_cast<off_t>(offset + sent));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      output_.set_broken();
      co_return IoResult{static_cast<std::size_t>(sent),
                         r == 0 ? make_error_code(errc::body_truncated) : error_code(errno, std::system_category())};
    }
    if (error_code ec = co_await output_.send_out(out_buffer(piece.get(), static_cast<std::size_t>(r))); ec) {
      co_return IoResult{static_cast<std::size_t>(sent), ec};
    }
    sent += static_cast<std::uint64_t>(r);
  }
  co_return IoResult{static_cast<std::size_t>(sent), {}};
}

// Completes the answer once the handler is done and the request body settled.
void AnswerWriter::finish() {
  RequestState& st = st_;
  if (body_.malformed() && !s_.wrote_header && st.body_len == 0) {
    // The body's framing broke while the handler read it and the handler answered nothing.
    s_.written = error_response(st.out, errc::bad_chunked_encoding, s_.is_head);
    s_.status = error_status(errc::bad_chunked_encoding);
    s_.committed = s_.close_after = true;
    return;
  }
  if (!s_.wrote_header) write_header(200);
  if (!s_.committed) {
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
    append_body_to_out();
    if (s_.mapped.iov_len > 0) output_.set_tail(s_.mapped, std::move(s_.mapped_owner));
    return;
  }
  append_body_to_out();
  if (s_.framing == Framing::chunked) st.out.append("0\r\n\r\n");
  if (s_.framing == Framing::length && s_.written < static_cast<std::uint64_t>(s_.declared)) s_.close_after = true;
}

}  // namespace http::detail
