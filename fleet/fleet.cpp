#include "fleet/fleet.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>

#include "base/ascii.h"
#include "base/unique_fd.h"

namespace fleet {

namespace {

// An answer of the admin routes is a few hundred bytes and a metrics page a few dozen KiB; anything
// this long is neither.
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

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string too_long() { return "answer longer than " + std::to_string(kMaxAnswer) + " bytes"; }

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

Result<std::string> exchange(int fd, const sockaddr* addr, socklen_t len, std::string_view request,
                             std::chrono::milliseconds timeout) {
  if (!set_timeouts(fd, timeout)) return Error{errno_text("setsockopt")};
  if (::connect(fd, addr, len) != 0) return Error{io_error("connect")};
  while (!request.empty()) {
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{io_error("send")};
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string got;
  char buf[16384];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{io_error("receive")};
    if (n == 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() > kMaxAnswer) return Error{too_long()};
  }
}

// The value of a sample: an integer, or a float that is a whole number (Prometheus writes floats
// such as 1.5e+06 as well).
std::optional<std::int64_t> whole_number(std::string_view s) {
  if (const auto v = number<std::int64_t>(s)) return v;
  const auto d = number<double>(s);
  // 2^63 is the first double past the range; -2^63 is in it.
  if (!d || !std::isfinite(*d) || std::trunc(*d) != *d || *d < -0x1p63 || *d >= 0x1p63) return std::nullopt;
  return static_cast<std::int64_t>(*d);
}

// The rest of a sample line after its labels "{...}", whose values are quoted with backslash
// escapes (so may hold "}"), or nothing when they do not end.
std::optional<std::string_view> after_labels(std::string_view s) {
  assert(!s.empty() && s.front() == '{');
  bool quoted = false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == '}') {
      return s.substr(i + 1);
    }
  }
  return std::nullopt;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Body {
  std::string data;
  bool too_long = false;
  bool head_ended = false;  // the empty line after the last header came
  std::string bad_length;   // a Content-Length that is no number
};

// Each header line of the answer as libcurl reads it, with its line end; the empty line ends the
// head. libcurl takes a head that the close cuts short, and the digits that begin a Content-Length,
// as an answer; this command does not.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* to) {
  Body& body = *static_cast<Body*>(to);
  const std::string_view line(data, size * n);
  constexpr std::string_view kLength = "content-length:";
  if (line == "\r\n" || line == "\n") {
    body.head_ended = true;
  } else if (line.size() > kLength.size() && base::ascii::iequals(line.substr(0, kLength.size()), kLength)) {
    std::string_view value = line.substr(kLength.size());
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    value = value.substr(0, value.find_last_not_of(" \t\r\n") + 1);
    if (!number<std::uint64_t>(value)) body.bad_length = value.substr(0, 40);
  }
  return size * n;
}

std::size_t append_body(char* data, std::size_t size, std::size_t n, void* to) {
  Body& body = *static_cast<Body*>(to);
  const std::size_t len = size * n;
  if (len > kMaxAnswer - body.data.size()) {
    body.too_long = true;
    return 0;  // libcurl then ends the transfer with CURLE_WRITE_ERROR
  }
  body.data.append(data, len);
  return len;
}

}  // namespace

Result<std::vector<Server>> parse_servers_state(std::string_view dump, std::string_view backend) {
  const std::vector<std::string_view> lines = split(dump, '\n');
  if (lines.empty()) return Error{"empty answer from the runtime API"};
  if (lines[0] != "1") {
    // Not a dump: HAProxy's own message ("Can't find backend.", "Permission denied"), or a format
    // this command does not know.
    return Error{number<int>(lines[0]) ? "show servers state: format " + std::string(lines[0]) + ", not 1"
                                       : "runtime API: " + std::string(first_line(lines[0]))};
  }
  std::vector<Server> out;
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
      return Error{"show servers state: no be_name, srv_name, srv_addr and srv_port columns"};
    }
    const std::vector<std::string_view> fields = split(line, ' ');
    if (fields.size() != columns.size()) {
      return Error{"show servers state: " + std::to_string(fields.size()) + " fields for " +
                   std::to_string(columns.size()) + " columns: " + std::string(line)};
    }
    if (fields[*be] != backend) continue;
    Server s{std::string(fields[*name]), std::string(fields[*addr]), 0, std::string(fields[*addr]), 0};
    const auto p = number<std::uint16_t>(fields[*port]);
    if (!p || *p == 0)
      return Error{"server " + s.name + " has no port of its own (" + std::string(fields[*port]) + ")"};
    s.port = *p;
    // "-" when the checks go to srv_addr, 0 when they have no port of their own
    if (const auto at = column("srv_check_addr"); at && fields[*at] != "-") s.check_addr = fields[*at];
    if (const auto at = column("srv_check_port")) {
      const auto cp = number<std::uint16_t>(fields[*at]);
      if (!cp) return Error{"server " + s.name + ": check port " + std::string(fields[*at])};
      s.check_port = *cp;
    }
    out.push_back(std::move(s));
  }
  if (out.empty()) return Error{"backend " + std::string(backend) + " has no servers"};
  return out;
}

