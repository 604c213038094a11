// Reading the request body: straight from the read buffer, from the socket into the handler's
// buffer for large length-delimited reads, or through the chunked decoder; then settling the rest.

#include "http/request_body.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/io_error.h"
#include "http/error.h"

namespace http::detail {

namespace {

// Body bytes that the handler left unread and that are read and dropped after it, so that the
// connection can serve another request; a longer rest closes the connection instead.
constexpr std::uint64_t kMaxUnreadBody = 256 * 1024;
constexpr std::size_t kDirectReadMin = 4096;  // body reads at least this big bypass the buffer
constexpr std::string_view k100Continue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

bool RequestBody::peer_gone() const { return s_.error && s_.error != errc::bad_chunked_encoding; }

Task<error_code> RequestBody::fill_buffer() {
  if (!st_.out.empty()) {
    if (error_code ec = co_await output_.send_out(); ec) co_return ec;
  }
  if (output_.turn_used() && !co_await output_.yield_turn()) co_return make_error_code(errc::body_truncated);
  RequestState& st = st_;
  if (st.start == st.end) st.start = st.end = 0;
  // The body is read only once what was buffered is used up, so there is always room.
  [[maybe_unused]] bool room = st.make_room();
  assert(room);
  IoResult r = co_await output_.socket().read_some(st.buf + st.end, st.cap - st.end);
  if (r.ec) co_return r.ec == base::io_error::eof ? make_error_code(errc::body_truncated) : r.ec;
  st.end += r.n;
  output_.count_received(r.n);
  co_return error_code{};
}

// A read that the buffered bytes of a length-delimited body answer, or that only reports the end
// or an error, ends at once with a ready task; the rest (100 Continue, reading from the peer,
// chunked bodies) waits in read_waiting().
Task<IoResult> RequestBody::read(std::span<char> buf) {
  using Ready = Task<IoResult>;
  if (s_.error) return Ready::ready(IoResult{0, s_.error});
  if (s_.done) return Ready::ready(IoResult{0, base::io_error::eof});
  if (buf.empty()) return Ready::ready(IoResult{0, {}});
  RequestState& st = st_;
  if (s_.framing == BodyFraming::length && st.buffered() > 0 && (!s_.expect || s_.sent_100)) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), s_.remaining, st.buffered()}));
    std::memcpy(buf.data(), st.buf + st.start, n);
    st.start += n;
    s_.remaining -= n;
    s_.done = s_.remaining == 0;
    return Ready::ready(IoResult{n, {}});
  }
  return read_waiting(buf);
}

Task<IoResult> RequestBody::read_waiting(std::span<char> buf) {
  if (s_.error) co_return IoResult{0, s_.error};
  if (s_.done) co_return IoResult{0, base::io_error::eof};
  if (buf.empty()) co_return IoResult{0, {}};
  RequestState& st = st_;
  if (s_.expect && !s_.sent_100) {
    // No 100 once the answer has begun, or when the client sent the body without waiting.
    s_.sent_100 = true;
    if (!st.record.committed && st.buffered() == 0) {
      st.out.append(k100Continue);
      if (error_code ec = co_await output_.send_out(); ec) {
        failed(ec);
        co_return IoResult{0, ec};
      }
    }
  }

  if (s_.framing == BodyFraming::length) {
    if (st.buffered() == 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), s_.remaining));
      if (want >= kDirectReadMin) {
        if (!st.out.empty()) {
          if (error_code ec = co_await output_.send_out(); ec) co_return IoResult{0, ec};
        }
        if (output_.turn_used() && !co_await output_.yield_turn()) {
          failed(make_error_code(errc::body_truncated));
          co_return IoResult{0, s_.error};
        }
        IoResult r = co_await output_.socket().read_some(buf.data(), want);
        if (r.ec) {
          failed(r.ec == base::io_error::eof ? make_error_code(errc::body_truncated) : r.ec);
          co_return IoResult{0, s_.error};
        }
        output_.count_received(r.n);
        s_.remaining -= r.n;
        s_.done = s_.remaining == 0;
        co_return IoResult{r.n, {}};
      }
      if (error_code ec = co_await fill_buffer(); ec) {
        failed(ec);
        co_return IoResult{0, ec};
      }
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), s_.remaining, st.buffered()}));
    std::memcpy(buf.data(), st.buf + st.start, n);
    st.start += n;
    s_.remaining -= n;
    s_.done = s_.remaining == 0;
    co_return IoResult{n, {}};
  }

  // chunked: the body bytes decoded before a framing error are handed over first, and the error
  // is reported by the read after them, so what the handler sees does not depend on how the
  // bytes were split into reads.
  for (;;) {
    if (s_.chunked.error()) {
      s_.malformed = true;
      st.body_malformed = true;
      failed(make_error_code(errc::bad_chunked_encoding));
      co_return IoResult{0, s_.error};
    }
    if (st.buffered() > 0) {
      auto r = s_.chunked.decode(st.buf + st.start, st.buffered(), buf.data(), buf.size());
      st.start += r.consumed;
      if (r.status == ChunkedDecoder::Status::done) s_.done = true;
      if (r.produced > 0) co_return IoResult{r.produced, {}};
      if (r.status == ChunkedDecoder::Status::error) continue;
      if (s_.done) co_return IoResult{0, base::io_error::eof};
    }
    if (error_code ec = co_await fill_buffer(); ec) {
      failed(ec);
      co_return IoResult{0, ec};
    }
  }
}

void RequestBody::settle_buffered() {
  assert(!s_.settling);
  s_.settling = true;
  if (s_.done) return;
  if (s_.error || (s_.expect && !s_.sent_100) || (s_.framing == BodyFraming::length && s_.remaining > kMaxUnreadBody)) {
    abandon();
    return;
  }
  drop_buffered();
  assert(s_.done || s_.abandoned || st_.buffered() == 0);
}

Task<void> RequestBody::settle() {
  assert(s_.settling);
  while (!s_.done && !s_.abandoned) {
    if (error_code ec = co_await fill_buffer(); ec) {
      failed(ec);
      co_return;
    }
    drop_buffered();
  }
}

void RequestBody::drop_buffered() {
  RequestState& st = st_;
  while (!s_.done) {
    // A framing error found after the last bytes the handler read: nothing more is to be waited for.
    if (s_.framing == BodyFraming::chunked && s_.chunked.error()) {
      failed(make_error_code(errc::bad_chunked_encoding));
      return;
    }
    if (st.buffered() == 0) return;
    if (s_.framing == BodyFraming::length) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(s_.remaining, st.buffered()));
      st.start += n;
      s_.remaining -= n;
      s_.done = s_.remaining == 0;
      continue;
    }
    auto r = s_.chunked.decode(st.buf + st.start, st.buffered(), nullptr, kMaxUnreadBody - s_.unread);
    st.start += r.consumed;
    s_.unread += r.produced;
    if (r.status == ChunkedDecoder::Status::error) {
      failed(make_error_code(errc::bad_chunked_encoding));
      return;
    }
    if (r.status == ChunkedDecoder::Status::done) {
      s_.done = true;
    } else if (s_.unread == kMaxUnreadBody) {
      abandon();
      return;
    }
  }
}

}  // namespace http::detail
