// quorpy-site: the visit count of the whole site, which is the sum of the counts of the instances
// behind HAProxy, and its reset. The instances are the servers of one backend as HAProxy's runtime
// API lists them; each is asked on its own address, one after the other.
//
//   quorpy-site [-s SOCKET] [-b BACKEND] [-t SECONDS] read|reset
//
// Exit status: 0 when every instance answered as it should, 1 when one or more did not, 2 when the
// command line is wrong or the servers could not be listed.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/fleet.h"

namespace {

constexpr const char* kUsage =
    "usage: quorpy-site [-s SOCKET] [-b BACKEND] [-t SECONDS] read|reset\n"
    "  read    print each instance's visit count and their total\n"
    "  reset   set each instance's visit count to 0\n"
    "  -s, --socket PATH     HAProxy's runtime API (default /run/haproxy/admin.sock)\n"
    "  -b, --backend NAME    the backend whose servers are the instances (default quorpy)\n"
    "  -t, --timeout SECONDS for each connection, send and read (default 5)\n";

struct Options {
  std::string socket = "/run/haproxy/admin.sock";
  std::string backend = "quorpy";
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
                             name == "-t" || name == "--timeout";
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
    } else {
      const std::string text(*value);
      char* end = nullptr;
      const double seconds = std::strtod(text.c_str(), &end);
      // (a time-out of 0 would be none at all for the socket options)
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

// The outcome of one instance: its count when read, its error otherwise.
struct Outcome {
  std::optional<std::int32_t> visits;
  std::string error;
};

Outcome read_one(const fleet::Server& s, std::chrono::milliseconds timeout) {
  Outcome out;
  const auto raw = fleet::exchange_tcp(s, fleet::metrics_request(s), timeout, out.error);
  if (!raw) return out;
  const auto answer = fleet::parse_answer(*raw, out.error);
  if (!answer) return out;
  if (answer->status != 200) {
    out.error = "status " + std::to_string(answer->status);
    return out;
  }
  out.visits = fleet::parse_visits(answer->body);
  if (!out.visits) out.error = "no visit count on the page";
  return out;
}

std::string reset_one(const fleet::Server& s, std::chrono::milliseconds timeout) {
  std::string error;
  const auto raw = fleet::exchange_tcp(s, fleet::reset_request(s), timeout, error);
  if (!raw) return error;
  const auto answer = fleet::parse_answer(*raw, error);
  if (!answer) return error;
  if (answer->status != 200 || answer->body != "OK") {
    return "status " + std::to_string(answer->status) + ", answer \"" + answer->body.substr(0, 40) + "\"";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const int status = parse_options(argc, argv, o); status >= 0) return status;

  std::string error;
  const auto dump = fleet::exchange_unix(o.socket, "show servers state " + o.backend + "\n", o.timeout, error);
  if (!dump) {
    std::fprintf(stderr, "quorpy-site: %s: %s\n", o.socket.c_str(), error.c_str());
    return 2;
  }
  const fleet::Servers listed = fleet::parse_servers_state(*dump, o.backend);
  if (!listed.error.empty()) {
    std::fprintf(stderr, "quorpy-site: %s: %s\n", o.socket.c_str(), listed.error.c_str());
    return 2;
  }

  std::size_t failed = 0;
  std::int64_t total = 0;
  for (const fleet::Server& s : listed.servers) {
    const std::string where = s.name + " " + fleet::host_port(s.addr, s.port);
    std::string result;
    if (o.command == "read") {
      const Outcome got = read_one(s, o.timeout);
      if (got.visits) {
        total += *got.visits;
        result = std::to_string(*got.visits);
      } else {
        result = "failed: " + got.error;
      }
    } else {
      const std::string err = reset_one(s, o.timeout);
      result = err.empty() ? "OK" : "failed: " + err;
    }
    if (result.starts_with("failed: ")) ++failed;
    std::printf("%s %s\n", where.c_str(), result.c_str());
    std::fflush(stdout);
  }
  const std::size_t n = listed.servers.size();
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
