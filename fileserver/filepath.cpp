/*
 * Turns a request path into a name relative to the site root in one left-to-right pass over the
 * text, without touching the disk. name_below_root sizes the buffer, lets clean_name write the
 * rooted form, then strips the leading slash.
 */
#include "fileserver/filepath.h"

namespace fileserver {

std::size_t clean_name(std::string_view path, char* out) {
  std::size_t w = 0;
  out[w++] = '/';
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Drop the last element written, if any; at the root there is nothing to climb to.
      while (w > 1 && out[w - 1] != '/') --w;
      if (w > 1) --w;
      continue;
    }
    // The root's own slash already precedes the first element. "/a//b/../c" grows as "/a", "/a/b",
    // "/a", "/a/c".
    if (w > 1) out[w++] = '/';
    elem.copy(out + w, elem.size());
    w += elem.size();
  }
  return w;
}

bool name_below_root(std::string_view url_path, std::string& out) {
  std::string cleaned(url_path.size() + 1, '\0');
  cleaned.resize(clean_name(url_path, cleaned.data()));
  out.clear();
  // Checked after cleaning, so a NUL inside an element that ".." removed does not count.
  if (cleaned.find('\0') != std::string::npos) return false;
  if (cleaned.size() == 1) {
    out = ".";
  } else {
    out.assign(cleaned, 1);
  }
  return true;
}

std::string_view last_element(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace fileserver
