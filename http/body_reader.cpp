// The request body as the handler reads it (length-delimited or chunked, "100 Continue" on the
// first read), and what is left of it once the handler is done.

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/io_error.h"
#include "http/connection.h"
#include "http/error.h"

namespace http::detail {

namespace {

// Body bytes that the handler left unread and that are read and dropped after it, so that the
// connection can serve another request; a longer rest closes the connection instead.
constexpr std::uint64_t kMaxUnreadBody = 256 * 1024;
constexpr std::size_t kDirectReadMin = 4096;  // body reads at least this big bypass the buffer
constexpr std::string_view k100Continue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

void Connection::body_failed(error_code ec) {
  ex_.body_error = ec;
  ex_.close_after = true;
  if (ec != errc::bad_chunked_encoding) peer_gone_ = true;
}

// Reads more bytes from the peer into the (empty or compacted) read buffer.
Task<error_code> Connection::fill_buffer() {
  if (!st_->out.empty()) {
    if (error_code ec = co_await send_out(); ec) co_return ec;
  }
  if (turn_used() && !co_await yield_turn()) co_return make_error_code(errc::body_truncated);
  RequestState& st = *st_;
  if (st.start == st.end) st.start = st.end = 0;
  // The body is read only once what was buffered is used up, so there is always room.
  [[maybe_unused]] bool room = st.make_room();
  assert(room);
  IoResult r = co_await socket_.read_some(st.buf + st.end, st.cap - st.end);
  if (r.ec) co_return r.ec == base::io_error::eof ? make_error_code(errc::body_truncated) : r.ec;
  st.end += r.n;
  turn_input_ += r.n;
  co_return error_code{};
}

Task<IoResult> Connection::read(std::span<char> buf) {
  if (ex_.body_error) co_return IoResult{0, ex_.body_error};
  if (ex_.body_done) co_return IoResult{0, base::io_error::eof};
  if (buf.empty()) co_return IoResult{0, {}};
  RequestState& st = *st_;
  if (ex_.expect && !ex_.sent_100) {
    // No 100 once the answer has begun, or when the client sent the body without waiting.
    ex_.sent_100 = true;
    if (!ex_.committed && st.buffered() == 0) {
      st.out.append(k100Continue);
      if (error_code ec = co_await send_out(); ec) {
        body_failed(ec);
        co_return IoResult{0, ec};
      }
    }
  }

  if (ex_.body_framing == BodyFraming::length) {
    if (st.buffered() == 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), ex_.body_remaining));
      if (want >= kDirectReadMin) {
        if (!st.out.empty()) {
          if (error_code ec = co_await send_out(); ec) co_return IoResult{0, ec};
        }
        if (turn_used() && !co_await yield_turn()) {
          body_failed(make_error_code(errc::body_truncated));
          co_return IoResult{0, ex_.body_error};
        }
        IoResult r = co_await socket_.read_some(buf.data(), want);
        if (r.ec) {
          body_failed(r.ec == base::io_error::eof ? make_error_code(errc::body_truncated) : r.ec);
          co_return IoResult{0, ex_.body_error};
        }
        turn_input_ += r.n;
        ex_.body_remaining -= r.n;
        ex_.body_done = ex_.body_remaining == 0;
        co_return IoResult{r.n, {}};
      }
      if (error_code ec = co_await fill_buffer(); ec) {
        body_failed(ec);
        co_return IoResult{0, ec};
      }
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), ex_.body_remaining, st.buffered()}));
    std::memcpy(buf.data(), st.buf + st.start, n);
    st.start += n;
    ex_.body_remaining -= n;
    ex_.body_done = ex_.body_remaining == 0;
    co_return IoResult{n, {}};
  }

  // chunked: the body bytes decoded before a framing error are handed over first, and the error
  // is reported by the read after them, so what the handler sees does not depend on how the
  // bytes were split into reads.
  for (;;) {
    if (ex_.chunked.error()) {
      ex_.body_malformed = true;
      body_failed(make_error_code(errc::bad_chunked_encoding));
      co_return IoResult{0, ex_.body_error};
    }
    if (st.buffered() > 0) {
      auto r = ex_.chunked.decode(st.buf + st.start, st.buffered(), buf.data(), buf.size());
      st.start += r.consumed;
      if (r.status == ChunkedDecoder::Status::done) ex_.body_done = true;
      if (r.produced > 0) co_return IoResult{r.produced, {}};
      if (r.status == ChunkedDecoder::Status::error) continue;
      if (ex_.body_done) co_return IoResult{0, base::io_error::eof};
    }
    if (error_code ec = co_await fill_buffer(); ec) {
      body_failed(ec);
      co_return IoResult{0, ec};
    }
  }
}

// After the handler: read what it left of the body so the connection can serve the next request,
// or mark the connection to close when that is not worth it or not possible.
Task<void> Connection::settle_body() {
  if (ex_.body_error || (ex_.expect && !ex_.sent_100) ||
      (ex_.body_framing == BodyFraming::length && ex_.body_remaining > kMaxUnreadBody)) {
    ex_.close_after = true;
    co_return;
  }
  RequestState& st = *st_;
  std::uint64_t budget = kMaxUnreadBody;
  while (!ex_.body_done) {
    // A framing error found after the last bytes the handler read: nothing more is to be waited for.
    if (ex_.body_framing == BodyFraming::chunked && ex_.chunked.error()) {
      body_failed(make_error_code(errc::bad_chunked_encoding));
      co_return;
    }
    if (st.buffered() > 0) {
      if (ex_.body_framing == BodyFraming::length) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(ex_.body_remaining, st.buffered()));
        st.start += n;
        ex_.body_remaining -= n;
        ex_.body_done = ex_.body_remaining == 0;
      } else {
        auto r = ex_.chunked.decode(st.buf + st.start, st.buffered(), nullptr, budget);
        st.start += r.consumed;
        budget -= r.produced;
        if (r.status == ChunkedDecoder::Status::error) {
          body_failed(make_error_code(errc::bad_chunked_encoding));
          co_return;
        }
        if (r.status == ChunkedDecoder::Status::done) ex_.body_done = true;
        else if (budget == 0) {
          ex_.close_after = true;
          co_return;
        }
      }
      continue;
    }
    if (error_code ec = co_await fill_buffer(); ec) {
      body_failed(ec);
      co_return;
    }
  }
}

}  // namespace http::detail
