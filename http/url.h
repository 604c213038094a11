#pragma once
// Request-target handling: splitting origin-form and absolute-form targets into path and query,
// percent-decoding, and the standard escaping of a decoded path.

#include <array>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace http {

// Characters that stand unescaped in the standard escaping of a path: unreserved, sub-delims,
// ":", "@" and "/". A client's raw path may also hold the brackets.
inline constexpr auto kPathCharStands = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (unsigned char c : std::string_view("-_.~!$&'()*+,;=:@/")) t[c] = true;
  return t;
}();

// Parses an origin-form ("/a%20b?q") or absolute-form ("http://host/a?q") target. The decoded path
// is written to path_storage and url.path views it, unless the path holds no escape: url.path then
// views target, the very bytes url.raw_path views. url.raw_path and url.raw_query view target.
// For absolute-form, *authority receives the host part (when non-null). Returns false when the
// target is malformed (a bad percent-escape, or a form other than these two). "*" is accepted with
// an empty path.
bool parse_request_target(std::string_view target, std::string& path_storage, URL& url,
                          std::string_view* authority = nullptr);

// Decodes %XX escapes; false on a malformed escape.
bool percent_decode(std::string_view in, std::string& out);

// Whether the percent-encoded text decodes to exactly `decoded`; false on a malformed escape.
// Allocates nothing.
bool decodes_to(std::string_view encoded, std::string_view decoded);

// Appends s, writing each byte for which stands(c) is false as "%" and two upper-case hex digits.
void append_percent_encoded(std::string& out, std::string_view s, bool (*stands)(unsigned char));

// Printable ASCII other than space: the bytes a redirect target may carry as they are, so that no
// white space, control byte or non-ASCII byte reaches a header.
bool visible_ascii(unsigned char c);

// The standard escaping of a decoded path: unreserved characters, sub-delims, ":", "@" and "/"
// stand as they are; every other byte becomes %XX (upper-case hex).
void append_escaped_path(std::string& out, std::string_view decoded);

// The path in percent-encoded form: raw_path when it holds only characters that may stand in a
// path (the brackets included) and valid escapes, and decodes to path; else the standard escaping
// of path. The first form views url.raw_path and costs no allocation; the second is written to
// storage, which the result then views.
std::string_view escaped_path(const URL& url, std::string& storage);
// The same, as a string of its own.
std::string escaped_path(const URL& url);

}  // namespace http
