#include "fleet/fleet.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "base/ascii.h"
#include "base/unique_fd.h"

namespace fleet {

namespace {

// An answer of the admin routes is a few hundred bytes; anything this long is not one.
constexpr std::size_t kMaxAnswer = 1 << 20;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const std::size_t at = s.find(sep);
    const std::string_view piece = s.substr(0, at);
    if (!piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

std::string_view first_line(std::string_view s) {
  s = s.substr(0, s.find('\n'));
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Sets the send and receive time-outs, which on Linux also bound connect().
bool set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// A time-out shows as EAGAIN on a read or write and as EINPROGRESS on a connect.
std::string io_error(const char* what) {
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) return std::string(what) + ": timed out";
  return errno_text(what);
}

std::optional<std::string> exchange(int fd, const sockaddr* addr, socklen_t len, std::string_view request,
                                    std::chrono::milliseconds timeout, std::string& error) {
  if (!set_timeouts(fd, timeout)) {
    error = errno_text("setsockopt");
    return std::nullopt;
  }
  if (::connect(fd, addr, len) != 0) {
    error = io_error("connect");
    return std::nullopt;
  }
  while (!request.empty()) {
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = io_error("send");
      return std::nullopt;
    }
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string got;
  char buf[16384];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = io_error("receive");
      return std::nullopt;
    }
    if (n == 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() > kMaxAnswer) {
      error = "answer longer than " + std::to_string(kMaxAnswer) + " bytes";
      return std::nullopt;
    }
  }
}

std::string request(std::string_view method, std::string_view path, const Server& server) {
  std::string r;
  r.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ");
  r.append(host_port(server.addr, server.port)).append("\r\n");
  if (method == "POST") r.append("Content-Length: 0\r\n");
  r.append("Connection: close\r\n\r\n");
  return r;
}

}  // namespace

Servers parse_servers_state(std::string_view dump, std::string_view backend) {
  Servers out;
  const std::vector<std::string_view> lines = split(dump, '\n');
  if (lines.empty()) {
    out.error = "empty answer from the runtime API";
    return out;
  }
  if (lines[0] != "1") {
    // Not a dump: HAProxy's own message ("Can't find backend.", "Permission denied"), or a format
    // this command does not know.
    out.error = number<int>(lines[0]) ? "show servers state: format " + std::string(lines[0]) + ", not 1"
                                      : "runtime API: " + std::string(first_line(lines[0]));
    return out;
  }
  std::vector<std::string_view> columns;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.front() == '#') {
      if (columns.empty()) columns = split(line.substr(1), ' ');
      continue;
    }
    const auto column = [&columns](std::string_view name) -> std::optional<std::size_t> {
      const auto it = std::find(columns.begin(), columns.end(), name);
      if (it == columns.end()) return std::nullopt;
      return static_cast<std::size_t>(it - columns.begin());
    };
    const auto be = column("be_name"), name = column("srv_name"), addr = column("srv_addr"), port = column("srv_port");
    if (!be || !name || !addr || !port) {
      out.error = "show servers state: no be_name, srv_name, srv_addr and srv_port columns";
      return out;
    }
    const std::vector<std::string_view> fields = split(line, ' ');
    if (fields.size() != columns.size()) {
      out.error = "show servers state: " + std::to_string(fields.size()) + " fields for " +
                  std::to_string(columns.size()) + " columns: " + std::string(line);
      return out;
    }
    if (fields[*be] != backend) continue;
    Server s{std::string(fields[*name]), std::string(fields[*addr]), 0};
    const auto p = number<std::uint16_t>(fields[*port]);
    if (!p || *p == 0) {
      out.error = "server " + s.name + " has no port of its own (" + std::string(fields[*port]) + ")";
      return out;
    }
    s.port = *p;
    out.servers.push_back(std::move(s));
  }
  if (out.servers.empty()) out.error = "backend " + std::string(backend) + " has no servers";
  return out;
}

