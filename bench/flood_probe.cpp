// Fairness under a flood: how long one well-behaved client waits while many others pipeline
// requests as fast as the kernel takes them and never read the answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ascii.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kRequest = "GET /api/healthz HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr int kFloodRcvbuf = 4096;
// The flooders' send buffers are kept small too. Left to grow, a thousand of them hold over a
// gigabyte of unsent requests, which with the servers' own buffers reaches the kernel's limit on
// TCP memory (net.ipv4.tcp_mem, for the whole machine): it then drops segments on every socket, and
// the prober would time the retransmissions instead of the server. The servers' own send buffers
// still grow to megabytes each, which can take the kernel past its pressure mark (noted in the
// output); should they reach the hard limit, the flood ends there, and says so, rather than make
// the kernel drop segments for everyone on the machine.
constexpr int kFloodSndbuf = 16384;
constexpr auto kProbeEvery = 10ms;
constexpr auto kProbeTimeout = 2s;
constexpr auto kConnectDeadline = 10s;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

sockaddr_in address(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// Pages of TCP memory in use on the whole machine.
long tcp_pages() {
  std::ifstream in("/proc/net/sockstat");
  std::string word;
  while (in >> word)
    if (word == "mem") {
      long pages = 0;
      in >> pages;
      return pages;
    }
  return 0;
}
// The machine's limits on it (net.ipv4.tcp_mem): from the pressure mark on the kernel lets no
// socket's buffers grow, from the hard limit on it drops segments. A network namespace other than
// the first does not show the file; bench/run.sh then hands its contents over in QUORPY_TCP_MEM.
struct TcpLimits {
  long pressure = 0, hard = 0;  // pages, 0 when unknown
};
TcpLimits tcp_limits() {
  std::ifstream file("/proc/sys/net/ipv4/tcp_mem");
  std::string text;
  if (file) std::getline(file, text);
  if (text.empty() && std::getenv("QUORPY_TCP_MEM")) text = std::getenv("QUORPY_TCP_MEM");
  std::istringstream in(text);
  long low = 0;
  TcpLimits l;
  if (!(in >> low >> l.pressure >> l.hard)) return {};
  return l;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Case-insensitive search for a header name at the start of a line of the head.
std::optional<std::string_view> header(std::string_view head, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        base::ascii::iequals(name, line.substr(0, name.size()))) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    }
  }
  return std::nullopt;
}

// How many bytes of `in` the first complete answer takes, or 0 while it is incomplete. Knows
// Content-Length and chunked bodies, which is all the servers compared send for the health check.
std::size_t answer_size(std::string_view in) {
  std::size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return 0;
  std::string_view head = in.substr(0, head_end);
  std::size_t body = head_end + 4;
  if (auto te = header(head, "Transfer-Encoding"); te && te->find("chunked") != std::string_view::npos) {
    std::size_t pos = body;
    for (;;) {
      std::size_t eol = in.find("\r\n", pos);
      if (eol == std::string_view::npos) return 0;
      std::size_t size = 0;
      std::from_chars(in.data() + pos, in.data() + eol, size, 16);
      pos = eol + 2;
      if (size == 0) {  // trailers, then an empty line
        std::size_t end = in.find("\r\n\r\n", pos - 2);
        return end == std::string_view::npos ? 0 : end + 4;
      }
      if (in.size() < pos + size + 2) return 0;
      pos += size + 2;
    }
  }
  std::size_t length = 0;
  if (auto cl = header(head, "Content-Length")) std::from_chars(cl->data(), cl->data() + cl->size(), length);
  return in.size() >= body + length ? body + length : 0;
}

class Prober {
 public:
  explicit Prober(int port) : addr_(address(port)) {}
  ~Prober() {
    if (fd_ >= 0) ::close(fd_);
  }

  // One probe: connects first if there is no connection. Returns the wait, or nothing when the
  // answer did not come in time (or the server closed the connection), after which the
  // connection is dropped.
  std::optional<Clock::duration> probe() {
    auto start = Clock::now();
    auto deadline = start + kProbeTimeout;
    if (fd_ < 0 && !connect()) return std::nullopt;
    if (::send(fd_, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
      drop();
      return std::nullopt;
    }
    for (;;) {
      if (std::size_t n = answer_size(in_)) {
        in_.erase(0, n);
        return Clock::now() - start;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) break;
      in_.append(buf, static_cast<std::size_t>(r));
    }
    drop();
    return std::nullopt;
  }

 private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) die("socket");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{static_cast<time_t>(std::chrono::seconds(kProbeTimeout).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect() as well
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) {
      drop();
      return false;
    }
    return true;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
  }

  sockaddr_in addr_;
  int fd_ = -1;
  std::string in_;
};

struct Flooder {
  int fd;
  bool connected = false;
  std::size_t offset = 0;  // where in kRequest the next byte written falls
};

// Pipelined requests, many in a row, so one write can fill whatever room the socket has.
std::string request_run() {
  std::string run;
  while (run.size() < 65536) run += kRequest;
  return run;
}

}  // namespace

