// Lexical path cleaning. It works on the text alone and never looks at a file system.

#include "router/router.h"

namespace router {

std::string clean_path(std::string_view p) {
  if (p.empty()) return "/";
  std::string out;
  out.reserve(p.size() + 1);
  out.push_back('/');
  // `out` holds "/" or "/seg/.../seg" (no trailing slash) while segments are taken in.
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      std::size_t slash = out.rfind('/');
      out.resize(slash == 0 ? 1 : slash);
    } else if (seg != ".") {
      if (out.size() > 1) out.push_back('/');
      out.append(seg);
    }
    i = j;
  }
  if (p.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

bool is_clean_path(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  // Every "/" must be followed by a segment other than "", "." and "..", except a final "/".
  // A plain byte loop: paths are short, and this runs on every request.
  const std::size_t n = p.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (p[i] != '/') continue;
    char c = p[i + 1];
    if (c == '/') return false;
    if (c != '.') continue;
    if (i + 2 == n || p[i + 2] == '/') return false;
    if (p[i + 2] == '.' && (i + 3 == n || p[i + 3] == '/')) return false;
  }
  return true;
}

}  // namespace router
