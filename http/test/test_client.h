#pragma once
// A small blocking HTTP client over a POSIX socket, for the server's tests: sends raw bytes and reads
// answers one at a time, with a time limit on every wait so a broken server fails a test instead of
// hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http::testing {

struct Response {
  std::string status_line;
  int code = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  bool chunked = false;

  // First value of a header (exact name match), or nullopt.
  std::optional<std::string> get(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& h : headers) n += h.first == name;
    return n;
  }
};

class Client {
 public:
  // Connects to 127.0.0.1:port.
  explicit Client(unsigned short port, int timeout_ms = 5000) : Client(Deferred{}, timeout_ms) { connect(port); }
  // Makes the socket only; connect() later.
  struct Deferred {};
  explicit Client(Deferred, int timeout_ms = 5000) : timeout_ms_(timeout_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  bool connect(unsigned short port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    return connected_;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Reads one answer. head: the request was HEAD (no body follows).
  std::optional<Response> read_response(bool head = false) {
    Response r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string block = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    std::size_t eol = block.find("\r\n");
    r.status_line = block.substr(0, eol);
    if (r.status_line.size() >= 12) r.code = std::atoi(r.status_line.c_str() + 9);
    std::size_t pos = eol + 2;
    while (pos < block.size()) {
      std::size_t e = block.find("\r\n", pos);
      std::string line = block.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    if (head || (r.code >= 100 && r.code < 200) || r.code == 204 || r.code == 304) return r;
    if (r.get("Transfer-Encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        std::size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        std::size_t size = std::strtoull(buf_.c_str(), nullptr, 16);
        buf_.erase(0, le + 2);
        if (!need(size + 2)) return std::nullopt;
        r.body.append(buf_, 0, size);
        buf_.erase(0, size + 2);
        if (size == 0) break;
      }
      return r;
    }
    if (auto cl = r.get("Content-Length")) {
      std::size_t n = std::strtoull(cl->c_str(), nullptr, 10);
      if (!need(n)) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    while (fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // Everything until the peer closes (or the time limit).
  std::string read_all() {
    while (fill()) {
    }
    return std::exchange(buf_, {});
  }

  // True when the server closed the connection (EOF or reset) with no further bytes.
  bool closed_by_peer() {
    if (!buf_.empty()) return false;
    return !fill() && buf_.empty() && last_eof_;
  }

  // Bytes received and not yet consumed by read_response.
  const std::string& pending() const { return buf_; }

 private:
  bool need(std::size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    return true;
  }

  // Reads what is available; false on EOF, error or time-out.
  bool fill() {
    last_eof_ = false;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, timeout_ms_);
    if (rc <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      last_eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool last_eof_ = false;
  int timeout_ms_;
  std::string buf_;
};

}  // namespace http::testing