bool safe_argument(std::string_view name) {
  return !name.empty() && name.find_first_of(" \t\r\n;\\'\"#") == std::string_view::npos;
}

std::optional<Answer> parse_answer(std::string_view raw, std::string& error) {
  if (raw.empty()) {
    error = "closed without an answer";
    return std::nullopt;
  }
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    error = "answer without a complete head";
    return std::nullopt;
  }
  const std::vector<std::string_view> head = split(raw.substr(0, end), '\n');
  const std::string_view status_line = first_line(head[0]);
  std::optional<int> status;
  if (status_line.starts_with("HTTP/1.") && status_line.size() >= 12 && status_line[8] == ' ' &&
      (status_line.size() == 12 || status_line[12] == ' ')) {
    status = number<int>(status_line.substr(9, 3));
  }
  if (!status) {
    error = "not an HTTP/1.1 status line: " + std::string(status_line.substr(0, 80));
    return std::nullopt;
  }
  std::optional<std::size_t> length;
  for (std::size_t i = 1; i < head.size(); ++i) {
    const std::string_view line = first_line(head[i]);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      error = "header line without a colon: " + std::string(line.substr(0, 80));
      return std::nullopt;
    }
    const std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    if (base::ascii::iequals(name, "transfer-encoding")) {
      error = "chunked answer";
      return std::nullopt;
    }
    if (base::ascii::iequals(name, "content-length")) {
      length = number<std::size_t>(value);
      if (!length) {
        error = "bad Content-Length: " + std::string(value.substr(0, 40));
        return std::nullopt;
      }
    }
  }
  std::string_view body = raw.substr(end + 4);
  if (length) {
    if (body.size() < *length) {
      error = "answer cut short: " + std::to_string(body.size()) + " of " + std::to_string(*length) + " bytes";
      return std::nullopt;
    }
    body = body.substr(0, *length);
  }
  return Answer{*status, std::string(body)};
}

std::optional<std::int32_t> parse_visits(std::string_view page) {
  constexpr std::string_view kBefore = "<p>Quorpy has been visited ", kAfter = " times!</p>";
  const std::size_t at = page.find(kBefore);
  if (at == std::string_view::npos) return std::nullopt;
  page.remove_prefix(at + kBefore.size());
  const std::size_t end = page.find(kAfter);
  if (end == std::string_view::npos) return std::nullopt;
  return number<std::int32_t>(page.substr(0, end));
}

std::string host_port(std::string_view addr, std::uint16_t port) {
  std::string out;
  if (addr.find(':') != std::string_view::npos) {
    out.append("[").append(addr).append("]");
  } else {
    out.append(addr);
  }
  return out.append(":").append(std::to_string(port));
}

std::optional<std::string> exchange_tcp(const Server& server, std::string_view request,
                                        std::chrono::milliseconds timeout, std::string& error) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(server.addr.c_str(), std::to_string(server.port).c_str(), &hints, &found);
  if (rc != 0) {
    error = "address " + server.addr + ": " + ::gai_strerror(rc);
    return std::nullopt;
  }
  base::UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::optional<std::string> out;
  if (!fd) {
    error = errno_text("socket");
  } else {
    out = exchange(fd.get(), found->ai_addr, found->ai_addrlen, request, timeout, error);
  }
  ::freeaddrinfo(found);
  return out;
}

std::optional<std::string> exchange_unix(const std::string& path, std::string_view request,
                                         std::chrono::milliseconds timeout, std::string& error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    error = "socket path empty or too long";
    return std::nullopt;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = errno_text("socket");
    return std::nullopt;
  }
  return exchange(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr, request, timeout, error);
}

std::string metrics_request(const Server& server) { return request("GET", "/admin/metrics", server); }
std::string reset_request(const Server& server) { return request("POST", "/admin/reset", server); }

}  // namespace fleet