// The flooders get a 4 KiB receive buffer each (set before connecting), so their answers soon back
// up into the server's send buffers while their requests keep coming. The prober's wait shows
// whether the server shares its time among its connections or works through one connection's
// backlog while the rest wait.
//
// The flooders run in one edge-triggered epoll loop, each refilled whenever its socket takes more.
// The prober, on a thread of its own and a connection opened before the flood, sends one health
// request every 10 ms (or as soon as the previous answer is in, when that took longer), waits for
// the whole answer and records the wait. A probe not answered within 2 s counts as timed out, at
// 2 s in the figures; its connection is then replaced and the next probe's wait includes the new
// connection. Measuring starts when every flooder is connected and lasts SECONDS.
//   flood_probe PORT [SECONDS [CONNS]]      (5 s and 1000 connections by default)
// Prints one line: "p50 A ms, p99 B ms, max C ms, T of N probes timed out", then notes after
// semicolons: flood connections that did not connect or that the server closed, and the peak of
// the kernel's TCP memory, with whether it passed the pressure mark or cut the flood short.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: flood_probe PORT [SECONDS [CONNS]]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  int conns = argc > 3 ? std::atoi(argv[3]) : 1000;
  raise_descriptor_limit();
  std::signal(SIGPIPE, SIG_IGN);

  // The prober's connection is open, and answered once, before the flood begins.
  Prober prober(port);
  if (!prober.probe()) {
    std::fprintf(stderr, "flood_probe: no answer from port %d\n", port);
    return 1;
  }

  const std::string run = request_run();
  const sockaddr_in addr = address(port);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  std::vector<Flooder> flooders(static_cast<std::size_t>(conns));
  for (Flooder& f : flooders) {
    f.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (f.fd < 0) die("socket");
    int rcvbuf = kFloodRcvbuf;
    ::setsockopt(f.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int sndbuf = kFloodSndbuf;
    ::setsockopt(f.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (::connect(f.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
      die("connect");
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLET;
    ev.data.ptr = &f;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, f.fd, &ev);
  }

  int connected = 0, settled = 0, closed = 0;  // settled: connected or refused
  std::atomic<bool> stop{false};
  std::vector<Clock::duration> waits;
  int timed_out = 0;
  std::thread probe_thread;
  auto begin = Clock::now();
  std::optional<Clock::time_point> measuring;
  auto start_measuring = [&] {
    measuring = Clock::now();
    probe_thread = std::thread([&] {
      auto next = Clock::now();
      while (!stop.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_until(next);
        next = std::max(next + kProbeEvery, Clock::now());
        if (auto w = prober.probe()) {
          waits.push_back(*w);
        } else {
          waits.push_back(kProbeTimeout);
          ++timed_out;
        }
        next = std::max(next, Clock::now());
      }
    });
  };

  const TcpLimits limits = tcp_limits();
  const long page_kb = ::sysconf(_SC_PAGESIZE) / 1024;
  long peak = 0;
  bool cut_short = false;
  epoll_event events[512];
  for (;;) {
    auto now = Clock::now();
    peak = std::max(peak, tcp_pages());
    if (limits.hard > 0 && peak >= limits.hard) {
      cut_short = true;
      break;
    }
    if (!measuring && (settled == conns || now - begin > kConnectDeadline)) start_measuring();
    if (measuring && now - *measuring >= std::chrono::duration<double>(seconds)) break;
    int n = ::epoll_wait(ep, events, 512, 20);
    for (int i = 0; i < n; ++i) {
      Flooder& f = *static_cast<Flooder*>(events[i].data.ptr);
      if (f.fd < 0) continue;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, f.fd, nullptr);
        ::close(f.fd);
        f.fd = -1;
        ++closed;
        if (!f.connected) ++settled;
        continue;
      }
      if (!f.connected) f.connected = true, ++connected, ++settled;
      for (;;) {
        ssize_t w = ::send(f.fd, run.data() + f.offset, run.size() - f.offset, MSG_NOSIGNAL);
        if (w < 0) break;  // full (EAGAIN) or failed; either way an event comes
        f.offset = (f.offset + static_cast<std::size_t>(w)) % kRequest.size();
      }
    }
  }
  stop = true;
  if (probe_thread.joinable()) probe_thread.join();

  std::sort(waits.begin(), waits.end());
  auto at = [&](double q) {
    if (waits.empty()) return 0.0;
    auto k = static_cast<std::size_t>(std::llround(q * static_cast<double>(waits.size() - 1)));
    return ms(waits[k]);
  };
  std::printf("p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d of %zu probes timed out", at(0.5), at(0.99), at(1.0),
              timed_out, waits.size());
  if (connected < conns) std::printf("; %d of %d flood connections connected", connected, conns);
  if (closed) std::printf("; the server closed %d flood connections", closed);
  std::printf("; TCP memory peak %ld MB", peak * page_kb / 1024);
  if (cut_short)
    std::printf(", the kernel's hard limit: flood cut short after %.1f s",
                measuring ? std::chrono::duration<double>(Clock::now() - *measuring).count() : 0.0);
  else if (limits.pressure > 0 && peak >= limits.pressure)
    std::printf(", past the kernel's pressure mark (%ld MB)", limits.pressure * page_kb / 1024);
  std::printf("\n");
  for (Flooder& f : flooders)
    if (f.fd >= 0) ::close(f.fd);
  ::close(ep);
}
