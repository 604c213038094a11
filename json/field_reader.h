#pragma once
// Streaming reader that takes one JSON value from a request body and extracts the text of one key of
// a top-level object. It is fed the body in pieces of any size, keeps constant memory (under 1.5 KB,
// no heap) whatever the body holds, and stops at the end of the first value.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace json {

// Reading rules:
//  - White space (space, tab, CR, LF) before the value is skipped; exactly one value is read and no
//    byte after it is consumed or looked at (except the byte that ends a top-level number, which
//    only top_level::any accepts).
//  - The whole value is checked against the RFC 8259 grammar before the outcome is known; arrays and
//    objects may nest up to `max_depth` levels (the outermost counts as one).
//  - Top level: an object has its members taken in order; null succeeds with an empty text; any other
//    kind fails (unless constructed with top_level::any, which accepts every kind).
//  - A member key matches when its unescaped text equals the wanted key with case ignored (ASCII
//    letters, and the few other characters that case-fold to ASCII). A matching string replaces the
//    stored text (the last one wins), a matching null is ignored, any other matching value makes the
//    read fail once the value has been read to its end. Members with other keys are validated only.
//  - Unescaping: a \u surrogate pair becomes its character, a lone \u surrogate becomes U+FFFD, and
//    each raw byte that does not begin a well-formed UTF-8 character becomes U+FFFD; so the text is
//    always well-formed UTF-8. A raw byte below 0x20 inside a string breaks the grammar.
//
// A reader serves one body and is not thread-safe; separate readers share nothing.
class FieldReader {
 public:
  enum class top_level : std::uint8_t {
    object_or_null,  // the request-record rules above
    any,             // grammar check: a first value of any kind succeeds
  };

  static constexpr std::size_t max_depth = 10000;

  // `key` is lower-case ASCII and must outlive the reader; an empty key matches nothing.
  // `kept` is the caller's room for the text, and its size the caller's limit: at most kept.size()
  // bytes of the text are kept there (the full length is counted all the same, so a caller with a
  // length rule gives room for what it accepts and rejects a longer text_length()). It must outlive
  // the reader; a reader made for grammar checks alone may have no room at all.
  FieldReader(std::string_view key, std::span<char> kept, top_level accept = top_level::object_or_null);

  // Makes the reader ready for another body, with the same key, room and accepted kinds, as if
  // newly constructed. Cheaper than assigning a fresh reader, which copies the level bits.
  void restart();

  // Feeds the next piece of the body and returns how many of its bytes were consumed: all of them,
  // unless the first value ended inside this piece (then exactly up to its last byte) or the read
  // failed. Once done(), feeding consumes nothing.
  std::size_t feed(std::string_view piece);

  // True once the outcome is known: the value is complete or the read failed.
  bool done() const { return state_ == state::complete || state_ == state::failed; }

  // Call at the end of the body, or once done(). True when the read succeeded.
  bool finish();

  // After a successful read: the decoded text, of which the longest prefix of whole characters that
  // fits the caller's room is kept, and the full decoded length in bytes.
  std::string_view text() const { return {kept_.data(), kept_size_}; }
  std::size_t text_length() const { return text_length_; }

 private:
  enum class state : std::uint8_t {
    value,         // a value must begin: at the top, after ':' or after ',' in an array
    array_first,   // after '[': a value or ']'
    object_first,  // after '{': a key or '}'
    object_key,    // after ',' in an object: a key
    colon,         // after a key
    after_value,   // inside a container after a value: ',' or its closing bracket
    string,
    string_escape,  // after a backslash
    string_hex,     // inside \uXXXX
    string_utf8,    // inside a multi-byte character cut by the end of a piece
    literal,        // inside true, false or null
    number_minus,   // after '-'
    number_zero,    // integer part "0"
    number_int,     // integer part [1-9][0-9]*
    number_dot,     // after '.'
    number_frac,
    number_e,       // after 'e' or 'E'
    number_e_sign,  // after the exponent's sign
    number_exp,
    complete,
    failed,
  };
  enum class sink : std::uint8_t { none, key, text };

  const unsigned char* scan_string(const unsigned char* p, const unsigned char* end);
  bool number_byte(unsigned char c);
  bool utf8_byte(unsigned char c);
  void escape_byte(unsigned char c);
  void hex_byte(unsigned char c);
  void begin_value(unsigned char c);
  void begin_string(sink to, bool is_key);
  void end_string();
  void end_value();
  void open(bool is_object);
  void close();
  bool in_object() const { return (levels_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }
  void fail() { state_ = state::failed; }

  void emit(const char* s, std::size_t n);
  void emit_code_point(char32_t cp);
  void match_key(const char* s, std::size_t n);
  bool equals_key(const unsigned char* p, const unsigned char* end) const;
  void keep(const char* s, std::size_t n);

  std::string_view key_;
  std::span<char> kept_;
  top_level accept_;

  state state_ = state::value;
  sink sink_ = sink::none;
  bool string_is_key_ = false;
  bool key_matched_ = false;     // the key just read is the wanted one
  bool value_is_field_ = false;  // the value about to begin belongs to the wanted key
  bool wrong_kind_ = false;      // the wanted key held a value other than a string or null
  bool kept_full_ = false;

  // Key being matched: characters matched so far, or mismatch.
  bool key_ok_ = false;
  std::size_t key_pos_ = 0;

  const char* literal_rest_ = nullptr;  // remaining bytes of true/false/null
  std::uint8_t hex_digits_ = 0;
  std::uint8_t utf8_have_ = 0;
  char16_t hex_value_ = 0;
  char16_t pending_high_ = 0;  // a \u high surrogate waiting for its low half
  unsigned char utf8_buf_[4] = {};

  std::size_t depth_ = 0;
  // One bit per open level: object (1) or array (0). Bits above depth_ are never read, so the
  // array is left uninitialised to keep construction cheap.
  std::uint64_t levels_[(max_depth + 63) / 64];

  std::size_t text_length_ = 0;
  std::size_t kept_size_ = 0;
};

// Grammar check of the first JSON value of `text`, of any kind; bytes after it are not examined.
bool validate_first_value(std::string_view text);

}  // namespace json
