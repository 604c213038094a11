#pragma once
// Request-target handling: splitting origin-form and absolute-form targets into path and query,
// percent-decoding, and the standard escaping of a decoded path.

#include <string>
#include <string_view>

#include "http/handler.h"

namespace http {

// Parses an origin-form ("/a%20b?q") or absolute-form ("http://host/a?q") target. The decoded path
// is written to path_storage and url.path views it; url.raw_path and url.raw_query view target.
// For absolute-form, *authority receives the host part (when non-null). Returns false when the
// target is malformed (a bad percent-escape, or a form other than these two). "*" is accepted with
// an empty path.
bool parse_request_target(std::string_view target, std::string& path_storage, URL& url,
                          std::string_view* authority = nullptr);

// Decodes %XX escapes; false on a malformed escape.
bool percent_decode(std::string_view in, std::string& out);

// Appends s, writing each byte for which stands(c) is false as "%" and two upper-case hex digits.
void append_percent_encoded(std::string& out, std::string_view s, bool (*stands)(unsigned char));

// Printable ASCII other than space: the bytes a redirect target may carry as they are, so that no
// white space, control byte or non-ASCII byte reaches a header.
bool visible_ascii(unsigned char c);

// The standard escaping of a decoded path: unreserved characters, sub-delims, ":", "@" and "/"
// stand as they are; every other byte becomes %XX (upper-case hex).
void append_escaped_path(std::string& out, std::string_view decoded);

// The path in percent-encoded form: raw_path when it is a valid encoding of path, else the standard
// escaping of path.
std::string escaped_path(const URL& url);

}  // namespace http