bool safe_argument(std::string_view name) {
  return !name.empty() && name.find_first_of(" \t\r\n;\\'\"#") == std::string_view::npos;
}

Result<std::int64_t> parse_sample(std::string_view page, std::string_view metric) {
  assert(!metric.empty());
  std::optional<std::int64_t> found;
  for (std::string_view line : split(page, '\n')) {
    if (line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('#') || !line.starts_with(metric)) continue;
    std::string_view rest = line.substr(metric.size());
    if (rest.starts_with('{')) {
      const auto after = after_labels(rest);
      if (!after) return Error{"sample of " + std::string(metric) + " with labels that do not end"};
      rest = *after;
    } else if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') {
      continue;  // another metric whose name begins with this one's
    }
    std::vector<std::string_view> fields;
    for (std::string_view f : split(rest, ' ')) {
      for (std::string_view g : split(f, '\t')) fields.push_back(g);
    }
    if (fields.empty() || fields.size() > 2 || (fields.size() == 2 && !number<std::int64_t>(fields[1]))) {
      return Error{"sample of " + std::string(metric) +
                   " not \"value [timestamp]\": " + std::string(line.substr(0, 120))};
    }
    const auto v = whole_number(fields[0]);
    if (!v) return Error{std::string(metric) + " is no whole number: " + std::string(fields[0].substr(0, 40))};
    if (found) return Error{"more than one sample of " + std::string(metric)};
    found = v;
  }
  if (!found) return Error{"no sample of " + std::string(metric)};
  return *found;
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

Result<Answer> exchange_http(Method method, std::string_view addr, std::uint16_t port, std::string_view path,
                             std::chrono::milliseconds timeout) {
  assert(path.starts_with('/') && timeout.count() > 0);
  const std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Error{"libcurl: no handle"};
  const std::string authority = host_port(addr, port);
  const std::string url = "http://" + authority + std::string(path);
  const std::string host = "Host: " + authority;
  // libcurl writes its own Host (without the port when it is 80), Accept and, for a POST,
  // Content-Type; a header given with no value removes libcurl's, and the ones given are sent in
  // this order after the request line.
  std::unique_ptr<curl_slist, CurlFree> headers;
  for (const char* h : {host.c_str(), "Accept:", method == Method::kPost ? "Content-Length: 0" : nullptr,
                        method == Method::kPost ? "Content-Type:" : nullptr, "Connection: close"}) {
    if (h == nullptr) continue;
    curl_slist* more = curl_slist_append(headers.get(), h);
    if (more == nullptr) return Error{"libcurl: out of memory"};
    static_cast<void>(headers.release());  // the head of the list, which is `more` from then on
    headers.reset(more);
  }
  Body body;
  char message[CURL_ERROR_SIZE] = {};
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl.get(), option, value);
  };
  set(CURLOPT_ERRORBUFFER, message);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http");
  set(CURLOPT_PROXY, "");  // never the one that http_proxy or all_proxy in the environment names
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_WRITEFUNCTION, &append_body);
  set(CURLOPT_WRITEDATA, &body);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &body);
  if (method == Method::kPost) {
    set(CURLOPT_POSTFIELDS, "");
    set(CURLOPT_POSTFIELDSIZE, 0L);
  }
  if (rc != CURLE_OK) return Error{std::string("libcurl: ") + curl_easy_strerror(rc)};

  rc = curl_easy_perform(curl.get());
  long os_errno = 0, sent = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(curl.get(), CURLINFO_REQUEST_SIZE, &sent);
  const auto with_errno = [&](const char* what) {
    return Error{std::string(what) + ": " +
                 (os_errno != 0 ? std::strerror(static_cast<int>(os_errno)) : std::string(message))};
  };
  switch (rc) {
    case CURLE_OK: {
      if (!body.head_ended) return Error{"answer without a complete head"};
      if (!body.bad_length.empty()) return Error{"bad Content-Length: " + body.bad_length};
      long status = 0;
      curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
      return Answer{static_cast<int>(status), std::move(body.data)};
    }
    case CURLE_COULDNT_CONNECT: return with_errno("connect");
    case CURLE_OPERATION_TIMEDOUT:
      // The request is a few dozen bytes: once it is counted as sent, the wait was for the answer.
      return Error{sent > 0 ? "receive: timed out" : "connect: timed out"};
    case CURLE_SEND_ERROR: return with_errno("send");
    case CURLE_RECV_ERROR: return with_errno("receive");
    case CURLE_GOT_NOTHING: return Error{"closed without an answer"};
    case CURLE_WRITE_ERROR:
      if (body.too_long) return Error{too_long()};
      break;
    default: break;
  }
  return Error{message[0] != '\0' ? std::string(message) : std::string(curl_easy_strerror(rc))};
}

Result<std::string> exchange_unix(const std::string& path, std::string_view request,
                                  std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Error{"socket path empty or too long"};
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error{errno_text("socket")};
  return exchange(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr, request, timeout);
}

}  // namespace fleet
