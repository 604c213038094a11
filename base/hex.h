#pragma once
// Hexadecimal digits, read and written, for percent-escapes, chunk sizes and \u escapes alike.

#include <array>

namespace base {

namespace detail {
inline constexpr std::array<signed char, 256> kHexValues = [] {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<signed char>(c - 'A' + 10);
  return t;
}();
}  // namespace detail

// The value (0-15) of an ASCII hexadecimal digit of either case; -1 for any other byte.
constexpr int hex_value(unsigned char c) { return detail::kHexValues[c]; }
constexpr int hex_value(char c) { return hex_value(static_cast<unsigned char>(c)); }

// The digits by value, upper and lower case.
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

}  // namespace base
