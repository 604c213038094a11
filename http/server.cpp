// The listener and the event loops. One accept loop, on the thread that calls serve(), hands each
// accepted socket to the next worker loop in turn; each worker runs one event loop on a thread of
// its own, so a connection's whole life stays on one thread and the request path takes no lock.
// Shutdown closes the listener through the accept loop at once and then closes idle connections on
// each worker at growing intervals until none is left. Every loop is our own (http/event_loop.h),
// the accept loop too: it is the same loop with one descriptor in it.

#include "http/server.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "base/unique_fd.h"
#include "http/event_loop.h"
#include "http/timer.h"
#include "http/worker.h"
#include "log/log.h"

namespace http {

namespace {

using tcp = asio::ip::tcp;
using base::UniqueFd;

struct AddrinfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoFree>;

constexpr auto kMaxAcceptDelay = std::chrono::milliseconds(1000);
constexpr auto kMaxPollInterval = std::chrono::milliseconds(500);

// strerror with its first letter in lower case: "address already in use".
std::string error_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

error_code system_error(int err) { return {err, boost::system::system_category()}; }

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

std::string endpoint_text(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

struct Server::Impl final : detail::EventLoop::Watcher {
  Impl(std::string a, Handler& h, ServerOptions o) : addr(std::move(a)), opts(o), core(h) {}

  ServerError listen_locked();
  // On the accept loop: takes every pending connection; stops the loop on a lasting failure.
  void accept_ready();
  void on_ready(std::uint32_t) override { accept_ready(); }
  // On the accept loop (or before it runs): new connections are refused from here on.
  void close_listener();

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
  std::optional<detail::EventLoop> accept_loop;  // made by serve()
  detail::EventLoop::Token listen_token = 0;
  std::size_t next_worker = 0;
  std::chrono::milliseconds accept_delay{0};
  Timer accept_retry{[this] { accept_ready(); }};

  std::vector<std::unique_ptr<detail::Worker>> workers;
  std::vector<std::thread> threads;
};

ServerError Server::Impl::listen_locked() {
  const std::string prefix = "listen tcp " + addr + ": ";
  std::size_t colon = addr.rfind(':');
  const error_code bad_address = make_error_code(boost::system::errc::invalid_argument);
  if (colon == std::string::npos)
    return failure(bad_address, "listen tcp: address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port_num = 0;
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (port_num = std::stoul(port_text)) > 65535) {
    return failure(bad_address, "listen tcp: address " + addr + ": invalid port");
  }

  // Which address to bind: every interface (dual-stack where IPv6 exists), a literal, or a name.
  tcp::endpoint ep;
  bool dual_stack = false;
  if (host.empty()) {
    UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe) {
      ep = tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port_num));
      dual_stack = true;
    } else {
      ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port_num));
    }
  } else {
    error_code ec;
    asio::ip::address a = asio::ip::make_address(host, ec);
    if (ec) {
      addrinfo hints{};  // any address family
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
      AddrinfoPtr res(found);
      if (rc != 0 || res == nullptr) {
        return failure(asio::error::host_not_found, "listen tcp: lookup " + host + ": " + ::gai_strerror(rc));
      }
      if (res->ai_family == AF_INET) {
        a = asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr));
      } else {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, 16);
        a = asio::ip::address_v6(b);
      }
    }
    ep = tcp::endpoint(a, static_cast<unsigned short>(port_num));
  }

  UniqueFd fd(::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
  if (::bind(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) return fail("bind");
  if (::listen(fd.get(), 4096) != 0) return fail("listen");

  tcp::endpoint local;
  socklen_t local_len = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd.get(), local.data(), &local_len) != 0) return fail("getsockname");
  local.resize(local_len);
  bound_port = local.port();
  local_text = endpoint_text(local);
  listener = std::move(fd);
  listening = true;
  return {};
}

void Server::Impl::close_listener() {
  if (listen_token != 0) accept_loop->unwatch(std::exchange(listen_token, 0));
  accept_retry.cancel();
  listener.reset();
}

// Takes every pending connection; each goes to the next worker in turn, as a non-blocking
// descriptor that its loop registers once.
void Server::Impl::accept_ready() {
  if (!listener) return;
  for (;;) {
    UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd) {
      accept_delay = std::chrono::milliseconds(0);
      int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      detail::Worker& w = *workers[next_worker];
      next_worker = (next_worker + 1) % workers.size();
      core.connections.fetch_add(1);
      w.hand_over(fd.release());
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;  // the next connection comes with an event
    if (err == EINTR) continue;
    if (core.shutting_down.load()) return;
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

std::int64_t Server::open_connections() const { return impl_->core.connections.load(std::memory_order_relaxed); }

ServerError Server::serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.core.shutting_down.load()) return closed();
    if (s.serving || s.served) {
      return failure(make_error_code(boost::system::errc::operation_not_permitted), "http: Server already served");
    }
    if (!s.listening) {
      if (ServerError err = s.listen_locked()) return err;
    }
    unsigned n = s.opts.threads != 0 ? s.opts.threads : usable_cores();
    try {
      // Each loop's descriptors are made now: made lazily on the first connection, they could
      // fail once descriptors have run out.
      s.accept_loop.emplace();
      for (unsigned i = 0; i < n; ++i) s.workers.push_back(std::make_unique<detail::Worker>(s.core));
      error_code ec;
      s.listen_token = s.accept_loop->watch(s.listener.get(), EPOLLIN, s, ec);
      if (ec) throw boost::system::system_error(ec, "epoll_ctl");
    } catch (const boost::system::system_error& e) {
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
    s.serve_error = failure(make_error_code(boost::system::errc::io_error), std::string("http: ") + e.what());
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

  auto interval = std::chrono::milliseconds(1);
  for (;;) {
    if (s.core.connections.load() == 0) return {};
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {errc::deadline_exceeded, make_error_code(errc::deadline_exceeded).message()};
    for (auto& w : s.workers) {
      detail::Worker* wp = w.get();
      wp->loop().post([wp] { wp->close_idle(std::chrono::steady_clock::now()); });
    }
    std::unique_lock lock(s.core.idle_mu);
    s.core.idle_cv.wait_until(lock, std::min(now + interval, deadline), [&] { return s.core.connections.load() == 0; });
    interval = std::min(interval * 2, kMaxPollInterval);
  }
}

}  // namespace http
