#include "accesslog/proxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace accesslog {

namespace {

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A bare literal, no brackets and no port.
std::optional<Address> literal(std::string_view text, bool& v4) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Address a;
  if (::inet_pton(AF_INET, buf, a.bytes.data() + 12) == 1) {
    std::memcpy(a.bytes.data(), kMappedPrefix, sizeof kMappedPrefix);
    v4 = true;
    return a;
  }
  if (::inet_pton(AF_INET6, buf, a.bytes.data()) == 1) {
    v4 = false;
    return a;
  }
  return std::nullopt;
}

bool is_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc() && end == p.data() + p.size() && v <= 65535;
}

// Whether the first `bits` bits of a and b are equal.
bool same_prefix(const Address& a, const Address& b, int bits) {
  const auto whole = static_cast<std::size_t>(bits / 8);
  if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

}  // namespace

bool Address::is_v4() const { return std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0; }

std::optional<Address> Address::parse(std::string_view text) {
  bool v4 = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = text.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && is_port(after.substr(1)))) return std::nullopt;
    std::optional<Address> a = literal(text.substr(1, close - 1), v4);
    return a && !v4 ? a : std::nullopt;
  }
  if (std::optional<Address> a = literal(text, v4)) return a;
  // IPv4 with a port: the only form with exactly one colon.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos ||
      !is_port(text.substr(colon + 1)))
    return std::nullopt;
  std::optional<Address> a = literal(text.substr(0, colon), v4);
  return a && v4 ? a : std::nullopt;
}

std::optional<Address> Address::from(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  Address a;
  if (sa->sa_family == AF_INET) {
    std::memcpy(a.bytes.data(), kMappedPrefix, sizeof kMappedPrefix);
    std::memcpy(a.bytes.data() + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

void Address::append_to(std::string& out) const {
  char text[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  out.append(text);
}

std::optional<TrustedProxies> TrustedProxies::parse(std::string_view text, std::string& problem) {
  TrustedProxies t;
  if (trim(text).empty()) return t;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    const std::size_t slash = item.find('/');
    bool v4 = false;
    std::optional<Address> a = literal(item.substr(0, slash), v4);
    if (!a) {
      problem = item.empty() ? "an empty item" : "\"" + std::string(item) + "\" is no IP address or network";
      return std::nullopt;
    }
    int bits = 128;
    if (slash != std::string_view::npos) {
      const std::string_view len = item.substr(slash + 1);
      int n = -1;
      auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
      if (len.empty() || len.size() > 3 || ec != std::errc() || end != len.data() + len.size() || n < 0 ||
          n > (v4 ? 32 : 128)) {
        problem = "\"" + std::string(item) + "\" has no prefix length from 0 to " + (v4 ? "32" : "128");
        return std::nullopt;
      }
      bits = v4 ? 96 + n : n;
    }
    Net net{*a, bits};
    // Host bits are let go: 10.1.2.3/8 is 10.0.0.0/8.
    for (int b = bits; b < 128; ++b)
      net.base.bytes[static_cast<std::size_t>(b / 8)] &= static_cast<unsigned char>(~(0x80u >> (b % 8)));
    t.nets_.push_back(net);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return t;
}

bool TrustedProxies::contains(const Address& a) const {
  for (const Net& n : nets_) {
    if (same_prefix(a, n.base, n.bits)) return true;
  }
  return false;
}

Address TrustedProxies::client(const Address& peer, const std::vector<std::string_view>& forwarded_for,
                               bool& forwarded) const {
  forwarded = false;
  Address client = peer;
  if (!contains(peer)) return client;
  for (auto field = forwarded_for.rbegin(); field != forwarded_for.rend(); ++field) {
    std::string_view rest = *field;
    while (!rest.empty()) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view entry = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
      if (entry.empty()) continue;
      std::optional<Address> a = Address::parse(entry);
      if (!a) return client;
      client = *a;
      forwarded = true;
      if (!contains(client)) return client;
    }
  }
  return client;
}

}  // namespace accesslog
