// Fuzzes the mapping from a request's URL path to the name opened below the site root: the name
// never starts with "/", never holds a "." or ".." element, an empty element or a NUL byte, and
// cleaning is idempotent.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fileserver/filepath.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "filepath_fuzz: %s\n", what);
    std::abort();
  }
}

std::string clean(std::string_view path) {
  std::string out(path.size() + 1, '\0');
  out.resize(fileserver::clean_name(path, out.data()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);

  std::string cleaned = clean(path);
  require(!cleaned.empty() && cleaned[0] == '/', "cleaned name not rooted");
  require(clean(cleaned) == cleaned, "cleaning not idempotent");

  std::string name;
  if (!fileserver::name_below_root(path, name)) {
    require(cleaned.find('\0') != std::string::npos, "refused without a NUL");
    require(name.empty(), "refused name not empty");
    return 0;
  }
  require(name.find('\0') == std::string::npos, "NUL in the name");
  require(!name.empty() && name[0] != '/', "name empty or absolute");
  if (name == ".") {
    require(cleaned == "/", "\".\" for something but the root");
    return 0;
  }
  std::string_view rest = name;
  while (true) {
    auto slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    require(!elem.empty(), "empty element");
    require(elem != "." && elem != "..", "dot element");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return 0;
}
