// The listener and the worker loops: one accept loop, on the thread that calls serve(), hands each
// accepted socket to the next worker in turn, and a connection's whole life stays on its worker's
// thread, so the request path takes no lock.
//
// Out of descriptors, the accept loop makes room before it gives up on a connection: it asks every
// worker to let go of its cached files and of the connection idle longest (Worker::shed), and
// tries again once all have answered, round after round while a connection waits. When a round
// lets nothing go, it takes each waiting connection with a descriptor kept in reserve for this and
// closes it at once, so that its client sees the close instead of waiting for an answer that
// cannot come.

#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "base/address.h"
#include "base/ascii.h"
#include "base/host_port.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "http/worker.h"
#include "log/log.h"
#include "loop/event_loop.h"
#include "loop/timer.h"

namespace http {

namespace {

using base::UniqueFd;

struct AddrinfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoFree>;

constexpr auto kMaxAcceptDelay = std::chrono::milliseconds(1000);
// The idle connections each worker closes in one round of making room: rounds go on while they
// let something go and a connection still waits, so no more are closed than it takes.
constexpr std::size_t kShedPerRound = 1;

// The descriptor held in reserve: one that refers to nothing of consequence.
base::UniqueFd open_reserve() { return base::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// strerror with its first letter in lower case: "address already in use".
std::string error_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = base::ascii::lower(s[0]);
  return s;
}

error_code system_error(int err) { return {err, std::system_category()}; }

ServerError failure(error_code code, std::string text) { return {code, std::move(text)}; }

ServerError closed() { return {errc::server_closed, make_error_code(errc::server_closed).message()}; }

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Errors after which accepting can succeed again: exhausted descriptors or memory, and network
// errors of a pending connection that accept(2) reports on the listener.
bool temporary_accept_error(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

// The cores this process may run on (taskset and cgroups narrow them), at least one.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// An IP address literal: IPv6, optionally with a scope ("fe80::1%eth0", "fe80::1%2"), or IPv4
// in dotted decimal.
std::optional<base::Address> parse_address(const std::string& host, std::uint16_t port) {
  std::size_t pct = host.find('%');
  std::optional<base::Address> a = base::Address::parse(std::string_view(host).substr(0, pct), port);
  if (!a || pct == std::string::npos) return a;
  if (a->family() != AF_INET6) return std::nullopt;
  const char* scope = host.c_str() + pct + 1;
  std::uint32_t scope_id = 0;
  if (a->link_local()) scope_id = ::if_nametoindex(scope);
  if (scope_id == 0) scope_id = static_cast<std::uint32_t>(std::atoi(scope));
  return base::Address::v6(a->v6_addr(), port, scope_id);
}

}  // namespace

struct Server::Impl final : loop::EventLoop::Watcher {
  Impl(std::string a, Handler& h, ServerOptions o) : addr(std::move(a)), opts(o), core(h, o.head_memory, o.observer) {
    core.release_descriptors = o.release_descriptors;
  }

  ServerError listen_locked();
  // On the accept loop: takes every pending connection; stops the loop on a lasting failure.
  void accept_ready();
  void on_ready(std::uint32_t) override { accept_ready(); }
  // On the accept loop (or before it runs): new connections are refused from here on.
  void close_listener();
  // On the accept loop: asks every worker to make room; the last answer tries accepting again.
  void start_shed();
  // On the accept loop, with no descriptor to be had: takes each waiting connection with the
  // reserve and closes it.
  void refuse_waiting();
  void count_accept_error(int err);
  // Whether a connection waits in the listen queue.
  bool connection_waiting() const;

  std::string addr;
  ServerOptions opts;
  detail::ServerCore core;

  // Guards the bookkeeping of listen/serve/shutdown, never touched by a request.
  std::mutex mu;
  std::condition_variable serve_done;
  bool listening = false;
  bool serving = false;
  bool served = false;
  ServerError serve_error;
  std::string local_text;
  unsigned short bound_port = 0;

