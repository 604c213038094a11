#pragma once
// A connected stream socket's record on its loop, for the connection's whole life: the descriptor,
// registered once with the readiness set, the coroutine that serves it while it is busy, and that
// coroutine's one wait and one deadline. An idle connection is this record and nothing else.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "base/address.h"
#include "loop/event_loop.h"
#include "loop/io_result.h"
#include "loop/task.h"
#include "loop/timer.h"

namespace loop {

class Socket final : public EventLoop::Watcher, private TimerNode {
 public:
  enum class Phase : std::uint8_t {
    fresh,     // no byte of a request has come yet
    idle,      // between requests, with nothing received
    active,    // a request is being read or answered
    answered,  // the answer is sent; what is left of its request's body is read and dropped
    closing,   // the last answer is sent; waiting for the peer to go
  };

  // What the record is served by, and what it reports to. Called on the loop's thread.
  class Owner {
   public:
    // The serving entry: one busy period, from bytes that arrived until none is left unread. The
    // task is true when the connection is then left open (idle), false when it is to close. It
    // must not throw: what goes wrong is its own to report.
    virtual Task<bool> serve(Socket& s) = 0;
    // s has nothing left to do: its owner takes it out and destroys it after the turn (close()).
    virtual void close(Socket& s) = 0;
    // s's busy period has ended: settle(s) is to run after the turn's callbacks.
    virtual void settle_later(Socket& s) = 0;
    // A graceful stop is under way: what ends now closes.
    virtual bool draining() const = 0;

   protected:
    ~Owner() = default;
  };

  // Takes ownership of fd, a connected non-blocking stream socket. The record belongs to owner,
  // which destroys it only after the loop turn in which it called close(), never inside one of the
  // record's own callbacks. peer: the address accept(2) gave, unknown when there was none.
  Socket(EventLoop& loop, Owner& owner, int fd, const base::Address& peer = {});
  // Destroys a busy coroutine wherever it waits, takes the deadline out of the loop and lets go of
  // the loop's token, so nothing the loop holds reaches the record afterwards. The descriptor is
  // closed last, which takes it out of the readiness set: no other descriptor ever refers to its
  // open file.
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Registers the descriptor with the loop; false (ec set) when the kernel refused.
  bool watch(std::error_code& ec);
  // Asks the kernel to stamp what arrives from now on with its receive time (SO_TIMESTAMPNS), for
  // received_at(). Off until asked: a stamped receive costs more than a plain one.
  void stamp_receives();

  int fd() const { return fd_; }
  const base::Address& peer() const { return peer_; }
  Phase phase() const { return phase_; }
  // Set by the serving coroutine. Entering a phase that counts as idle (see drain) during a graceful
  // stop kills the connection.
  void set_phase(Phase p);
  bool busy() const { return static_cast<bool>(busy_); }

  // EventLoop::Watcher: readiness resumes the coroutine that waits for it; on an idle record,
  // bytes start a busy period.
  void on_ready(std::uint32_t events) override;
  void on_turn() override;

  // The owner's step after a busy period, once the turn's callbacks have run: destroys the ended
  // coroutine, then leaves the record idle (or starts the next busy period, when bytes came
  // meanwhile) or closes it.
  void settle();

  // One receive, never waiting: the byte count, or 0 with ec set (io_error::eof at the end of the
  // stream, would_block when nothing is there).
  std::size_t receive(char* p, std::size_t n, std::error_code& ec);
  // One gathered send, never waiting: the bytes the kernel took (0 with would_block when none).
  std::size_t send(const iovec* iov, int count, int flags, std::error_code& ec);
  // Receives at least one byte, waiting for the loop when nothing is there; operation_aborted
  // once the connection was killed.
  Task<IoResult> read_some(char* p, std::size_t n);
  // Whether received bytes (or the end of the stream) may be waiting unread.
  bool maybe_readable() const { return in_ready_; }
  // When the kernel received the bytes the last receive returned (CLOCK_REALTIME, the stamp of
  // the last of them): no earlier than any byte received so far. {0, 0} when that receive came
  // without a stamp (stamp_receives() not asked for, or bytes that came before it), so that a
  // stamp is never older than bytes it is taken to cover.
  const timespec& received_at() const { return received_at_; }

