#include "accesslog/proxies.h"

#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace accesslog {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc() && end == p.data() + p.size() && v <= 65535;
}

// Whether the first `bits` bits of a and b are equal.
bool same_prefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, int bits) {
  const auto whole = static_cast<std::size_t>(bits / 8);
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::optional<base::Address> parse_forwarded(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = text.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && is_port(after.substr(1)))) return std::nullopt;
    std::optional<base::Address> a = base::Address::parse(text.substr(1, close - 1));
    return a && a->family() == AF_INET6 ? a : std::nullopt;
  }
  if (std::optional<base::Address> a = base::Address::parse(text)) return a;
  // IPv4 with a port: the only form with exactly one colon.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos ||
      !is_port(text.substr(colon + 1)))
    return std::nullopt;
  std::optional<base::Address> a = base::Address::parse(text.substr(0, colon));
  return a && a->family() == AF_INET ? a : std::nullopt;
}

std::optional<TrustedProxies> TrustedProxies::parse(std::string_view text, std::string& problem) {
  TrustedProxies t;
  if (trim(text).empty()) return t;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    const std::size_t slash = item.find('/');
    std::optional<base::Address> a = base::Address::parse(item.substr(0, slash));
    if (!a) {
      problem = item.empty() ? "an empty item" : "\"" + std::string(item) + "\" is no IP address or network";
      return std::nullopt;
    }
    const bool v4 = a->family() == AF_INET;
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
    Net net{a->bytes16(), bits};
    // Host bits are let go: 10.1.2.3/8 is 10.0.0.0/8.
    for (int b = bits; b < 128; ++b)
      net.base[static_cast<std::size_t>(b / 8)] &= static_cast<unsigned char>(~(0x80u >> (b % 8)));
    t.nets_.push_back(net);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return t;
}

bool TrustedProxies::contains(const base::Address& a) const {
  const std::array<unsigned char, 16> bytes = a.bytes16();
  for (const Net& n : nets_) {
    if (same_prefix(bytes, n.base, n.bits)) return true;
  }
  return false;
}

base::Address TrustedProxies::client(const base::Address& peer, const std::vector<std::string_view>& forwarded_for,
                                     bool& forwarded) const {
  forwarded = false;
  base::Address client = peer;
  if (!contains(peer)) return client;
  for (auto field = forwarded_for.rbegin(); field != forwarded_for.rend(); ++field) {
    std::string_view rest = *field;
    while (!rest.empty()) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view entry = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
      if (entry.empty()) continue;
      std::optional<base::Address> a = parse_forwarded(entry);
      if (!a) return client;
      client = *a;
      forwarded = true;
      if (!contains(client)) return client;
    }
  }
  return client;
}

}  // namespace accesslog
