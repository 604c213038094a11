#include "base/host_port.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using P = base::HostPortProblem;

TEST(HostPort, Split) {
  const struct {
    std::string_view text;
    P problem;
    std::string_view host;  // what is found, when the port is one
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:9464", P::none, "127.0.0.1", 9464},
      {":8080", P::none, "", 8080},
      {"localhost:80", P::none, "localhost", 80},
      {"[::1]:80", P::none, "::1", 80},
      {"[fe80::1%eth0]:8080", P::none, "fe80::1%eth0", 8080},
      {"[]:80", P::none, "", 80},
      {"host:0", P::none, "host", 0},
      {"host:65535", P::none, "host", 65535},
      {"host:00080", P::none, "host", 80},
      {"host:65536", P::port_too_large, "", 0},
      {"host:99999", P::port_too_large, "", 0},
      {"host:123456", P::port_not_number, "", 0},
      {"host", P::no_port, "", 0},
      {"", P::no_port, "", 0},
      {"[::1]", P::port_not_number, "", 0},
      {"host:", P::port_not_number, "", 0},
      {"host:8o", P::port_not_number, "", 0},
      {"host:-1", P::port_not_number, "", 0},
      {"host:+80", P::port_not_number, "", 0},
      {"host: 80", P::port_not_number, "", 0},
      // Host problems come after the port's, with the split still given.
      {"::1:80", P::ipv6_needs_brackets, "::1", 80},
      {"[::1:80", P::ipv6_needs_brackets, "[::1", 80},
      {"::1:0", P::ipv6_needs_brackets, "::1", 0},
      {"a b:80", P::host_space_or_control, "a b", 80},
      {"[a\tb]:80", P::host_space_or_control, "a\tb", 80},
      {"::1:x", P::port_not_number, "", 0},
  };
  for (const auto& c : cases) {
    base::HostPort hp{"stale", 1};
    EXPECT_EQ(base::split_host_port(c.text, hp), c.problem) << c.text;
    EXPECT_EQ(hp.host, c.host) << c.text;
    EXPECT_EQ(hp.port, c.port) << c.text;
  }
}

}  // namespace
