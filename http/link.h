#pragma once
// A connection's socket on its loop, for the connection's whole life: the descriptor, registered
// once (edge-triggered) with the loop's readiness set, what the loop has learnt about it, and the
// waits of the coroutine serving it. An idle connection is this record and nothing else.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

#include "http/handler.h"

namespace http::detail {

class Worker;

class Link {
 public:
  enum class Phase : std::uint8_t { fresh, idle, active, closing };

  // Takes ownership of fd, a connected non-blocking stream socket, and registers it with w.
  Link(Worker& w, int fd);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  Worker& worker() const { return worker_; }
  int fd() const { return fd_; }

  // Readiness reported by the loop. Resumes the waiting coroutine, if any; with none waiting, an
  // idle connection that became readable starts serving. May destroy this Link.
  void on_event(std::uint32_t events);

  // One receive, never waiting: the byte count, or 0 with ec set (asio::error::eof at the end of
  // the stream, would_block when nothing is there).
  std::size_t receive(char* p, std::size_t n, error_code& ec);
  // One gathered send, never waiting: the bytes the kernel took (0 with would_block when none).
  std::size_t send(const iovec* iov, int count, int flags, error_code& ec);
  // Receives at least one byte, waiting for the loop when nothing is there.
  asio::awaitable<IoResult> read_some(char* p, std::size_t n);
  // Waits until a send can make progress. operation_aborted once the connection was killed.
  asio::awaitable<error_code> wait_writable();
  // Whether received bytes (or the end of the stream) may be waiting unread.
  bool maybe_readable() const { return in_ready_; }

  // Closes the connection for a graceful shutdown when it counts as idle: an idle one at once, a
  // busy one by ending its waits. May destroy this Link.
  void close_if_idle(std::chrono::steady_clock::time_point now);
  // Ends the pending waits with operation_aborted; later waits end the same way.
  void kill();
  bool killed() const { return killed_; }
  // Destroys the pending waits without resuming them, for a loop that is being torn down.
  void drop_waits();

  Phase phase = Phase::fresh;
  bool busy = false;  // a coroutine serves the connection
  Link* prev = nullptr;
  Link* next = nullptr;

 private:
  using Waiter = asio::any_completion_handler<void(error_code)>;

  template <typename Token>
  auto async_ready(bool write, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this, write](auto handler) {
          // Swapped in: this Asio's move assignment of the type-erased handler wraps it in itself.
          Waiter(std::move(handler)).swap(write ? write_waiter_ : read_waiter_);
        },
        token);
  }

  Worker& worker_;
  int fd_;
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  bool in_ready_ = false;   // a read may find bytes: set by the loop, cleared by a read that drained
  bool peer_done_ = false;  // the peer shut its side or the socket failed: read until the end
  bool killed_ = false;
  Waiter read_waiter_;
  Waiter write_waiter_;
};

}  // namespace http::detail
