#pragma once
// HTTP/1.1 server over Boost.Asio: one event loop per core; each connection's socket is registered
// once with its loop, and a coroutine serves it while it has bytes to answer.

#include <chrono>
#include <memory>
#include <string>

#include "http/handler.h"

namespace http {

struct ServerOptions {
  // Event-loop threads; 0 means one per core this process may run on.
  unsigned threads = 0;
};

class Server {
 public:
  // addr is "host:port" or ":port" (every interface); port 0 picks a free port.
  Server(std::string addr, Handler& handler, ServerOptions opts = {});
  // Blocks: closes the listener, waits until a running serve() has returned, then stops the event
  // loops and joins their threads. Connections still open are dropped without an answer.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. Returns "" or the error text, e.g.
  // "listen tcp :8080: bind: address already in use".
  std::string listen();
  // The bound port, after listen().
  unsigned short port() const;
  // Serves until shutdown; blocks. Listens first when listen() was not called. Always returns an
  // error text; after shutdown has begun that is kServerClosed.
  std::string serve();
  // Closes the listener at once, then closes idle connections at growing intervals until none is
  // left. Returns "" when every connection closed, or "context deadline exceeded" when the deadline
  // passed first. Safe to call from another thread while serve() runs.
  std::string shutdown(std::chrono::steady_clock::time_point deadline);

  static constexpr const char* kServerClosed = "http: Server closed";

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
