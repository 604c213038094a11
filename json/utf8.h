#pragma once
// UTF-8 well-formedness shared by the JSON reader and writer, and by the reader's fuzz target,
// which checks the reader's texts with it.

#include <cstddef>

namespace json::utf8 {

// Returned by char_length when the available bytes are a proper prefix of a well-formed character.
inline constexpr int incomplete = -1;

// Length (1 to 4) of the well-formed character that starts at p, 0 when the byte at p does not begin
// one, or `incomplete` when the `avail` bytes (at least 1) could still grow into one.
// Well-formed sequences (Unicode Table 3-7): no overlong forms, no encoded surrogates, nothing above
// U+10FFFF:
//   00..7F
//   C2..DF  80..BF
//   E0      A0..BF  80..BF
//   E1..EC  80..BF  80..BF
//   ED      80..9F  80..BF
//   EE..EF  80..BF  80..BF
//   F0      90..BF  80..BF  80..BF
//   F1..F3  80..BF  80..BF  80..BF
//   F4      80..8F  80..BF  80..BF
inline int char_length(const unsigned char* p, std::size_t avail) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 < 0xC2) {
    return 0;
  } else if (b0 < 0xE0) {
    len = 2;
  } else if (b0 < 0xF0) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 < 0xF5) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (avail < 2) return incomplete;
  if (p[1] < lo || p[1] > hi) return 0;
  for (int i = 2; i < len; ++i) {
    if (avail <= static_cast<std::size_t>(i)) return incomplete;
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Writes the UTF-8 form of a scalar value (not a surrogate, at most U+10FFFF); returns its length.
inline int encode(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// U+FFFD REPLACEMENT CHARACTER.
inline constexpr char replacement[] = "\xEF\xBF\xBD";

}  // namespace json::utf8
