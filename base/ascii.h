#pragma once
// ASCII letters and digits, and case without regard to locale: a byte from 0x80 up is no letter
// and keeps its case.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace base::ascii {

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr char lower(char c) { return is_upper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char upper(char c) { return is_lower(c) ? static_cast<char>(c - ('a' - 'A')) : c; }
constexpr unsigned char lower(unsigned char c) { return static_cast<unsigned char>(lower(static_cast<char>(c))); }

// n bytes of in, lowered, to out (which may be in).
inline void lower_into(char* out, const char* in, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = lower(in[i]);
}
inline void to_lower(std::string& s) { lower_into(s.data(), s.data(), s.size()); }
inline std::string to_lower(std::string_view s) {
  std::string out(s);
  to_lower(out);
  return out;
}

namespace detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kHigh = 0x8080808080808080;

// Each byte of w with 'A'..'Z' lowered, eight at a time: a byte gets 0x20 when its low seven bits
// are at least 'A' and below '[' and its high bit is clear. No sum carries into the next byte.
constexpr std::uint64_t fold(std::uint64_t w) {
  const std::uint64_t low7 = w & ~kHigh;
  const std::uint64_t at_least_a = low7 + (0x80 - 'A') * kOnes;
  const std::uint64_t past_z = low7 + (0x80 - 'Z' - 1) * kOnes;
  const std::uint64_t upper = at_least_a & ~past_z & ~w & kHigh;
  return w | (upper >> 2);
}

inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline std::uint64_t load4(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

}  // namespace detail

// Whether n bytes at a and b are equal with ASCII case ignored. Eight bytes at a time, the last word
// overlapping the one before it; below eight bytes, two overlapping four-byte halves; below four,
// byte by byte.
inline bool iequals_bytes(const char* a, const char* b, std::size_t n) {
  using detail::fold;
  using detail::load4;
  using detail::load8;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (fold(load8(a + i)) != fold(load8(b + i))) return false;
    }
    return fold(load8(a + n - 8)) == fold(load8(b + n - 8));
  }
  if (n >= 4) {
    const std::uint64_t wa = load4(a) | load4(a + n - 4) << 32;
    const std::uint64_t wb = load4(b) | load4(b + n - 4) << 32;
    return fold(wa) == fold(wb);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && iequals_bytes(a.data(), b.data(), a.size());
}

}  // namespace base::ascii
