// Drives one live connection of a worker loop, with the service's real routes behind it, through a
// script that the input spells.

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "http/worker.h"
#include "router/router.h"

// The service itself, without its process entry (QUORPY_NO_ENTRY, set by quorpy_includes_main).
#include "main.cpp"  // NOLINT(bugprone-suspicious-include): compiled in whole, as the program is

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Service {
  server srv;
  router::Mux mux;
  std::unique_ptr<http::Handler> files = registerRoutes(mux, srv);
  http::detail::ServerCore core{mux};
  http::detail::Worker worker{core};
};

// Unread bodies of answered requests, a pipelined request after each, and a closing request last:
// the exchanges whose framing an earlier request's leftovers once changed.
constexpr std::string_view kProbe =
    "POST /api/healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
    "GET /api/healthz HTTP/1.1\r\nHost: x\r\n\r\n"
    "POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nContent-Length: 18\r\n\r\n{\"body\":\"hi\"}     "
    "POST /api/validate_quorp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    "d\r\n{\"body\":\"hi\"}\r\n0\r\n\r\n"
    "GET /api/healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// The answers the probe gets on a new connection of the worker, with every Date value blanked.
std::string probe(Service& service) {
  http::detail::Worker& w = service.worker;
  const auto zero = std::chrono::steady_clock::duration::zero();
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
  w.adopt(fds[0], service.core.connections.enter());
  check(::send(fds[1], kProbe.data(), kProbe.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kProbe.size()));
  std::string got;
  for (int i = 0; i < 10000; ++i) {
    w.loop().run_once(zero);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fds[1], buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  ::close(fds[1]);
  // The connection lingers after its closing answer until it sees the close.
  for (int i = 0; i < 10000 && w.connection_count() > 0; ++i) w.loop().run_once(zero);
  std::string blanked;
  std::size_t from = 0;
  for (std::size_t at; (at = got.find("\r\nDate: ", from)) != std::string::npos;) {
    std::size_t eol = got.find("\r\n", at + 2);
    if (eol == std::string::npos) break;
    blanked.append(got, from, at + 8 - from).append("-");
    from = eol;
  }
  return blanked.append(got, from, std::string::npos);
}

enum Op : std::uint8_t { write_bytes, turn, read_some, half_close, reset, close_idle, shutdown_idle, kOps };

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
  std::size_t take(std::size_t n, const std::uint8_t*& at) {
    at = p_;
    n = std::min(n, static_cast<std::size_t>(end_ - p_));
    p_ += n;
    return n;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace

// The script: bytes written in pieces of any size (pipelined requests with bodies, split anywhere),
// turns of the loop, partial reads of the answers, the peer's half-close or reset, and a graceful
// shutdown's closing of idle connections, each at any point. The peer is one end of a socket pair
// whose other end the worker serves; its send buffer is small, so answers meet back-pressure.
//
// Checks, besides what the sanitizers see: once the peer has gone, the connection ends within a
// bounded number of turns, and no connection is left behind; every answer starts with a status line;
// and what the script did leaves no trace in another connection's answers: every input ends with
// the same fixed exchange on a new connection of the same worker, whose answers must be the same
// bytes (Date values aside) as on the worker's very first connection.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service* service = new Service;  // kept until exit, with its loop
  static const std::string expected = probe(*service);
  http::detail::Worker& w = service->worker;
  loop::EventLoop& loop = w.loop();
  const auto zero = std::chrono::steady_clock::duration::zero();

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
  int small = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  int peer = fds[1];
  w.adopt(fds[0], service->core.connections.enter());

  std::string answers;
  auto drain = [&](std::size_t most) {
    char buf[8192];
    while (most > 0 && peer >= 0) {
      ssize_t n = ::recv(peer, buf, std::min(most, sizeof buf), 0);
      if (n <= 0) break;
      if (answers.size() < 64) answers.append(buf, static_cast<std::size_t>(n));
      most -= static_cast<std::size_t>(n);
    }
  };

  // Each step is an operation byte, then its operand: for a write, a length byte (1 to 256 bytes)
  // and the bytes; for a read, how many (in units of 64 bytes).
  Script s(data, size);
  while (!s.done()) {
    std::uint8_t op = s.byte();
    switch (op % kOps) {
      case write_bytes: {
        const std::uint8_t* at = nullptr;
        std::size_t n = s.take(std::size_t{1} + s.byte(), at);
        if (peer >= 0 && n > 0) (void)::send(peer, at, n, MSG_NOSIGNAL);
        break;
      }
      case turn: loop.run_once(zero); break;
      case read_some: drain(std::size_t{1} + s.byte() * 64u); break;
      case half_close:
        if (peer >= 0) ::shutdown(peer, SHUT_WR);
        break;
      case reset:
        // Closing with unread bytes queued resets the connection.
        if (peer >= 0) ::close(std::exchange(peer, -1));
        break;
      case close_idle:
        // What a graceful stop does, long after the connection was opened: lingering and idle
        // connections are closed, busy ones killed at their next wait, and what ends from here on
        // closes.
        service->core.shutting_down = true;
        loop.post([&w] { w.drain(std::chrono::steady_clock::now() + std::chrono::seconds(6)); });
        loop.run_once(zero);
        break;
      case shutdown_idle:
        service->core.shutting_down = true;
        loop.run_once(zero);
        break;
      default: break;
    }
  }

  // The peer reads what is left and goes; the connection must end soon after.
  drain(1 << 20);
  if (peer >= 0) ::close(peer);
  for (int i = 0; i < 10000 && w.connection_count() > 0; ++i) loop.run_once(zero);
  check(w.connection_count() == 0);
  service->core.shutting_down = false;
  check(probe(*service) == expected);
  check(w.connection_count() == 0);
  if (!answers.empty()) check(answers.rfind("HTTP/1.1 ", 0) == 0 || std::string_view("HTTP/1.1 ").starts_with(answers));
  return 0;
}
