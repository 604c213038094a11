#pragma once
// Compact JSON output for records of text fields. Text is written between double quotes
// with a fixed escaping table (see writer.cpp); "<", ">" and "&" are always escaped, and bytes that
// do not begin a well-formed UTF-8 character come out as \ufffd, so any byte string has a written form
// and writing cannot fail. Functions only append to `out`: they allocate nothing when `out` already
// has the capacity (a text of n bytes needs at most 6n + 2). Thread-safe: no shared state.

#include <string>
#include <string_view>
#include <tuple>

namespace json {

// Appends `text` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view text);

// A text field of a record, with its JSON key fixed in the declaration. A record lists its fields,
// in order, as `static constexpr std::tuple fields{json::field<Record>{"key", &Record::Member}, ...}`.
template <typename Record>
struct field {
  std::string_view key;
  std::string_view Record::*member;
};

// Appends `record` as an object of its fields in declaration order, {"key":"value",...}, with no
// white space and no trailing newline.
template <typename Record>
void append_record(std::string& out, const Record& record) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        ((first ? void() : out.push_back(','), first = false, append_string(out, f.key), out.push_back(':'),
          append_string(out, record.*(f.member))),
         ...);
      },
      Record::fields);
  out.push_back('}');
}

}  // namespace json
