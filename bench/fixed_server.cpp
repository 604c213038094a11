// The ceiling for the benchmark: an HTTP/1.1 server that parses nothing and answers every request
// with the same bytes (the health check's answer, or a body of BODY_BYTES).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kHealth =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "Content-Length: 2\r\n\r\nOK";

// The bytes of every answer, set before the threads start.
std::string answer{kHealth};

struct Conn {
  int fd;
  int tail = 0;  // how much of "\r\n\r\n" the bytes so far end with
};

// Counts the ends of request heads in the bytes, carrying a partial end over to the next read.
int count_heads(Conn& c, const char* p, std::size_t n) {
  static constexpr char kEnd[] = "\r\n\r\n";
  int heads = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == kEnd[c.tail]) {
      if (++c.tail == 4) ++heads, c.tail = 0;
    } else {
      c.tail = p[i] == '\r' ? 1 : 0;
    }
  }
  return heads;
}

int listener(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

void loop(int port) {
  int lfd = listener(port);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::vector<char> out;
  char buf[16384];
  epoll_event events[256];
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        for (;;) {
          int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
          cev.data.ptr = new Conn{fd};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      Conn* c = static_cast<Conn*>(events[i].data.ptr);
      bool closed = false;
      for (;;) {
        ssize_t r = ::recv(c->fd, buf, sizeof buf, 0);
        if (r <= 0) {
          closed = r == 0 || (errno != EAGAIN && errno != EINTR);
          break;
        }
        int heads = count_heads(*c, buf, static_cast<std::size_t>(r));
        out.clear();
        for (int k = 0; k < heads; ++k) out.insert(out.end(), answer.begin(), answer.end());
        if (!out.empty() && ::send(c->fd, out.data(), out.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
          closed = true;
          break;
        }
        // A short read drained the socket; the next bytes come with an event of their own.
        if (static_cast<std::size_t>(r) < sizeof buf && !(events[i].events & EPOLLRDHUP)) break;
      }
      if (closed) {
        ::close(c->fd);
        delete c;
      }
    }
  }
}

}  // namespace

// One edge-triggered epoll loop per thread, each with a listener of its own on the shared port, one
// receive and one send per read. What it reaches on some cores is about what the machine's network
// stack allows; no server that does real work can pass it.
//   fixed_server PORT THREADS [BODY_BYTES]
int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: fixed_server PORT THREADS [BODY_BYTES]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int threads = std::max(1, std::atoi(argv[2]));
  if (argc == 4) {
    auto bytes = static_cast<std::size_t>(std::max(0, std::atoi(argv[3])));
    answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
        "Content-Length: " +
        std::to_string(bytes) + "\r\n\r\n" + std::string(bytes, 'x');
  }
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back(loop, port);
  loop(port);
}