  UniqueFd listener;
  std::optional<loop::EventLoop> accept_loop;  // made by serve()
  loop::EventLoop::Token listen_token = 0;
  std::size_t next_worker = 0;
  std::chrono::milliseconds accept_delay{0};
  loop::Timer accept_retry{[this] { accept_ready(); }};
  // Held for refuse_waiting(); reopened whenever it is missing and a descriptor can be had.
  UniqueFd reserve;
  // Making room, on the accept loop alone: the workers yet to answer the round under way, what it
  // let go so far, and whether the last round let go of nothing.
  std::size_t shed_left = 0;
  std::size_t shed_freed = 0;
  bool shed_done = false;
  std::atomic<std::uint64_t> errors_descriptors{0};
  std::atomic<std::uint64_t> errors_memory{0};
  std::atomic<std::uint64_t> errors_other{0};

  std::vector<std::unique_ptr<detail::Worker>> workers;
  std::atomic<bool> drain_posted{false};
  std::vector<std::thread> threads;
};

ServerError Server::Impl::listen_locked() {
  const std::string prefix = "listen tcp " + addr + ": ";
  const error_code bad_address = std::make_error_code(std::errc::invalid_argument);
  // Any host is taken here, an IPv6 address without brackets too: what is no literal is looked up.
  base::HostPort hp;
  switch (base::split_host_port(addr, hp)) {
    case base::HostPortProblem::no_port:
      return failure(bad_address, "listen tcp: address " + addr + ": missing port in address");
    case base::HostPortProblem::port_not_number:
    case base::HostPortProblem::port_too_large:
      return failure(bad_address, "listen tcp: address " + addr + ": invalid port");
    case base::HostPortProblem::none:
    case base::HostPortProblem::ipv6_needs_brackets:
    case base::HostPortProblem::host_space_or_control: break;
  }
  const std::string host(hp.host);

  // Which address to bind: every interface (dual-stack where IPv6 exists), a literal, or a name.
  const std::uint16_t port = hp.port;
  base::Address ep;
  bool dual_stack = false;
  if (host.empty()) {
    UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe) {
      ep = base::Address::v6(in6addr_any, port);
      dual_stack = true;
    } else {
      ep = base::Address::v4(in_addr{htonl(INADDR_ANY)}, port);
    }
  } else if (std::optional<base::Address> literal = parse_address(host, port)) {
    ep = *literal;
  } else {
    addrinfo hints{};  // any address family
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    AddrinfoPtr res(found);
    if (rc != 0 || res == nullptr) {
      return failure(base::io_error::host_not_found, "listen tcp: lookup " + host + ": " + ::gai_strerror(rc));
    }
    // The address alone, as a literal would give it.
    if (res->ai_family == AF_INET) {
      ep = base::Address::v4(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, port);
    } else {
      ep = base::Address::v6(reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, port);
    }
  }

