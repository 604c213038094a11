#pragma once
// One thread's event loop: an epoll readiness set, a heap of deadlines, work posted from other
// threads and turns that watchers ask for. Our own rather than a general reactor's, so that a ready
// connection's coroutine is resumed directly, with nothing queued between its receive and its send.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include "loop/timer.h"

namespace loop {

// Every connection's socket is registered once, edge-triggered, for its whole life. What the loop
// holds refers to its owners only through checked handles: a readiness event or a turn request
// names its watcher by token, and a token that was let go (unwatch) finds nothing, even in the
// batch of events already taken from the kernel. Deadlines are nodes their owners embed and take
// out of the heap when they go. So nothing the loop runs can reach an object that is gone.
class EventLoop {
 public:
  using clock = std::chrono::steady_clock;
  using Token = std::uint64_t;

  class Watcher {
   public:
    // Readiness of the descriptor it watches (epoll's event bits).
    virtual void on_ready(std::uint32_t events) = 0;
    // The turn it asked for with call_soon.
    virtual void on_turn() {}

   protected:
    ~Watcher() = default;
  };

  // Throws std::system_error when the loop's descriptors cannot be made.
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The loop that is running a turn on the calling thread, if any.
  static EventLoop* current();

  // Watches fd (edge-triggered, for `events`) until unwatch; 0 with ec set when the kernel refused.
  Token watch(int fd, std::uint32_t events, Watcher& w, std::error_code& ec);
  // From here on w gets no event or turn through this token. The descriptor leaves the readiness
  // set when it is closed.
  void unwatch(Token t);
  // w's on_turn runs once at the end of this turn, after the events and deadlines of the turn.
  void call_soon(Token t);

  // fn(arg) runs at the end of every turn, once its events, deadlines, posted work and asked-for
  // turns have run: the place to dispose of what the turn's callbacks let go, since nothing of the
  // turn is running any more. One per loop; set before the loop runs.
  void at_turn_end(void (*fn)(void*), void* arg) {
    turn_end_ = fn;
    turn_end_arg_ = arg;
  }

  void arm(TimerNode& n, clock::time_point when);
  void disarm(TimerNode& n);

  // From any thread: fn runs on the loop in a coming turn (or never, when the loop is destroyed
  // first).
  void post(std::function<void()> fn);
  // From any thread: run() returns at the end of the current or next turn.
  void stop();

  // Runs turns until stop().
  void run();
  // Runs one turn, waiting at most max_wait for an event (less when a deadline comes sooner).
  void run_once(clock::duration max_wait);

  std::size_t watched() const { return entries_.size() - 1 - free_.size(); }

 private:
  struct Entry {
    Watcher* w = nullptr;
    std::uint32_t gen = 1;
  };

  void turn(int timeout_ms);
  Watcher* resolve(Token t) const;
  void run_posts();
  void fire_due(clock::time_point now);
  int wait_ms(clock::duration max_wait) const;
  void heap_up(std::size_t i);
  void heap_down(std::size_t i);
  void heap_swap(std::size_t a, std::size_t b);

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::vector<Entry> entries_;  // by token index; index 0 is the wake-up descriptor
  std::vector<std::uint32_t> free_;
  std::vector<TimerNode*> heap_;
  std::vector<Token> soon_;
  std::vector<Token> soon_running_;
  void (*turn_end_)(void*) = nullptr;
  void* turn_end_arg_ = nullptr;

  std::mutex post_mu_;
  std::vector<std::function<void()>> posted_;  // guarded by post_mu_
  bool wake_pending_ = false;                  // guarded by post_mu_
  std::atomic<bool> stop_{false};
};

}  // namespace loop
