#pragma once
// One worker thread's share of the server: its event loop, the connections it serves and the
// request states they borrow while busy. Not part of the public interface.
//
// The worker owns its connections' records outright (links_); a record goes only through close(),
// on the loop's thread while the loop runs (or from ~Worker once it has stopped), and takes
// everything it started with it (see link.h).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "http/event_loop.h"
#include "http/handler.h"
#include "http/request_state.h"

namespace http::detail {

class Link;

// What connections share with the server. The request path reads shutting_down and touches
// connections once per connection; the mutex is used only while shutting down.
struct ServerCore {
  explicit ServerCore(Handler& h, std::size_t head_memory = 0) : handler(h), heads(head_memory) {}
  Handler& handler;
  HeadMemory heads;
  std::atomic<bool> shutting_down{false};
  std::atomic<std::int64_t> connections{0};
  std::mutex idle_mu;
  std::condition_variable idle_cv;

  void connection_closed() {
    if (connections.fetch_sub(1) == 1 && shutting_down.load()) {
      std::lock_guard lock(idle_mu);
      idle_cv.notify_all();
    }
  }
};

class Worker {
 public:
  // Throws std::system_error when the loop's descriptors cannot be made.
  explicit Worker(ServerCore& core);
  // On a thread that runs no turn of this loop any more: ends every connection.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  ServerCore& core() { return core_; }
  EventLoop& loop() { return loop_; }
  StatePool& states() { return states_; }

  // From any thread: an accepted connection (a non-blocking socket, owned from here on) for this
  // worker to serve. Counted in core().connections by the caller.
  void hand_over(int fd);
  // On the loop's thread: serves fd until the connection closes.
  void adopt(int fd);
  // On the loop's thread: ends the connection and destroys its record.
  void close(Link& l);
  // On the loop's thread: closes the connections that count as idle for a graceful shutdown.
  void close_idle(std::chrono::steady_clock::time_point now);

  std::size_t connection_count() const { return links_.size(); }

 private:
  void take_incoming();

  ServerCore& core_;
  EventLoop loop_;
  StatePool states_;
  std::vector<std::unique_ptr<Link>> links_;  // each knows its index here
  std::mutex incoming_mu_;
  std::vector<int> incoming_;  // guarded by incoming_mu_
};

}  // namespace http::detail
