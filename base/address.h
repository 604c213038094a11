#pragma once
// An IPv4 or IPv6 address with its port, as accept(2) and getsockname(2) give it and bind(2) takes
// it, and its one text form.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Kept in the bytes of a sockaddr_in6; unknown (family AF_UNSPEC) when made from anything that is
// not an IPv4 or IPv6 address. An IPv6 address keeps its scope (the interface of a link-local one).
class Address {
 public:
  // Unknown.
  Address() = default;

  // a, of len bytes, when it is an AF_INET or AF_INET6 address whole; unknown otherwise (nullptr
  // too).
  static Address from(const sockaddr* a, socklen_t len) {
    Address r;
    if (a == nullptr) return r;
    if (a->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
      std::memcpy(&r.u_.in, a, sizeof(sockaddr_in));
    } else if (a->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
      std::memcpy(&r.u_.in6, a, sizeof(sockaddr_in6));
    }
    return r;
  }
  static Address v4(const in_addr& a, std::uint16_t port = 0) {
    Address r;
    r.u_.in.sin_family = AF_INET;
    r.u_.in.sin_addr = a;
    r.u_.in.sin_port = htons(port);
    return r;
  }
  static Address v6(const in6_addr& a, std::uint16_t port = 0, std::uint32_t scope_id = 0) {
    Address r;
    r.u_.in6.sin6_family = AF_INET6;
    r.u_.in6.sin6_addr = a;
    r.u_.in6.sin6_port = htons(port);
    r.u_.in6.sin6_scope_id = scope_id;
    return r;
  }
  // A literal alone: IPv4 in dotted decimal ("192.0.2.7") or IPv6 ("2001:db8::1"), with neither
  // brackets nor a scope. Empty for anything else.
  static std::optional<Address> parse(std::string_view literal, std::uint16_t port = 0) {
    if (literal.empty() || literal.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    std::memcpy(buf, literal.data(), literal.size());
    buf[literal.size()] = '\0';
    in_addr a4{};
    if (::inet_pton(AF_INET, buf, &a4) == 1) return v4(a4, port);
    in6_addr a6{};
    if (::inet_pton(AF_INET6, buf, &a6) == 1) return v6(a6, port);
    return std::nullopt;
  }

  bool known() const { return family() == AF_INET || family() == AF_INET6; }
  sa_family_t family() const { return u_.sa.sa_family; }
  std::uint16_t port() const { return ntohs(family() == AF_INET6 ? u_.in6.sin6_port : u_.in.sin_port); }
  std::uint32_t scope_id() const { return family() == AF_INET6 ? u_.in6.sin6_scope_id : 0; }
  // An IPv6 address that stands for an IPv4 one (::ffff:a.b.c.d), as a dual-stack socket gives an
  // IPv4 peer.
  bool v4_mapped() const { return family() == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&u_.in6.sin6_addr); }
  const in_addr& v4_addr() const { return u_.in.sin_addr; }
  const in6_addr& v6_addr() const { return u_.in6.sin6_addr; }

  // The address in IPv6 form, an IPv4 one mapped (::ffff:a.b.c.d): an IPv4 peer of a dual-stack
  // socket has the bytes of the same address written in IPv4 notation. Zeros when unknown.
  std::array<unsigned char, 16> bytes16() const {
    std::array<unsigned char, 16> b{};
    if (family() == AF_INET6) {
      std::memcpy(b.data(), &u_.in6.sin6_addr, 16);
    } else if (family() == AF_INET) {
      b[10] = b[11] = 0xff;
      std::memcpy(b.data() + 12, &u_.in.sin_addr, 4);
    }
    return b;
  }

  // For bind(2) and the like; size() is 0 when unknown.
  const sockaddr* sockaddr_ptr() const { return &u_.sa; }
  socklen_t size() const {
    if (family() == AF_INET) return sizeof(sockaddr_in);
    return family() == AF_INET6 ? sizeof(sockaddr_in6) : 0;
  }

  // The text form. The address alone: "192.0.2.7", "2001:db8::1", an IPv4-mapped one in IPv4
  // notation ("::ffff:192.0.2.7" is "192.0.2.7"), never a scope; nothing when unknown.
  void append_host(std::string& out) const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
      ::inet_ntop(AF_INET, &u_.in.sin_addr, text, sizeof text);
    } else if (v4_mapped()) {
      ::inet_ntop(AF_INET, u_.in6.sin6_addr.s6_addr + 12, text, sizeof text);
    } else if (family() == AF_INET6) {
      ::inet_ntop(AF_INET6, &u_.in6.sin6_addr, text, sizeof text);
    }
    out.append(text);
  }
  // With the port: "192.0.2.7:80", "[2001:db8::1]:80", with a scope after '%' as its interface's
  // name for a link-local address and as its number otherwise ("[fe80::1%eth0]:80"); "unknown"
  // when unknown.
  void append_to(std::string& out) const {
    if (!known()) {
      out += "unknown";
      return;
    }
    const bool brackets = family() == AF_INET6 && !v4_mapped();
    if (brackets) out.push_back('[');
    append_host(out);
    if (brackets && scope_id() != 0) {
      out.push_back('%');
      char name[IF_NAMESIZE] = "";
      if (link_local() && ::if_indextoname(scope_id(), name) != nullptr) {
        out += name;
      } else {
        out += std::to_string(scope_id());
      }
    }
    if (brackets) out.push_back(']');
    out.push_back(':');
    out += std::to_string(port());
  }
  std::string host_text() const {
    std::string s;
    append_host(s);
    return s;
  }
  std::string text() const {
    std::string s;
    append_to(s);
    return s;
  }

  // Link-local IPv6 addresses, unicast and multicast: the ones whose scope names an interface.
  bool link_local() const {
    if (family() != AF_INET6) return false;
    const unsigned char* a = u_.in6.sin6_addr.s6_addr;
    return (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) || (a[0] == 0xff && (a[1] & 0x0f) == 0x02);
  }

  // The same family, address, port and scope (for IPv6); an IPv4 address is not equal to its
  // IPv4-mapped form (compare bytes16() for that). All unknown addresses are equal.
  friend bool operator==(const Address& a, const Address& b) {
    if (a.family() != b.family()) return false;
    if (a.family() == AF_INET)
      return a.u_.in.sin_port == b.u_.in.sin_port && a.u_.in.sin_addr.s_addr == b.u_.in.sin_addr.s_addr;
    if (a.family() == AF_INET6)
      return a.u_.in6.sin6_port == b.u_.in6.sin6_port && a.u_.in6.sin6_scope_id == b.u_.in6.sin6_scope_id &&
             std::memcmp(&a.u_.in6.sin6_addr, &b.u_.in6.sin6_addr, 16) == 0;
    return true;
  }

 private:
  union {
    sockaddr sa;
    sockaddr_in in;
    sockaddr_in6 in6;
  } u_{};
};

static_assert(sizeof(Address) == sizeof(sockaddr_in6));

}  // namespace base
