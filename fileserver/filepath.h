#pragma once
// Mapping a request's URL path to the name opened below the site root. Pure and thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace fileserver {

// Cleans a URL path into out: "/" is put in front when missing, runs of "/" become one, "."
// elements are dropped, ".." removes the element before it and never climbs above "/", and a
// trailing "/" is dropped unless the result is "/". out must have room for path.size() + 1 bytes.
// Returns the length written; the result always starts with "/".
//
// The mapping is lexical and is the only guard against climbing out of the root: the cleaned name
// is always rooted and holds no "." or ".." element, so joined to the root it names the root or
// something below it (symbolic links inside the root are followed by the open, by design).
std::size_t clean_name(std::string_view path, char* out);

// The name, relative to the root, that the URL path opens: the cleaned name without its leading
// "/", or "." for the root itself. Returns false (and leaves out empty) when that name holds a NUL
// byte, which no file name can.
bool name_below_root(std::string_view url_path, std::string& out);

// The last element of a path, trailing slashes ignored: "/a/b/" -> "b", "/" -> "".
std::string_view last_element(std::string_view path);

}  // namespace fileserver
