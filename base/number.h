#pragma once
// Decimal numbers appended to text without a locale or a temporary string.

#include <charconv>
#include <concepts>
#include <string>

namespace base {

// Appends v in decimal ("-" in front when negative).
template <std::integral T>
void append_number(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace base
