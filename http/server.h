#pragma once
// HTTP/1.1 server: one event loop of our own per core (loop/event_loop.h); each connection's socket
// is registered once with its loop, and a coroutine serves it while it has bytes to answer. Built on
// the standard library and the system's socket calls alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/error.h"
#include "http/handler.h"
#include "http/limits.h"

namespace http {

// What listen, serve and shutdown report: a code to test (http::errc::server_closed and
// errc::deadline_exceeded, or the system's, such as address_in_use) and the text to log, which also
// names the step that failed.
struct ServerError {
  error_code code;
  std::string text;

  explicit operator bool() const { return static_cast<bool>(code); }
  const std::string& message() const { return text; }
};

struct ServerOptions {
  // Event-loop threads; 0 means one per core this process may run on.
  unsigned threads = 0;
  // The most memory, in bytes, that unfinished request heads may hold together beyond each
  // connection's normal 4 KiB read buffer; a head that would take more is answered 431 and its
  // connection closed. 0 means a quarter of the memory this process may use.
  std::size_t head_memory = 0;
  // Binds the listener also to an address that no interface holds yet (IP_FREEBIND, or
  // IPV6_FREEBIND): it accepts once the address comes up, say from DHCP after the start.
  bool free_bind = false;
  // Told of every connection accepted and every answer finished (http/handler.h); it must outlive
  // the server. An answer is reported finished when the send that carried its last byte returns;
  // its start is the kernel's receive time of the request where the connection has receive times
  // on (the file server asks for them), else the time the server took the request up. Asking
  // every connection for receive times would cost about a tenth of the throughput of small
  // answers, in the kernel.
  Observer* observer = nullptr;
  // Run on every worker thread when accepting finds the process out of descriptors, before the
  // connections idle longest are closed to make room: lets go of what the thread keeps open only
  // to answer faster (cached files) and returns how many it let go. Null when there is none.
  std::size_t (*release_descriptors)() = nullptr;
};

// Accepts that failed, by kind: the process or the system out of descriptors (EMFILE, ENFILE),
// out of memory or buffers (ENOMEM, ENOBUFS), and the rest (a connection that failed while it
// waited, and the like).
struct AcceptErrors {
  std::uint64_t descriptors = 0;
  std::uint64_t memory = 0;
  std::uint64_t other = 0;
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

  // Opens the listening socket. On failure the text names the step, e.g.
  // "listen tcp :8080: bind: address already in use" (code: the system's address_in_use).
  ServerError listen();
  // The bound port, after listen().
  unsigned short port() const;
  // Connections accepted and not yet closed; safe to call from any thread.
  std::int64_t open_connections() const;
  // Failed accepts so far; safe to call from any thread.
  AcceptErrors accept_errors() const;
  // The worker threads that serve() runs with opts: ServerOptions::threads, or one per usable core.
  static unsigned threads(const ServerOptions& opts);
  // The descriptors that serving with opts holds for itself, whatever the traffic: the listener,
  // one kept in reserve, and each event loop's two (the accept loop's and every worker's).
  static std::size_t descriptors(const ServerOptions& opts);
  // Serves until shutdown; blocks. Listens first when listen() was not called. Always returns an
  // error; after shutdown has begun it is errc::server_closed.
  ServerError serve();
  // Closes the listener at once, then has each worker close its connections as each comes to
  // count as idle (an idle one at once, one that has sent nothing at its five-second mark, a busy
  // one when its answer is sent), and waits for the last close. Returns no error when every
  // connection closed, or errc::deadline_exceeded when the deadline passed first. Safe to call
  // from another thread while serve() runs.
  ServerError shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