  UniqueFd fd(::socket(ep.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  auto fail = [&](const char* call) {
    int err = errno;
    return failure(system_error(err), prefix + call + ": " + error_text(err));
  };
  if (!fd) return fail("socket");
  int one = 1, zero = 0;
  // SO_REUSEADDR lets a restart bind while old connections sit in TIME_WAIT; it does not let two
  // listeners share the port.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt");
  if (dual_stack && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0)
    return fail("setsockopt");
  if (opts.free_bind) {
    const bool v6 = ep.family() == AF_INET6;
    if (::setsockopt(fd.get(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_FREEBIND : IP_FREEBIND, &one, sizeof one) != 0)
      return fail("setsockopt");
  }
  if (::bind(fd.get(), ep.sockaddr_ptr(), ep.size()) != 0) return fail("bind");
  if (::listen(fd.get(), 4096) != 0) return fail("listen");

  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return fail("getsockname");
  const base::Address local = base::Address::from(reinterpret_cast<const sockaddr*>(&bound), bound_len);
  bound_port = local.port();
  local_text = local.text();
  listener = std::move(fd);
  listening = true;
  return {};
}

void Server::Impl::close_listener() {
  if (listen_token != 0) accept_loop->unwatch(std::exchange(listen_token, 0));
  accept_retry.cancel();
  listener.reset();
  reserve.reset();
}

bool Server::Impl::connection_waiting() const {
  pollfd p{listener.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void Server::Impl::count_accept_error(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE: errors_descriptors.fetch_add(1, std::memory_order_relaxed); break;
    case ENOMEM:
    case ENOBUFS: errors_memory.fetch_add(1, std::memory_order_relaxed); break;
    default: errors_other.fetch_add(1, std::memory_order_relaxed); break;
  }
}

void Server::Impl::start_shed() {
  assert(shed_left == 0 && !workers.empty());
  shed_left = workers.size();
  shed_freed = 0;
  // The workers and the accept loop live until ~Server has joined every worker thread, and work
  // posted to a loop that no longer runs is dropped with it.
  for (auto& w : workers) {
    detail::Worker* wp = w.get();
    wp->loop().post([this, wp] {
      const std::size_t freed = wp->shed(kShedPerRound);
      accept_loop->post([this, freed] {
        assert(shed_left > 0);
        shed_freed += freed;
        if (--shed_left > 0) return;
        shed_done = shed_freed == 0;
        accept_ready();
      });
    });
  }
}

void Server::Impl::refuse_waiting() {
  assert(listener);
  while (reserve) {
    reserve.reset();
    bool took = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)).get() >= 0;
    reserve = open_reserve();
    if (!took) return;  // nothing waits any more, or the descriptor went elsewhere meanwhile
  }
}

// Takes every pending connection; each goes to the next worker in turn, as a non-blocking
// descriptor that its loop registers once.
void Server::Impl::accept_ready() {
  if (!listener) return;
  if (!reserve) reserve = open_reserve();
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    UniqueFd fd(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd) {
      accept_delay = std::chrono::milliseconds(0);
      shed_done = false;
      int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      detail::Worker& w = *workers[next_worker];
      next_worker = (next_worker + 1) % workers.size();
      // The gate closes only after the listener has, on this loop: every connection accepted gets
      // its place.
      base::Gate::Holder place = core.connections.enter();
      assert(place);
      w.hand_over(fd.release(), std::move(place),
                  base::Address::from(reinterpret_cast<const sockaddr*>(&peer), peer_len));
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      shed_done = false;  // a descriptor was to be had
      return;             // the next connection comes with an event
    }
    if (err == EINTR) continue;
    if (core.shutting_down.load()) return;
    if ((err == EMFILE || err == ENFILE) && !connection_waiting()) {
      // Out of descriptors is reported before the queue is looked at: with nobody waiting it
      // means nothing yet, and the next connection comes with an event.
      shed_done = false;
      return;
    }
    count_accept_error(err);
    if (err == EMFILE || err == ENFILE) {
      if (shed_left > 0) return;  // the round under way tries again when it ends
      if (!shed_done) {
        start_shed();
        return;
      }
      // The last round let go of nothing: the connections waiting now are told so by a close, and
      // accepting is tried again after the delay, or with a new connection.
      shed_done = false;
      refuse_waiting();
    }
    if (temporary_accept_error(err)) {
      accept_delay =
          accept_delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(accept_delay * 2, kMaxAcceptDelay);
      logging::print("http: Accept error: accept tcp " + local_text + ": accept4: " + error_text(err) +
                     "; retrying in " + duration_text(accept_delay));
      // Connections still pending raise no new event, so the retry is the loop's own.
      accept_retry.arm(accept_delay);
      return;
    }
    {
      std::lock_guard lock(mu);
      serve_error = failure(system_error(err), "accept tcp " + local_text + ": accept4: " + error_text(err));
    }
    close_listener();
    accept_loop->stop();
    return;
  }
}

Server::Server(std::string addr, Handler& handler, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(addr), handler, opts)) {
  // A large request head makes its connection allocate megabytes that it frees when it closes.
  // By default the allocator raises its thresholds after such frees and then keeps up to twice
  // the largest block in each loop thread's arena; fixed thresholds make large blocks mapped and
  // unmapped one by one, so what hostile heads took goes back to the system with them.
  static std::once_flag tuned;
  std::call_once(tuned, [] {
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  });
}

Server::~Server() {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mu);
    s.core.shutting_down = true;
    if (s.serving) {
      s.accept_loop->post([&s] {
        s.close_listener();
        s.accept_loop->stop();
      });
      s.serve_done.wait(lock, [&] { return !s.serving; });
    }
  }
  for (auto& w : s.workers) w->loop().stop();
  for (auto& t : s.threads) t.join();
  s.workers.clear();
}

