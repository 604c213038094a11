#pragma once
// Who the client of a request is when it came through proxies the operator trusts: the addresses
// and networks of TRUSTED_PROXIES, and the right-most address of X-Forwarded-For that is not one of
// them. X-Forwarded-For from any other peer is only ever logged as sent.

#include <sys/socket.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace accesslog {

// An IPv4 or IPv6 address in 16 bytes; IPv4 in its IPv4-mapped IPv6 form, so an IPv4 peer on a
// dual-stack socket is the same address as the one written in IPv4 notation.
struct Address {
  std::array<unsigned char, 16> bytes{};

  bool is_v4() const;
  // A literal alone ("192.0.2.7", "2001:db8::1"), or as X-Forwarded-For entries also write it:
  // "[2001:db8::1]", "[2001:db8::1]:443", "192.0.2.7:51234". Empty for anything else.
  static std::optional<Address> parse(std::string_view text);
  // An AF_INET or AF_INET6 address; empty for others and for nullptr.
  static std::optional<Address> from(const sockaddr* sa);
  // "192.0.2.7", "2001:db8::1"; an IPv4-mapped one in IPv4 notation.
  void append_to(std::string& out) const;

  friend bool operator==(const Address&, const Address&) = default;
};

class TrustedProxies {
 public:
  // None: X-Forwarded-For is never used.
  TrustedProxies() = default;
  // A comma-separated list of addresses and networks ("10.0.0.0/8, 192.0.2.7, fd00::/8"), blanks
  // around items allowed; "" is none. Empty, with problem set, when an item is not one.
  static std::optional<TrustedProxies> parse(std::string_view text, std::string& problem);

  bool empty() const { return nets_.empty(); }
  bool contains(const Address& a) const;

  // The client of a request from peer with these X-Forwarded-For field values, in the order they
  // came: peer itself unless it is trusted; then, walking the entries from the right, the first
  // that is not trusted (or the left-most, when all are). An entry that is no address ends the
  // walk at the hop before it. forwarded: the client came from the field.
  Address client(const Address& peer, const std::vector<std::string_view>& forwarded_for, bool& forwarded) const;

 private:
  struct Net {
    Address base;  // with the bits past `bits` cleared
    int bits = 0;  // of 128
  };
  std::vector<Net> nets_;
};

}  // namespace accesslog
