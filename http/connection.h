#pragma once
// Internals shared by the server (accept loop, shutdown) and its connections: the per-core event
// loop with its connections and pooled request state, and what every connection needs of the
// server. Not part of the public interface.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "http/handler.h"

namespace http::detail {

using tcp = asio::ip::tcp;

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

struct Link;
struct ConnState;

// One event loop and the connections it runs. Everything but ctx is touched only from the loop's
// own thread, so no lock guards it.
class Worker {
 public:
  explicit Worker(ServerCore& core);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  ServerCore& core() { return core_; }
  asio::io_context& context() { return ctx_; }

  // Request state (buffers, header maps) for a connection that is about to read a request, and
  // its return once the connection is idle again. Reused, so a busy loop stops allocating.
  std::unique_ptr<ConnState> take_state();
  void give_state(std::unique_ptr<ConnState> s);

  void add(Link* c);
  void remove(Link* c);
  // Closes the connections that count as idle for a graceful shutdown. On the loop's thread.
  void close_idle(std::chrono::steady_clock::time_point now);

 private:
  ServerCore& core_;
  Link* conns_ = nullptr;
  std::vector<std::unique_ptr<ConnState>> free_;
  // Declared last so it is destroyed first: pending connections end while the pool and list live.
  asio::io_context ctx_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ctx_.get_executor()};
  // Makes the loop create its descriptors (epoll, eventfd, timerfd) now: created lazily on the
  // first connection, they could fail once descriptors have run out.
  asio::steady_timer reactor_init_{ctx_};
};

// Serves one accepted connection until it closes. Call on the worker's loop.
void start_connection(Worker& w, tcp::socket socket);

}  // namespace http::detail
