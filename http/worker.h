#pragma once
// One worker thread's share of the server: its event loop, the connections it serves and the
// request states they borrow while busy. Not part of the public interface.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/address.h"
#include "http/handler.h"
#include "http/request_state.h"
#include "loop/event_loop.h"
#include "loop/socket.h"

namespace http::detail {

// What connections share with the server. The request path reads shutting_down and touches
// connections once per connection; the mutex is used only while shutting down.
struct ServerCore {
  explicit ServerCore(Handler& h, std::size_t head_memory = 0, Observer* o = nullptr)
      : handler(h), observer(o), heads(head_memory) {}
  Handler& handler;
  Observer* const observer;  // nullptr: nobody is told
  HeadMemory heads;
  std::atomic<bool> shutting_down{false};
  std::atomic<std::int64_t> connections{0};
  std::mutex idle_mu;
  std::condition_variable idle_cv;
  // Run on each worker's thread when accepting finds the process out of descriptors (see
  // ServerOptions::release_descriptors); may be null.
  std::size_t (*release_descriptors)() = nullptr;

  // One connection fewer; the last one during a graceful stop wakes its waiter.
  void connection_closed() {
    if (connections.fetch_sub(1) == 1 && shutting_down.load()) {
      std::lock_guard lock(idle_mu);
      idle_cv.notify_all();
    }
  }
};

// Owns its connections' records outright. A record goes through close() on the loop's thread and
// is destroyed at the end of that loop turn, with everything it started (see loop/socket.h), or
// by ~Worker once the loop has stopped.
class Worker final : private loop::Socket::Owner {
 public:
  // Throws std::system_error when the loop's descriptors cannot be made.
  explicit Worker(ServerCore& core);
  // On a thread that runs no turn of this loop any more: ends every connection.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  ServerCore& core() { return core_; }
  loop::EventLoop& loop() { return loop_; }
  StatePool& states() { return states_; }

  // From any thread: an accepted connection (a non-blocking socket, owned from here on) for this
  // worker to serve. Counted in core().connections by the caller.
  void hand_over(int fd, const base::Address& peer = {});
  // On the loop's thread: serves fd until the connection closes. Counted in core().connections by
  // the caller.
  void adopt(int fd, const base::Address& peer = {});
  // On the loop's thread, once core().shutting_down is set: closes the connections that count as
  // idle at `now`, and each of the others once it does (a fresh one at its five-second mark, a busy
  // one when its answer ends). Each close counts down core().connections.
  void drain(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // On the loop's thread, when the process is out of descriptors: runs core().release_descriptors
  // and closes up to `most` of the connections that count as idle (Socket::idle_since) and have no
  // request waiting: those silent since they opened before kept-alive ones, and within each, those
  // idle longest first. Returns how many descriptors it let go, cached ones and connections.
  std::size_t shed(std::size_t most, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  std::size_t connection_count() const { return sockets_.size(); }

 private:
  // loop::Socket::Owner
  Task<bool> serve(loop::Socket& s) override;
  void close(loop::Socket& s) override;
  void settle_later(loop::Socket& s) override { settling_.push_back(&s); }
  bool draining() const override { return core_.shutting_down.load(std::memory_order_relaxed); }

  void take_incoming();
  // After each loop turn: settles ended busy periods, then destroys what was closed.
  static void turn_ended(void* self);

  ServerCore& core_;
  loop::EventLoop loop_;
  StatePool states_;
  std::vector<std::unique_ptr<loop::Socket>> sockets_;  // each knows its index here
  std::vector<loop::Socket*> settling_;                 // of sockets_, in the order they ended
  std::vector<loop::Socket*> settling_now_;
  std::vector<std::unique_ptr<loop::Socket>> closed_;  // out of sockets_, to go after the turn
  std::mutex incoming_mu_;
  std::vector<std::pair<int, base::Address>> incoming_;  // guarded by incoming_mu_
};

}  // namespace http::detail
