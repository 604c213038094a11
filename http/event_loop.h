#pragma once
// One event loop per core and the connections it runs. The loop is an Asio io_context (handlers'
// coroutines, timers, posts) plus a readiness set of its own in which every connection's socket is
// registered once, edge-triggered, for its whole life: Asio waits on that set as on one descriptor,
// so a whole batch of ready connections costs one wait, and a request costs one receive and one
// send. Not part of the public interface.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "http/connection_list.h"
#include "http/handler.h"
#include "http/request_state.h"

namespace http::detail {

class Link;

// What connections share with the server. The request path reads shutting_down and touches
// connections once per connection; the mutex is used only while shutting down.
struct ServerCore {
  explicit ServerCore(Handler& h) : handler(h) {}
  Handler& handler;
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

// Everything but context() is touched only from the loop's own thread, so no lock guards it.
class Worker {
 public:
  // Throws boost::system::system_error when the loop's descriptors cannot be made.
  explicit Worker(ServerCore& core);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  ServerCore& core() { return core_; }
  asio::io_context& context() { return *ctx_; }
  StatePool& states() { return states_; }
  ConnectionList& connections() { return conns_; }

  // Serves an accepted connection (a non-blocking socket, owned from here on) until it closes.
  // On the loop's thread.
  void adopt(int fd);
  // Readiness registration of a connection's socket, for its life; false when the kernel refused.
  bool watch(Link& c);
  // Starts serving bytes that arrived on an idle connection.
  void start_busy(Link& c);
  // Closes the connections that count as idle for a graceful shutdown. On the loop's thread.
  void close_idle(std::chrono::steady_clock::time_point now) { conns_.close_idle(now); }

 private:
  void arm();
  void dispatch_ready();

  ServerCore& core_;
  StatePool states_;
  ConnectionList conns_;
  int epoll_fd_ = -1;  // the readiness set; ready_set_ owns and closes it
  std::optional<asio::io_context> ctx_;
  std::optional<asio::posix::stream_descriptor> ready_set_;  // epoll_fd_ as Asio sees it
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
};

}  // namespace http::detail
