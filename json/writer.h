#pragma once
// Compact JSON output for the service's one-field records. Text is written between double quotes
// with a fixed escaping table (see writer.cpp); "<", ">" and "&" are always escaped, and bytes that
// do not begin a well-formed UTF-8 character come out as \ufffd, so any byte string has a written form
// and writing cannot fail. Functions only append to `out`: they allocate nothing when `out` already
// has the capacity (a text of n bytes needs at most 6n + 2). Thread-safe: no shared state.

#include <string>
#include <string_view>

namespace json {

// Appends `text` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view text);

// Appends {"key":"value"} with no white space and no trailing newline.
void append_object1(std::string& out, std::string_view key, std::string_view value);

}  // namespace json
