// Iterative JSON state machine behind FieldReader. Written by hand because no JSON library in
// Debian 12 reads by these rules: invalid UTF-8 and lone surrogate escapes become U+FFFD instead of
// an error, keys match without regard to case, the last string of a repeated key wins, parsing stops
// at the end of the first value without looking at what follows, and the body must stream through
// in pieces with constant memory (one bit per open level, a fixed text buffer, a bounded key match).

#include "json/field_reader.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/byte_scan.h"
#include "base/hex.h"
#include "json/utf8.h"

namespace json {

namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return base::ascii::is_digit(static_cast<char>(c)); }

// Bytes that a string holds as they are: not a quote, a backslash, a control byte or non-ASCII.
constexpr std::array<bool, 256> plain_string_bytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The closing quote of a string whose content from p holds only plain bytes, when that quote is
// before `end`; otherwise null.
const unsigned char* plain_string_end(const unsigned char* p, const unsigned char* end) {
  p = base::bytes::skip(p, end, [](std::uint64_t x) {
    return base::bytes::below(x, 0x20) | base::bytes::high(x) | base::bytes::equal(x, '"') |
           base::bytes::equal(x, '\\');
  });
  while (p != end && plain_string_bytes[*p]) ++p;
  return p != end && *p == '"' ? p : nullptr;
}

}  // namespace

// Whether the plain ASCII bytes from p to end spell the wanted key with case ignored.
bool FieldReader::equals_key(const unsigned char* p, const unsigned char* end) const {
  if (static_cast<std::size_t>(end - p) != key_.size()) return false;
  for (const char k : key_) {
    if (base::ascii::lower(*p++) != static_cast<unsigned char>(k)) return false;
  }
  return true;
}

FieldReader::FieldReader(std::string_view key, std::span<char> kept, top_level accept)
    : key_(key), kept_(kept), accept_(accept) {}

void FieldReader::restart() {
  state_ = state::value;
  sink_ = sink::none;
  string_is_key_ = false;
  key_matched_ = false;
  value_is_field_ = false;
  wrong_kind_ = false;
  kept_full_ = false;
  key_ok_ = false;
  key_pos_ = 0;
  literal_rest_ = nullptr;
  hex_digits_ = 0;
  utf8_have_ = 0;
  hex_value_ = 0;
  pending_high_ = 0;
  for (unsigned char& b : utf8_buf_) b = 0;
  depth_ = 0;
  text_length_ = 0;
  kept_size_ = 0;
}

std::size_t FieldReader::feed(std::string_view piece) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(piece.data());
  const auto* const end = begin + piece.size();
  const auto* p = begin;
  while (p != end) {
    const unsigned char c = *p;
    switch (state_) {
      case state::value:
        ++p;
        if (!is_space(c)) begin_value(c);
        break;
      case state::array_first:
        ++p;
        if (is_space(c)) break;
        if (c == ']') {
          close();
        } else {
          begin_value(c);
        }
        break;
      case state::object_first:
      case state::object_key:
        ++p;
        if (is_space(c)) break;
        if (c == '"') {
          const bool wanted = depth_ == 1 && !key_.empty();
          if (const unsigned char* close = plain_string_end(p, end)) {
            // The whole key is here and holds nothing to decode: match it at once.
            key_matched_ = wanted && equals_key(p, close);
            p = close + 1;
            state_ = state::colon;
          } else {
            begin_string(wanted ? sink::key : sink::none, true);
          }
        } else if (c == '}' && state_ == state::object_first) {
          close();
        } else {
          fail();
        }
        break;
      case state::colon:
        ++p;
        if (is_space(c)) break;
        if (c != ':') {
          fail();
          break;
        }
        value_is_field_ = key_matched_;
        key_matched_ = false;
        state_ = state::value;
        break;
      case state::after_value:
        ++p;
        if (is_space(c)) break;
        if (c == ',') {
          state_ = in_object() ? state::object_key : state::value;
        } else if (c == static_cast<unsigned char>(in_object() ? '}' : ']')) {
          close();
        } else {
          fail();
        }
        break;
      case state::string: p = scan_string(p, end); break;
      case state::string_escape:
        ++p;
        escape_byte(c);
        break;
      case state::string_hex:
        ++p;
        hex_byte(c);
        break;
      case state::string_utf8:
        if (utf8_byte(c)) ++p;
        break;
      case state::literal:
        ++p;
        if (c != static_cast<unsigned char>(*literal_rest_)) {
          fail();
        } else if (*++literal_rest_ == '\0') {
          end_value();
        }
        break;
      case state::number_minus:
      case state::number_zero:
      case state::number_int:
      case state::number_dot:
      case state::number_frac:
      case state::number_e:
      case state::number_e_sign:
      case state::number_exp:
        if (number_byte(c)) ++p;
        break;
      case state::complete:
      case state::failed: return static_cast<std::size_t>(p - begin);
    }
  }
  return static_cast<std::size_t>(p - begin);
}