ServerError Server::listen() {
  std::lock_guard lock(impl_->mu);
  if (impl_->core.shutting_down.load()) return closed();
  if (impl_->listening) return {};
  return impl_->listen_locked();
}

unsigned short Server::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_port;
}

std::int64_t Server::open_connections() const { return impl_->core.connections.held(); }

AcceptErrors Server::accept_errors() const {
  return {impl_->errors_descriptors.load(std::memory_order_relaxed),
          impl_->errors_memory.load(std::memory_order_relaxed), impl_->errors_other.load(std::memory_order_relaxed)};
}

unsigned Server::threads(const ServerOptions& opts) { return opts.threads != 0 ? opts.threads : usable_cores(); }

std::size_t Server::descriptors(const ServerOptions& opts) { return 1 + 1 + 2 * (std::size_t{threads(opts)} + 1); }

ServerError Server::serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.core.shutting_down.load()) return closed();
    if (s.serving || s.served) {
      return failure(std::make_error_code(std::errc::operation_not_permitted), "http: Server already served");
    }
    if (!s.listening) {
      if (ServerError err = s.listen_locked()) return err;
    }
    unsigned n = threads(s.opts);
    try {
      // Each loop's descriptors are made now: made lazily on the first connection, they could
      // fail once descriptors have run out.
      s.accept_loop.emplace();
      s.reserve = open_reserve();
      for (unsigned i = 0; i < n; ++i) s.workers.push_back(std::make_unique<detail::Worker>(s.core));
      error_code ec;
      s.listen_token = s.accept_loop->watch(s.listener.get(), EPOLLIN, s, ec);
      if (ec) throw std::system_error(ec, "epoll_ctl");
    } catch (const std::system_error& e) {
      s.workers.clear();
      s.accept_loop.reset();
      s.listen_token = 0;
      return failure(e.code(), std::string("http: ") + e.what());
    }
    s.serving = true;
    for (auto& w : s.workers) {
      s.threads.emplace_back([l = &w->loop()] { l->run(); });
    }
  }
  try {
    s.accept_loop->run();
  } catch (const std::exception& e) {
    std::lock_guard lock(s.mu);
    s.serve_error = failure(std::make_error_code(std::errc::io_error), std::string("http: ") + e.what());
  }
  std::lock_guard lock(s.mu);
  s.close_listener();
  // A shutdown that posted to the loop as it ended still gets its answer.
  s.accept_loop->run_once(std::chrono::steady_clock::duration::zero());
  s.serving = false;
  s.served = true;
  s.serve_done.notify_all();
  return s.serve_error ? s.serve_error : closed();
}

ServerError Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  std::future<void> closed;
  {
    std::lock_guard lock(s.mu);
    s.core.shutting_down = true;
    if (s.serving) {
      auto done = std::make_shared<std::promise<void>>();
      closed = done->get_future();
      s.accept_loop->post([&s, done] {
        s.close_listener();
        s.accept_loop->stop();
        done->set_value();
      });
    } else if (s.listening) {
      s.listener.reset();
    }
  }
  if (closed.valid()) closed.wait();
  // No connection comes any more: the gate admits none either.
  s.core.connections.close();

  // One word to each worker: from here on it closes each connection as soon as it counts as
  // idle, and the last close of all ends this wait.
  if (!s.drain_posted.exchange(true)) {
    for (auto& w : s.workers) {
      detail::Worker* wp = w.get();
      wp->loop().post([wp] { wp->drain(); });
    }
  }
  if (s.core.connections.wait_until(deadline)) return {};
  return {errc::deadline_exceeded, make_error_code(errc::deadline_exceeded).message()};
}

}  // namespace http
