#pragma once
// Who the client of a request is when it came through proxies the operator trusts: the addresses
// and networks of TRUSTED_PROXIES, and the right-most address of X-Forwarded-For that is not one of
// them. X-Forwarded-For from any other peer is only ever logged as sent.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"

namespace accesslog {

// An X-Forwarded-For entry: a literal alone ("192.0.2.7", "2001:db8::1"), or as entries also write
// it, "[2001:db8::1]", "[2001:db8::1]:443", "192.0.2.7:51234" (its port let go). Empty for
// anything else.
std::optional<base::Address> parse_forwarded(std::string_view text);

class TrustedProxies {
 public:
  // None: X-Forwarded-For is never used.
  TrustedProxies() = default;
  // A comma-separated list of addresses and networks ("10.0.0.0/8, 192.0.2.7, fd00::/8"), blanks
  // around items allowed; "" is none. Empty, with problem set, when an item is not one.
  static std::optional<TrustedProxies> parse(std::string_view text, std::string& problem);

  bool empty() const { return nets_.empty(); }
  // Whether a is in one of the networks, its port aside; an IPv4 peer of a dual-stack socket
  // (::ffff:a.b.c.d) is the IPv4 address it stands for.
  bool contains(const base::Address& a) const;

  // The client of a request from peer with these X-Forwarded-For field values, in the order they
  // came: peer itself unless it is trusted; then, walking the entries from the right, the first
  // that is not trusted (or the left-most, when all are). An entry that is no address ends the
  // walk at the hop before it. forwarded: the client came from the field (and so did its port).
  base::Address client(const base::Address& peer, const std::vector<std::string_view>& forwarded_for,
                       bool& forwarded) const;

 private:
  // IPv4 networks in the IPv4-mapped IPv6 form.
  struct Net {
    std::array<unsigned char, 16> base{};  // with the bits past `bits` cleared
    int bits = 0;                          // of 128
  };
  std::vector<Net> nets_;
};

}  // namespace accesslog
