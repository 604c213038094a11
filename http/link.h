#pragma once
// A connection's record on its loop, for the connection's whole life: the socket, registered once
// (edge-triggered) with the loop's readiness set, what the loop has learnt about it, the coroutine
// that serves it while it is busy, and every wait that coroutine has: one waiter slot (receive,
// send or another turn of the loop), and the deadline. An idle connection is this record and
// nothing else.
//
// Lifetime: the worker owns the record and destroys it only through Worker::close. Destroying it
// destroys the busy coroutine wherever it is suspended (frames, waits and all), takes the deadline
// out of the loop's heap and lets go of the loop's token, synchronously; nothing the loop holds
// can reach the record afterwards. Every resumption of the coroutine is the last thing its caller
// does with the record, since the coroutine may end the connection.

#include <sys/uio.h>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>

#include "http/event_loop.h"
#include "http/handler.h"
#include "http/task.h"
#include "http/timer.h"

namespace http::detail {

class Worker;

class Link final : public EventLoop::Watcher, private TimerNode {
 public:
  enum class Phase : std::uint8_t { fresh, idle, active, closing };

  // Takes ownership of fd, a connected non-blocking stream socket.
  Link(Worker& w, int fd);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Registers the socket with the loop; false (ec set) when the kernel refused.
  bool watch(error_code& ec);

  Worker& worker() const { return worker_; }
  int fd() const { return fd_; }

  // EventLoop::Watcher: readiness resumes the waiting coroutine, if it waits for it; with none
  // busy, a connection that became readable starts serving. May destroy this Link.
  void on_ready(std::uint32_t events) override;
  void on_turn() override;

  // One receive, never waiting: the byte count, or 0 with ec set (base::io_error::eof at the end
  // of the stream, would_block when nothing is there).
  std::size_t receive(char* p, std::size_t n, error_code& ec);
  // One gathered send, never waiting: the bytes the kernel took (0 with would_block when none).
  std::size_t send(const iovec* iov, int count, int flags, error_code& ec);
  // Receives at least one byte, waiting for the loop when nothing is there; operation_aborted
  // once the connection was killed.
  Task<IoResult> read_some(char* p, std::size_t n);
  // Whether received bytes (or the end of the stream) may be waiting unread.
  bool maybe_readable() const { return in_ready_; }

  class Wait;
  // co_await: until a send can make progress; operation_aborted once the connection was killed.
  Wait writable();
  // co_await: until the loop's other ready connections have had their turn.
  Wait next_turn();

  // Kills the connection at t (see kill), unless the record is gone first.
  void kill_at(std::chrono::steady_clock::time_point t);

  // Closes the connection for a graceful shutdown when it counts as idle: an idle one at once, a
  // busy one by killing it. May destroy this Link.
  void close_if_idle(std::chrono::steady_clock::time_point now);
  // Ends the pending receive or send wait with operation_aborted; later ones end the same way.
  // May destroy this Link.
  void kill();
  bool killed() const { return killed_; }

  Phase phase = Phase::fresh;
  std::size_t index = 0;  // in the worker's list

 private:
  enum class Waiting : std::uint8_t { none, read, write, turn };

  void start_busy();
  static void busy_ended(void* self);
  static void deadline_passed(TimerNode& n);
  void suspend(Waiting what, std::coroutine_handle<> h);
  void resume_waiter();

  Worker& worker_;
  EventLoop::Token token_ = 0;
  int fd_;
  bool in_ready_ = false;   // a read may find bytes: set by the loop, cleared by a read that drained
  bool peer_done_ = false;  // the peer shut its side or the socket failed: read until the end
  bool killed_ = false;
  Waiting waiting_ = Waiting::none;
  std::coroutine_handle<> waiter_;
  Task<bool> busy_;  // the busy period: true when the connection stays open after it
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
};

class Link::Wait {
 public:
  Wait(Link& l, Waiting what) : l_(l), what_(what) {}
  bool await_ready() const noexcept { return what_ == Waiting::write && l_.killed_; }
  void await_suspend(std::coroutine_handle<> h) { l_.suspend(what_, h); }
  error_code await_resume() const noexcept;

 private:
  Link& l_;
  Waiting what_;
};

inline Link::Wait Link::writable() { return Wait(*this, Waiting::write); }
inline Link::Wait Link::next_turn() { return Wait(*this, Waiting::turn); }

}  // namespace http::detail
