#pragma once
// A connected stream socket's record on its loop, for the connection's whole life: the descriptor,
// registered once with the readiness set, the coroutine that serves it while it is busy, and that
// coroutine's one wait and one deadline; and the set of the records a loop serves, which owns them.
// An idle connection is its record and nothing else.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "base/address.h"
#include "loop/event_loop.h"
#include "loop/io_result.h"
#include "loop/task.h"
#include "loop/timer.h"

namespace loop {

class SocketSet;

// A record belongs to its set (SocketSet) from add() on: the set destroys it once the loop turn in
// which it closed is over, never inside one of the record's own callbacks, and an ended busy period
// is settled there too. What serves the record may derive from it, to keep its own state with it.
class Socket : public EventLoop::Watcher, private TimerNode {
 public:
  // What serves the record. Called on the loop's thread.
  class Owner {
   public:
    // The serving entry: one busy period, from bytes that arrived until none is left unread. The
    // task is true when the connection is then left open (idle), false when it is to close. It
    // must not throw: what goes wrong is its own to report.
    virtual Task<bool> serve(Socket& s) = 0;
    // A busy period of s ended and left it open, once the turn's callbacks have run: s is idle
    // until the next bytes start another. The owner may close s here.
    virtual void rested(Socket& s) = 0;

   protected:
    ~Owner() = default;
  };

  // Takes ownership of fd, a connected non-blocking stream socket, to be served by owner once set
  // has taken the record (SocketSet::add).
  Socket(SocketSet& set, Owner& owner, int fd, const base::Address& peer = {});
  // Ends the record (see SocketSet): destroys a busy coroutine wherever it waits, takes the
  // deadline out of the loop and lets go of the loop's token, so nothing the loop holds reaches the
  // record afterwards. The descriptor is closed last, which takes it out of the readiness set: no
  // other descriptor ever refers to its open file.
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Asks the kernel to stamp what arrives from now on with its receive time (SO_TIMESTAMPNS), for
  // received_at(). Off until asked: a stamped receive costs more than a plain one.
  void stamp_receives();

  EventLoop& loop() const { return loop_; }
  int fd() const { return fd_; }
  const base::Address& peer() const { return peer_; }
  // A busy period is under way, or has ended and waits to be settled after the turn.
  bool busy() const { return static_cast<bool>(busy_); }

  // EventLoop::Watcher: readiness resumes the coroutine that waits for it; on an idle record,
  // bytes start a busy period.
  void on_ready(std::uint32_t events) override;
  void on_turn() override;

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
  // Ends the pending receive or send wait with operation_aborted; later ones end the same way. The
  // busy period that sees it ends, and the record then closes.
  void kill();
  bool killed() const { return killed_; }
  // Whether bytes wait in the kernel for the record, seen or not yet by the loop: one peek.
  bool bytes_waiting() const;

  // Of a record that is not busy: takes it out of the loop at once (no event, turn or deadline
  // reaches it any more) and has its set destroy it once the turn's callbacks have run.
  void close();
  bool closed() const { return closed_; }

 private:
  friend class SocketSet;
  enum class Waiting : std::uint8_t { none, read, write, turn };

  void start_busy();
  static void busy_ended(void* self);
  // After the turn's callbacks: destroys the ended coroutine, then leaves the record idle (or
  // starts the next busy period, when bytes came meanwhile) or closes it.
  void settle();
  // What the destructor does, done by the set before it destroys a derived record whole.
  void end();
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

  SocketSet& set_;
  EventLoop& loop_;
  Owner& owner_;
  EventLoop::Token token_ = 0;
  int fd_;
  base::Address peer_;
  bool in_ready_ = false;   // a read may find bytes: set by the loop, cleared by a read that emptied it
  bool peer_done_ = false;  // the peer shut its side or the socket failed: read until the end
  bool killed_ = false;
  bool busy_ended_ = false;  // the busy coroutine has ended and waits to be settled
  bool closed_ = false;
  Waiting waiting_ = Waiting::none;
  int in_callback_ = 0;
  std::size_t index_ = 0;  // its place in the set's list, kept by the set
  std::coroutine_handle<> waiter_;
  Task<bool> busy_;  // the busy period: true when the connection stays open after it
  timespec received_at_{};
  bool stamping_ = false;  // stamp_receives() was asked for
};

// The records one loop serves, owned here for their whole life: the set settles their ended busy
// periods and destroys those that closed at the end of each loop turn (EventLoop::at_turn_end,
// which it takes), once nothing of the turn is running.
class SocketSet {
 public:
  explicit SocketSet(EventLoop& loop);
  // On a thread that runs no turn of the loop any more: ends and destroys every record.
  ~SocketSet();
  SocketSet(const SocketSet&) = delete;
  SocketSet& operator=(const SocketSet&) = delete;

  EventLoop& loop() { return loop_; }
  // Takes s (made with this set) and registers its descriptor with the loop: s, or nullptr with ec
  // set when the kernel refused, s then destroyed at once.
  Socket* add(std::unique_ptr<Socket> s, std::error_code& ec);
  // The records open, not counting those closed and not yet destroyed. Closing one moves the last
  // into its place.
  std::size_t size() const { return open_.size(); }
  Socket& operator[](std::size_t i) const { return *open_[i]; }

 private:
  friend class Socket;
  void settle_later(Socket& s) { settling_.push_back(&s); }
  void closed(Socket& s);
  static void turn_ended(void* self);
  // Ends s before it is destroyed: a derived record's own members outlive its coroutine, deadline
  // and descriptor.
  static void destroy(std::unique_ptr<Socket>& s);

  EventLoop& loop_;
  std::vector<std::unique_ptr<Socket>> open_;  // each knows its index here
  std::vector<Socket*> settling_;              // of open_, in the order their busy periods ended
  std::vector<Socket*> settling_now_;
  std::vector<std::unique_ptr<Socket>> closed_;  // out of open_, to go after the turn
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