  class Wait;
  // co_await: until a send can make progress; operation_aborted once the connection was killed.
  Wait writable();
  // co_await: until the loop's other ready connections have had their turn.
  Wait next_turn();

  // Kills the connection at t (see kill), unless the record is gone first.
  void kill_at(std::chrono::steady_clock::time_point t);
  // Ends the pending receive or send wait with operation_aborted; later ones end the same way.
  void kill();
  bool killed() const { return killed_; }

  // For a graceful stop: closes the record if it counts as idle (idle, answered, lingering, or fresh
  // for more than kFreshIdleAfter), killing it if busy. A fresh one is looked at again at that mark.
  void drain(std::chrono::steady_clock::time_point now);
  static constexpr std::chrono::seconds kFreshIdleAfter{5};
  // Whether the record counts as idle at now, as drain() counts it, and serves nothing: then since
  // when (the end of its last answer, or its opening when no request came); time_point::max()
  // otherwise. For closing the connections idle longest when descriptors run out.
  std::chrono::steady_clock::time_point idle_since(std::chrono::steady_clock::time_point now) const;
  // Whether bytes of a request wait in the kernel for the record, seen or not yet by the loop: one
  // peek. An idle connection that has them is not to be closed as idle.
  bool bytes_waiting() const;

  // Taken out of the loop by its owner's close(): no event, turn or deadline reaches it any more.
  void retire();

  // Its place in the owner's list, kept by the owner.
  std::size_t index() const { return index_; }
  void set_index(std::size_t i) { index_ = i; }

 private:
  enum class Waiting : std::uint8_t { none, read, write, turn };

  void start_busy();
  static void busy_ended(void* self);
  static void deadline_passed(TimerNode& n);
  void suspend(Waiting what, std::coroutine_handle<> h);
  void resume_waiter();

  // Counts the record's own callbacks under way, so that its end can be checked to come outside
  // them.
  class InCallback {
   public:
    explicit InCallback(Socket& s) : s_(s) { ++s_.in_callback_; }
    ~InCallback() { --s_.in_callback_; }
    InCallback(const InCallback&) = delete;
    InCallback& operator=(const InCallback&) = delete;

   private:
    Socket& s_;
  };

  EventLoop& loop_;
  Owner& owner_;
  EventLoop::Token token_ = 0;
  int fd_;
  base::Address peer_;
  Phase phase_ = Phase::fresh;
  bool in_ready_ = false;   // a read may find bytes: set by the loop, cleared by a read that drained
  bool peer_done_ = false;  // the peer shut its side or the socket failed: read until the end
  bool killed_ = false;
  bool busy_ended_ = false;  // the busy coroutine has ended and waits to be settled
  bool retired_ = false;
  Waiting waiting_ = Waiting::none;
  int in_callback_ = 0;
  std::size_t index_ = 0;
  std::coroutine_handle<> waiter_;
  Task<bool> busy_;  // the busy period: true when the connection stays open after it
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point idle_since_ = opened_;  // of the last busy period's end
  timespec received_at_{};
  bool stamping_ = false;  // stamp_receives() was asked for
};

class Socket::Wait {
 public:
  Wait(Socket& s, Waiting what) : s_(s), what_(what) {}
  bool await_ready() const noexcept { return what_ == Waiting::write && s_.killed_; }
  void await_suspend(std::coroutine_handle<> h) { s_.suspend(what_, h); }
  std::error_code await_resume() const noexcept;

 private:
  Socket& s_;
  Waiting what_;
};

inline Socket::Wait Socket::writable() { return Wait(*this, Waiting::write); }
inline Socket::Wait Socket::next_turn() { return Wait(*this, Waiting::turn); }

}  // namespace loop
