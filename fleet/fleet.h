#pragma once
// fleet/: what the operator's command quorpy-site needs to read and reset every instance behind
// HAProxy: the backend's servers from the runtime API's "show servers state" dump, one HTTP/1.1
// exchange with an instance (libcurl), and the visit count read from its metrics page.

#include <cassert>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fleet {

// Why a function has no value: a text for the operator.
struct Error {
  std::string text;
};

// Every function here that can fail returns its value or an Error, never throws, and sets nothing
// else. The value is there exactly when the result converts to true.
template <typename T>
class Result {
 public:
  // Implicit both, so that a function returns its value or Error{...} as it is.
  Result(T value) : value_(std::move(value)) {}
  Result(Error e) : error_(std::move(e.text)) { assert(!error_.empty()); }

  explicit operator bool() const { return value_.has_value(); }
  const T& operator*() const& {
    assert(value_);
    return *value_;
  }
  T&& operator*() && {
    assert(value_);
    return std::move(*value_);
  }
  const T* operator->() const {
    assert(value_);
    return &*value_;
  }
  // Empty while there is a value.
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

// One server line of a backend: its name in HAProxy, the address the proxy sends requests to, and
// the port of its health checks, which is the instance's metrics listener.
struct Server {
  std::string name;
  std::string addr;  // a numeric IPv4 or IPv6 address, as HAProxy prints it
  std::uint16_t port = 0;
  std::string check_addr;        // where HAProxy checks it: addr unless the server sets its own
  std::uint16_t check_port = 0;  // 0: the checks have no port of their own
  bool operator==(const Server&) const = default;
};

// The servers of `backend` in the output of "show servers state <backend>" (format version 1: a
// version line, a "# " line naming the columns, one line per server). Columns are found by name;
// srv_check_port and srv_check_addr may be missing (no check port, checks on srv_addr). A backend
// with no server, a dump of another format, a server without a port (HAProxy then uses the
// client's destination port, which this command cannot know) and HAProxy's own answer for an
// unknown backend are errors.
Result<std::vector<Server>> parse_servers_state(std::string_view dump, std::string_view backend);

// Whether `name` can be sent as one argument of a runtime API command: the API splits a command at
// spaces and takes ";" and line ends as the end of it, so a name holding one of those would run
// something else.
bool safe_argument(std::string_view name);

// The value of the one sample of `metric` in a page of the Prometheus text format: a line
// "<metric>[{labels}] <value>[ <timestamp>]", where the value is a whole number (written as an
// integer or as a float with no fraction). Comment lines (# HELP, # TYPE) are skipped. No sample,
// two samples, and a value that is no whole number in the range of std::int64_t are errors.
Result<std::int64_t> parse_sample(std::string_view page, std::string_view metric);

// "addr:port", with an IPv6 address in brackets.
std::string host_port(std::string_view addr, std::uint16_t port);

struct Answer {
  int status = 0;
  std::string body;
};

enum class Method { kGet, kPost };

// One HTTP/1.1 request to addr:port on a connection of its own, read to its end: the request line,
// "Host: <addr:port>", for a POST "Content-Length: 0" (no body), and "Connection: close"; no other
// header, no proxy, no redirect followed. The whole exchange, connecting included, must end within
// `timeout`; an answer longer than 1 MiB is an error.
Result<Answer> exchange_http(Method method, std::string_view addr, std::uint16_t port, std::string_view path,
                             std::chrono::milliseconds timeout);

// Sends `request` to the Unix socket at `path` and returns everything read until the peer closes.
// Connecting, sending and each read must finish within `timeout`.
Result<std::string> exchange_unix(const std::string& path, std::string_view request, std::chrono::milliseconds timeout);

}  // namespace fleet
