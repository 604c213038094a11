// The shared send path: one gathered write straight away, a wait for room only when the kernel's
// send buffer is full, and the turn a busy connection gives up to the loop's others.

#include "http/output.h"

#include <algorithm>
#include <tuple>

#include "base/io_error.h"
#include "http/error.h"

namespace http::detail {

namespace {

// The non-empty pieces of bufs, in order, as one send takes them; total: their byte count.
int gather(const OutBuffers& bufs, iovec (&iov)[std::tuple_size_v<OutBuffers>], std::size_t& total) {
  int n = 0;
  total = 0;
  for (const iovec& b : bufs) {
    if (b.iov_len == 0) continue;
    iov[n++] = b;
    total += b.iov_len;
  }
  return n;
}

std::size_t total_size(const OutBuffers& bufs) {
  std::size_t total = 0;
  for (const iovec& b : bufs) total += b.iov_len;
  return total;
}

// A piece could not be read where it lies (a file's mapping past the end of a file truncated
// meanwhile): the pieces from out and the tail, the process's own bytes, still go, and the others
// are dropped.
bool unreadable_piece(const error_code& ec, OutBuffers& bufs) {
  if (ec != std::errc::bad_address) return false;
  for (std::size_t i = 2; i < bufs.size(); ++i) bufs[i] = {};
  return true;
}

void consume(OutBuffers& bufs, std::size_t n) {
  for (iovec& buf : bufs) {
    std::size_t k = std::min(n, buf.iov_len);
    buf.iov_base = static_cast<char*>(buf.iov_base) + k;
    buf.iov_len -= k;
    n -= k;
  }
}

}  // namespace

Task<error_code> Output::send_out(iovec a, iovec b, iovec c, iovec d, int flags) {
  OutBuffers bufs{out_buffer(out_), tail_, a, b, c, d};
  error_code ec;
  if (!send_now(bufs, flags, ec)) ec = co_await send_rest(bufs, flags);
  co_return ec;
}

std::size_t Output::send_some(OutBuffers& bufs, int flags, error_code& ec) {
  for (;;) {
    iovec iov[std::tuple_size_v<OutBuffers>];
    std::size_t total;
    int count = gather(bufs, iov, total);
    ec = {};
    if (total == 0) return 0;
    std::size_t n = socket_.send(iov, count, flags, ec);
    if (!unreadable_piece(ec, bufs)) return n;
    fault_ = true;  // and what is left goes at once: the socket may have room, and no wait would end
  }
}

bool Output::send_now(OutBuffers& bufs, int flags, error_code& ec) {
  if (broken_) {
    ec = make_error_code(errc::response_failed);
    return true;
  }
  std::size_t total = total_size(bufs);
  ec = {};
  if (total == 0) return true;
  turn_bytes_ += total;
  // One gathered write straight away: the socket is non-blocking, so this takes what the kernel
  // accepts now. Only a full send buffer costs a wait for the event loop.
  std::size_t n = send_some(bufs, flags, ec);
  if (ec == base::io_error::would_block) ec = {}, n = 0;
  if (!ec && n < total_size(bufs)) {
    consume(bufs, n);
    return false;
  }
  sent(ec);
  return true;
}

Task<error_code> Output::send_rest(OutBuffers bufs, int flags) {
  error_code ec;
  while (total_size(bufs) > 0) {
    ec = co_await socket_.writable();
    if (ec) break;
    std::size_t n = send_some(bufs, flags, ec);
    if (ec == base::io_error::would_block) ec = {};
    if (ec) break;
    consume(bufs, n);
  }
  sent(ec);
  co_return ec;
}

void Output::sent(error_code& ec) {
  if (!ec && fault_) ec = std::make_error_code(std::errc::bad_address);
  fault_ = false;
  out_.clear();
  clear_tail();
  pending_before_ = 0;
  ++generation_;
  if (ec) broken_ = true;
  if (settled_ != nullptr) settled_(settled_arg_, ec);
}

Task<bool> Output::yield_turn() {
  if (pending()) {
    if (error_code ec = co_await send_out(); ec) co_return false;
  }
  co_await socket_.next_turn();
  turn_requests_ = 0;
  turn_bytes_ = 0;
  turn_input_ = 0;
  co_return !socket_.killed();
}

}  // namespace http::detail