bool FieldReader::finish() {
  switch (state_) {
    case state::complete: break;
    // A number ends at the first byte that cannot continue it; at the top level that may be the
    // end of the body.
    case state::number_zero:
    case state::number_int:
    case state::number_frac:
    case state::number_exp: state_ = depth_ == 0 ? state::complete : state::failed; break;
    default: state_ = state::failed; break;
  }
  return state_ == state::complete && !wrong_kind_;
}

void FieldReader::begin_value(unsigned char c) {
  const bool field = value_is_field_;
  value_is_field_ = false;
  if (depth_ == 0 && accept_ == top_level::object_or_null && c != '{' && c != 'n') {
    fail();  // whatever follows, a top-level value of another kind fails the read
    return;
  }
  if (field && c != '"' && c != 'n') wrong_kind_ = true;  // read on; the outcome is failure
  switch (c) {
    case '{':
      open(true);
      if (state_ != state::failed) state_ = state::object_first;
      return;
    case '[':
      open(false);
      if (state_ != state::failed) state_ = state::array_first;
      return;
    case '"':
      if (field) {
        // The last string wins: forget what an earlier member stored.
        text_length_ = 0;
        kept_size_ = 0;
        kept_full_ = false;
      }
      begin_string(field ? sink::text : sink::none, false);
      return;
    case 't':
      literal_rest_ = "rue";
      state_ = state::literal;
      return;
    case 'f':
      literal_rest_ = "alse";
      state_ = state::literal;
      return;
    case 'n':
      literal_rest_ = "ull";
      state_ = state::literal;
      return;
    case '-': state_ = state::number_minus; return;
    case '0': state_ = state::number_zero; return;
    default:
      if (is_digit(c)) {
        state_ = state::number_int;
      } else {
        fail();
      }
      return;
  }
}

void FieldReader::end_value() { state_ = depth_ == 0 ? state::complete : state::after_value; }

void FieldReader::open(bool is_object) {
  if (depth_ == max_depth) {
    fail();
    return;
  }
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  std::uint64_t& word = levels_[depth_ / 64];
  word = is_object ? word | bit : word & ~bit;
  ++depth_;
}

void FieldReader::close() {
  --depth_;
  end_value();
}

// -0.5e+10 : -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
// Returns false when `c` is not part of the number; the number has then ended and `c` is read again
// in the state that follows.
bool FieldReader::number_byte(unsigned char c) {
  switch (state_) {
    case state::number_minus:
      if (c == '0') {
        state_ = state::number_zero;
      } else if (is_digit(c)) {
        state_ = state::number_int;
      } else {
        fail();
      }
      return true;
    case state::number_int:
      if (is_digit(c)) return true;
      [[fallthrough]];
    case state::number_zero:
      if (c == '.') {
        state_ = state::number_dot;
      } else if (c == 'e' || c == 'E') {
        state_ = state::number_e;
      } else {
        end_value();
        return false;
      }
      return true;
    case state::number_dot:
      if (is_digit(c)) {
        state_ = state::number_frac;
      } else {
        fail();
      }
      return true;
    case state::number_frac:
      if (is_digit(c)) return true;
      if (c == 'e' || c == 'E') {
        state_ = state::number_e;
        return true;
      }
      end_value();
      return false;
    case state::number_e:
      if (c == '+' || c == '-') {
        state_ = state::number_e_sign;
      } else if (is_digit(c)) {
        state_ = state::number_exp;
      } else {
        fail();
      }
      return true;
    case state::number_e_sign:
      if (is_digit(c)) {
        state_ = state::number_exp;
      } else {
        fail();
      }
      return true;
    case state::number_exp:
      if (is_digit(c)) return true;
      end_value();
      return false;
    default: fail(); return true;
  }
}

