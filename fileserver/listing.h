#pragma once
// Directory listings and the relative links they (and the handler's redirects) are made of.

#include <string>
#include <string_view>
#include <vector>

#include <system_error>

#include "base/unique_fd.h"

namespace fileserver {

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// Appends s escaped as a URL path: ASCII letters and digits and - _ . ~ $ & + , / : ; = @ stand,
// every other byte becomes %XX (upper-case hex), so no white space, control byte, quote, angle
// bracket, "?", "#" or "%" ever passes as itself.
void append_escaped_name(std::string& out, std::string_view s);

// Appends name as a relative link: "./" in front when the part before the first "/" holds ":"
// (it would otherwise read as a URL scheme), then the name escaped by append_escaped_name.
void append_link_target(std::string& out, std::string_view name);

// Reads every entry of the open directory fd except "." and "..", hidden names included, in one
// pass. A symbolic link counts as a directory when it leads to one. fd is closed on return.
// Returns the error of a failed read (errno, in the system category).
std::error_code read_directory(base::UniqueFd fd, std::vector<DirEntry>& entries);

// Sorts entries by name in ascending byte order and appends the listing page, byte for byte:
//   <!doctype html>\n
//   <meta name="viewport" content="width=device-width">\n
//   <pre>\n
//   <a href="LINK">TEXT</a>\n        one line per entry, names in ascending byte order
//   </pre>\n
// where a directory's name gets "/" appended, LINK is that name escaped by append_link_target and
// TEXT is it HTML-escaped.
void append_listing(std::string& out, std::vector<DirEntry>& entries);

}  // namespace fileserver
