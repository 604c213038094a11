#pragma once
// "host:port", as a listen address is written: split, and checked as far as the text goes.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/ascii.h"

namespace base {

struct HostPort {
  std::string_view host;   // without brackets; empty: every interface
  std::uint16_t port = 0;  // 0 as well: the kernel picks one where bind allows it
};

// The first thing wrong with a "host:port" text, in the order they are looked for; the port
// problems come before the host ones.
enum class HostPortProblem : std::uint8_t {
  none,
  no_port,               // no ':'
  port_not_number,       // empty, more than five characters, or not all digits
  port_too_large,        // above 65535
  ipv6_needs_brackets,   // a ':' in a host without brackets
  host_space_or_control  // a byte of the host at or below ' '
};

// Splits text at its last ':' into out; a host in brackets ("[::1]:80") is taken without them.
// out holds the host and port found even when a host problem is reported, so that a caller that
// takes any host (a name to look up, an unbracketed IPv6 address) can go on.
inline HostPortProblem split_host_port(std::string_view text, HostPort& out) {
  out = {};
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return HostPortProblem::no_port;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ascii::is_digit))
    return HostPortProblem::port_not_number;
  unsigned n = 0;
  for (char c : port) n = n * 10 + static_cast<unsigned>(c - '0');
  if (n > 65535) return HostPortProblem::port_too_large;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  out.host = host;
  out.port = static_cast<std::uint16_t>(n);
  if (!bracketed && host.find(':') != std::string_view::npos) return HostPortProblem::ipv6_needs_brackets;
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; }))
    return HostPortProblem::host_space_or_control;
  return HostPortProblem::none;
}

}  // namespace base
