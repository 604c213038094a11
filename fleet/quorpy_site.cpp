// quorpy-site: the visit count of the whole site, which is the sum of the counts of the instances
// behind HAProxy, and its reset.

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "fleet/fleet.h"

namespace {

constexpr const char* kUsage =
    "usage: quorpy-site [-s SOCKET] [-b BACKEND] [-m PORT] [-t SECONDS] read|reset\n"
    "  read    print each instance's visit count and their total\n"
    "  reset   set each instance's visit count to 0\n"
    "  -s, --socket PATH     HAProxy's runtime API (default /run/haproxy/admin.sock)\n"
    "  -b, --backend NAME    the backend whose servers are the instances (default quorpy)\n"
    "  -m, --metrics-port PORT  the instances' metrics listener (default each server's check port)\n"
    "  -t, --timeout SECONDS for each exchange (default 5)\n";

struct Options {
  std::string socket = "/run/haproxy/admin.sock";
  std::string backend = "quorpy";
  std::uint16_t metrics_port = 0;  // 0: each server's check port
  std::chrono::milliseconds timeout{5000};
  std::string command;
};

int usage_error(const std::string& what) {
  std::fprintf(stderr, "quorpy-site: %s\n%s", what.c_str(), kUsage);
  return 2;
}

// Parses the command line into `o`; returns -1 to go on, or the exit status to end with.
int parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::optional<std::string_view> value;
    std::string_view name = arg;
    if (arg.starts_with("--") && arg.find('=') != std::string_view::npos) {
      name = arg.substr(0, arg.find('='));
      value = arg.substr(arg.find('=') + 1);
    }
    const bool takes_value = name == "-s" || name == "--socket" || name == "-b" || name == "--backend" ||
                             name == "-m" || name == "--metrics-port" || name == "-t" || name == "--timeout";
    if (!takes_value) {
      if (arg.starts_with("-")) return usage_error("unknown option " + std::string(arg));
      if (!o.command.empty()) return usage_error("one command only");
      if (arg != "read" && arg != "reset") return usage_error("unknown command " + std::string(arg));
      o.command = arg;
      continue;
    }
    if (!value) {
      if (i + 1 == argc) return usage_error(std::string(name) + " needs a value");
      value = argv[++i];
    }
    if (name == "-s" || name == "--socket") {
      o.socket = *value;
    } else if (name == "-b" || name == "--backend") {
      o.backend = *value;
    } else if (name == "-m" || name == "--metrics-port") {
      std::uint16_t port = 0;
      const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), port);
      if (ec != std::errc() || end != value->data() + value->size() || port == 0) {
        return usage_error("--metrics-port: a port from 1 to 65535");
      }
      o.metrics_port = port;
    } else {
      const std::string text(*value);
      char* end = nullptr;
      const double seconds = std::strtod(text.c_str(), &end);
      // (a time-out of 0 would be none at all for the socket options and libcurl)
      if (text.empty() || *end != '\0' || !(seconds >= 0.001 && seconds <= 3600)) {
        return usage_error("--timeout: a number of seconds from 0.001 to 3600");
      }
      o.timeout = std::chrono::milliseconds(std::llround(seconds * 1000));
    }
  }
  if (o.command.empty()) return usage_error("no command (read or reset)");
  if (!fleet::safe_argument(o.backend)) return usage_error("--backend: not a backend name");
  return -1;
}

// The gauge of the metrics page that holds the count the admin page shows.
constexpr std::string_view kVisits = "quorpy_visits_since_reset";

fleet::Result<std::int64_t> read_one(const fleet::Server& s, std::uint16_t metrics_port,
                                     std::chrono::milliseconds timeout) {
  const std::uint16_t port = metrics_port != 0 ? metrics_port : s.check_port;
  if (port == 0) return fleet::Error{"no metrics port: HAProxy checks no port of its own (give --metrics-port)"};
  const auto answer = fleet::exchange_http(fleet::Method::kGet, s.check_addr, port, "/metrics", timeout);
  if (!answer) return fleet::Error{answer.error()};
  if (answer->status != 200) return fleet::Error{"status " + std::to_string(answer->status)};
  return fleet::parse_sample(answer->body, kVisits);
}

fleet::Result<std::monostate> reset_one(const fleet::Server& s, std::chrono::milliseconds timeout) {
  const auto answer = fleet::exchange_http(fleet::Method::kPost, s.addr, s.port, "/admin/reset", timeout);
  if (!answer) return fleet::Error{answer.error()};
  if (answer->status != 200 || answer->body != "OK") {
    return fleet::Error{"status " + std::to_string(answer->status) + ", answer \"" + answer->body.substr(0, 40) + "\""};
  }
  return std::monostate{};
}

}  // namespace

// The instances are the servers of one backend as HAProxy's runtime API lists them; each is asked
// on its own addresses, one after the other.
//
//   quorpy-site [-s SOCKET] [-b BACKEND] [-m PORT] [-t SECONDS] read|reset
//
// Exit status: 0 when every instance answered as it should, 1 when one or more did not, 2 when the
// command line is wrong or the servers could not be listed.
int main(int argc, char** argv) {
  Options o;
  if (const int status = parse_options(argc, argv, o); status >= 0) return status;

  const auto dump = fleet::exchange_unix(o.socket, "show servers state " + o.backend + "\n", o.timeout);
  const auto listed = dump ? fleet::parse_servers_state(*dump, o.backend) : fleet::Error{dump.error()};
  if (!listed) {
    std::fprintf(stderr, "quorpy-site: %s: %s\n", o.socket.c_str(), listed.error().c_str());
    return 2;
  }

  std::size_t failed = 0;
  std::int64_t total = 0;
  for (const fleet::Server& s : *listed) {
    const std::string where = s.name + " " + fleet::host_port(s.addr, s.port);
    std::string result;
    if (o.command == "read") {
      const auto visits = read_one(s, o.metrics_port, o.timeout);
      if (visits) total += *visits;
      result = visits ? std::to_string(*visits) : "failed: " + visits.error();
    } else {
      const auto done = reset_one(s, o.timeout);
      result = done ? "OK" : "failed: " + done.error();
    }
    if (result.starts_with("failed: ")) ++failed;
    std::printf("%s %s\n", where.c_str(), result.c_str());
    std::fflush(stdout);
  }
  const std::size_t n = listed->size();
  if (o.command == "read") {
    if (failed == 0) {
      std::printf("total %lld\n", static_cast<long long>(total));
    } else {
      std::printf("total %lld, %zu of %zu instances not read\n", static_cast<long long>(total), failed, n);
    }
  } else {
    std::printf("reset %zu of %zu instances\n", n - failed, n);
  }
  return failed == 0 ? 0 : 1;
}