// --- strings ---

void FieldReader::begin_string(sink to, bool is_key) {
  sink_ = to;
  string_is_key_ = is_key;
  pending_high_ = 0;
  if (is_key) {
    key_ok_ = true;
    key_pos_ = 0;
  }
  state_ = state::string;
}

void FieldReader::end_string() {
  if (pending_high_ != 0) {
    pending_high_ = 0;
    emit(utf8::replacement, 3);
  }
  if (string_is_key_) {
    key_matched_ = sink_ == sink::key && key_ok_ && key_pos_ == key_.size();
    state_ = state::colon;
  } else {
    end_value();
  }
  sink_ = sink::none;
}

// Reads string content up to the closing quote, a backslash or the end of the piece.
const unsigned char* FieldReader::scan_string(const unsigned char* p, const unsigned char* end) {
  if (sink_ == sink::none) {
    // Validation only: no decoding, and any byte from 0x80 up is allowed.
    p = base::bytes::skip(p, end, [](std::uint64_t x) {
      return base::bytes::below(x, 0x20) | base::bytes::equal(x, '"') | base::bytes::equal(x, '\\');
    });
    while (p != end && *p >= 0x20 && *p != '"' && *p != '\\') ++p;
    if (p == end) return p;
    const unsigned char c = *p++;
    if (c == '"') {
      end_string();
    } else if (c == '\\') {
      state_ = state::string_escape;
    } else {
      fail();
    }
    return p;
  }
  const auto* run = p;  // well-formed bytes not yet emitted
  auto flush = [&] { emit(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
  for (;;) {
    p = base::bytes::skip(p, end, [](std::uint64_t x) {
      return base::bytes::below(x, 0x20) | base::bytes::high(x) | base::bytes::equal(x, '"') |
             base::bytes::equal(x, '\\');
    });
    while (p != end && plain_string_bytes[*p]) ++p;
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const int n = utf8::char_length(p, static_cast<std::size_t>(end - p));
      if (n > 0) {
        p += n;
        continue;
      }
      flush();
      if (n == utf8::incomplete) {
        // The character goes on in the next piece.
        utf8_have_ = static_cast<std::uint8_t>(end - p);
        std::memcpy(utf8_buf_, p, utf8_have_);
        state_ = state::string_utf8;
        return end;
      }
      emit(utf8::replacement, 3);
      run = ++p;
      continue;
    }
    flush();
    ++p;
    if (c == '"') {
      end_string();
    } else if (c == '\\') {
      state_ = state::string_escape;
    } else {
      fail();  // raw control byte
    }
    return p;
  }
  flush();
  return p;
}

// Next byte of a multi-byte character begun in an earlier piece. Returns false when `c` cannot
// continue it: then the bytes held each become U+FFFD and `c` is read again as string content.
bool FieldReader::utf8_byte(unsigned char c) {
  utf8_buf_[utf8_have_] = c;
  const int n = utf8::char_length(utf8_buf_, utf8_have_ + 1u);
  if (n == utf8::incomplete) {
    ++utf8_have_;
    return true;
  }
  state_ = state::string;
  if (n > 0) {
    emit(reinterpret_cast<const char*>(utf8_buf_), static_cast<std::size_t>(n));
    return true;
  }
  // The lead byte and the continuation bytes after it each fail to begin a character.
  for (int i = 0; i < utf8_have_; ++i) emit(utf8::replacement, 3);
  return false;
}

void FieldReader::escape_byte(unsigned char c) {
  char out;
  switch (c) {
    case '"':
    case '\\':
    case '/': out = static_cast<char>(c); break;
    case 'b': out = '\b'; break;
    case 'f': out = '\f'; break;
    case 'n': out = '\n'; break;
    case 'r': out = '\r'; break;
    case 't': out = '\t'; break;
    case 'u':
      hex_digits_ = 0;
      hex_value_ = 0;
      state_ = state::string_hex;
      return;
    default: fail(); return;
  }
  emit(&out, 1);
  state_ = state::string;
}

void FieldReader::hex_byte(unsigned char c) {
  const int v = base::hex_value(c);
  if (v < 0) {
    fail();
    return;
  }
  hex_value_ = static_cast<char16_t>(hex_value_ << 4 | v);
  if (++hex_digits_ < 4) return;
  state_ = state::string;
  const char16_t u = hex_value_;
  const bool high = u >= 0xD800 && u <= 0xDBFF;
  const bool low = u >= 0xDC00 && u <= 0xDFFF;
  if (low && pending_high_ != 0) {
    const char32_t cp = 0x10000 + (static_cast<char32_t>(pending_high_ - 0xD800) << 10) + (u - 0xDC00);
    pending_high_ = 0;
    emit_code_point(cp);
  } else if (high) {
    if (pending_high_ != 0) {
      pending_high_ = 0;
      emit(utf8::replacement, 3);
    }
    pending_high_ = u;
  } else if (low) {
    emit(utf8::replacement, 3);
  } else {
    emit_code_point(u);
  }
}

// --- decoded text ---

// `s` holds whole well-formed characters.
void FieldReader::emit(const char* s, std::size_t n) {
  if (n == 0 || sink_ == sink::none) return;
  if (pending_high_ != 0) {
    // Anything but a low surrogate escape after a high one leaves the high one alone.
    pending_high_ = 0;
    emit(utf8::replacement, 3);
  }
  if (sink_ == sink::key) {
    match_key(s, n);
  } else {
    keep(s, n);
  }
}

void FieldReader::emit_code_point(char32_t cp) {
  char buf[4];
  emit(buf, static_cast<std::size_t>(utf8::encode(cp, buf)));
}

// Compares decoded key characters with the wanted key under simple case folding. The wanted key is
// lower-case ASCII; the only non-ASCII characters that fold to ASCII are U+212A KELVIN SIGN (to k)
// and U+017F LATIN SMALL LETTER LONG S (to s). Nothing of the key is stored.
void FieldReader::match_key(const char* s, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  const auto* const end = p + n;
  // Worked on in locals: the bytes read through `s` could otherwise alias the members.
  bool ok = key_ok_;
  std::size_t pos = key_pos_;
  while (ok && p != end) {
    char folded;
    if (*p < 0x80) {
      folded = base::ascii::lower(static_cast<char>(*p));
      p += 1;
    } else if (end - p >= 3 && p[0] == 0xE2 && p[1] == 0x84 && p[2] == 0xAA) {
      folded = 'k';
      p += 3;
    } else if (end - p >= 2 && p[0] == 0xC5 && p[1] == 0xBF) {
      folded = 's';
      p += 2;
    } else {
      ok = false;
      break;
    }
    ok = pos < key_.size() && key_[pos] == folded;
    ++pos;
  }
  key_ok_ = ok;
  key_pos_ = pos;
}

void FieldReader::keep(const char* s, std::size_t n) {
  text_length_ += n;
  if (kept_full_) return;
  std::size_t take = n;
  if (kept_size_ + n > kept_.size()) {
    // Keep whole characters only, so that the kept prefix stays well-formed.
    take = kept_.size() - kept_size_;
    while (take > 0 && (static_cast<unsigned char>(s[take]) & 0xC0) == 0x80) --take;
    kept_full_ = true;
  }
  if (take == 0) return;
  std::memcpy(kept_.data() + kept_size_, s, take);
  kept_size_ += take;
}

bool validate_first_value(std::string_view text) {
  FieldReader reader({}, {}, FieldReader::top_level::any);
  reader.feed(text);
  return reader.finish();
}

}  // namespace json
