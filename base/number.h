#pragma once
// Decimal numbers written to text without a locale or a temporary string.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>

namespace base {

// The most bytes an integer of up to 64 bits takes in decimal, its sign included.
inline constexpr std::size_t kMaxNumberSize = 20;

// Writes v in decimal ("-" in front when negative) to out, which has room for kMaxNumberSize
// bytes; returns how many it wrote.
template <std::integral T>
std::size_t write_number(char* out, T v) {
  static_assert(sizeof(T) <= 8, "kMaxNumberSize is counted for 64 bits");
  auto res = std::to_chars(out, out + kMaxNumberSize, v);
  return static_cast<std::size_t>(res.ptr - out);
}

// Appends v in decimal.
template <std::integral T>
void append_number(std::string& out, T v) {
  char buf[kMaxNumberSize];
  out.append(buf, write_number(buf, v));
}

}  // namespace base
