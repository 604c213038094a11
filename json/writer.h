#pragma once
// Compact JSON output for records of text fields. Thread-safe: no shared state.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace json {

// The most bytes that a text of n bytes takes as a JSON string: every byte written as a six-byte
// escape, and the two quotes. The write_ functions fill room that the caller gives, sized by the
// max_ functions; the append_ functions only append to `out`.
constexpr std::size_t max_string_size(std::size_t n) { return 6 * n + 2; }

// Writes `text` as a JSON string, quotes included, at `out`, which must have room for
// max_string_size(text.size()) bytes. Returns the end of what it wrote. The escaping table is fixed
// (see escape in writer.cpp); "<", ">" and "&" are always escaped, and bytes that do not begin a
// well-formed UTF-8 character come out as \ufffd, so any byte string has a written form and writing
// cannot fail.
char* write_string(char* out, std::string_view text);

// Appends `text` as a JSON string, quotes included. Allocates nothing when `out` already has the
// capacity (a text of n bytes needs at most 6n + 2).
void append_string(std::string& out, std::string_view text);

// A text field of a record, with its JSON key fixed in the declaration. A record lists its fields,
// in order, as `static constexpr std::tuple fields{json::field<Record>{"key", &Record::Member}, ...}`.
template <typename Record>
struct field {
  std::string_view key;
  std::string_view Record::*member;
};

namespace detail {

// Whether `key` is written exactly as it stands, so that its quoted form can be copied whole.
constexpr bool is_plain_key(std::string_view key) {
  for (char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// The bytes that the key of field `I` takes, quotes included (at most, when it needs escaping).
template <std::size_t I, typename Record>
constexpr std::size_t key_size() {
  constexpr std::string_view key = std::get<I>(Record::fields).key;
  return is_plain_key(key) ? key.size() + 2 : max_string_size(key.size());
}

// Writes the field `I` of `record`: a "," unless it is the first, its key, ":" and its value.
template <std::size_t I, typename Record>
char* write_field(char* out, const Record& record) {
  constexpr field<Record> f = std::get<I>(Record::fields);
  if constexpr (I > 0) *out++ = ',';
  if constexpr (is_plain_key(f.key)) {
    *out++ = '"';
    std::memcpy(out, f.key.data(), f.key.size());
    out += f.key.size();
    *out++ = '"';
  } else {
    out = write_string(out, f.key);
  }
  *out++ = ':';
  return write_string(out, record.*(f.member));
}

}  // namespace detail

// The most bytes that write_record writes for `record`.
template <typename Record>
constexpr std::size_t max_record_size(const Record& record) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    // The braces, then for each field its "," (all but the first), key, ":" and value.
    return (std::size_t{2} + ... +
            ((I > 0 ? 1 : 0) + detail::key_size<I, Record>() + 1 +
             max_string_size((record.*(std::get<I>(Record::fields).member)).size())));
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(Record::fields)>>{});
}

// Writes `record` as an object of its fields in declaration order, {"key":"value",...}, with no
// white space and no trailing newline, at `out`, which must have room for max_record_size(record)
// bytes. Returns the end of what it wrote.
template <typename Record>
char* write_record(char* out, const Record& record) {
  *out++ = '{';
  [&]<std::size_t... I>(std::index_sequence<I...>) { ((out = detail::write_field<I>(out, record)), ...); }
  (std::make_index_sequence<std::tuple_size_v<decltype(Record::fields)>>{});
  *out++ = '}';
  return out;
}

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
