#pragma once
// Equality for the short strings of a lookup (path segments, methods), compared in place rather
// than through a call to memcmp.

#include <cstddef>
#include <string_view>

namespace base {

inline bool short_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace base
