#pragma once
// The classes of bytes that HTTP/1.1 messages are written in, in one 256-entry table, and the
// optional white space (OWS, RFC 9110 section 5.6.3) around field values and list elements.

#include <array>
#include <cstdint>
#include <string_view>

namespace http {

// The classes:
//   token   tchar of RFC 9110 section 5.6.2: the alphabet of methods, field names and coding names
//   target  %x21-7E / %x80-FF: what a request-target may hold, raw non-ASCII bytes included
//   value   HTAB / SP / VCHAR / obs-text: what a field value may hold
namespace chars {

enum : std::uint8_t { token = 1, target = 2, value = 4 };

inline constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0x21; c <= 0x7e; ++c) t[c] |= target | value;
  for (int c = 0x80; c <= 0xff; ++c) t[c] |= target | value;
  t[' '] |= value;
  t['\t'] |= value;
  for (int c = '0'; c <= '9'; ++c) t[c] |= token;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= token;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= token;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] |= token;
  return t;
}();

// Whether c belongs to the class cls.
inline bool in(unsigned char c, std::uint8_t cls) { return (kClasses[c] & cls) != 0; }

}  // namespace chars

// RFC 9110 token characters, the alphabet of field names, methods and coding names.
inline bool is_token_char(unsigned char c) { return chars::in(c, chars::token); }

// SP or HTAB, the bytes of OWS (and of BWS).
inline bool is_ows(char c) { return c == ' ' || c == '\t'; }

// s without the OWS at either end.
inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace http
