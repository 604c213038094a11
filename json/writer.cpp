// JSON string escaping. Written by hand because the escaping is part of what clients see and no
// library writes exactly this table:
//
//   input                                        written as
//   0x20..0x7F except " \ < > &  ("/", DEL too)  unchanged
//   "  \                                         a backslash, then the byte
//   <  >  &                                      \u003c  \u003e  \u0026
//   0x08 0x09 0x0A 0x0C 0x0D                     \b  \t  \n  \f  \r
//   other bytes below 0x20                       \u00xx (lower-case hex)
//   well-formed multi-byte UTF-8 character       unchanged
//   U+2028  U+2029                               \u2028  \u2029
//   byte not beginning a well-formed character   \ufffd (one per byte)

#include "json/writer.h"

#include <array>
#include <cstdint>

#include "json/utf8.h"

namespace json {

namespace {

enum class byte_class : std::uint8_t { plain, escape, multibyte };

constexpr std::array<byte_class, 256> byte_classes = [] {
  std::array<byte_class, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      t[c] = byte_class::escape;
    } else if (c >= 0x80) {
      t[c] = byte_class::multibyte;
    } else {
      t[c] = byte_class::plain;
    }
  }
  return t;
}();

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '<': out.append("\\u003c", 6); return;
    case '>': out.append("\\u003e", 6); return;
    case '&': out.append("\\u0026", 6); return;
    case '\b': out.append("\\b", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\r': out.append("\\r", 2); return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(esc, 6);
      return;
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const auto* run = p;  // start of the bytes still to be copied unchanged
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), p - run); };
  while (p != end) {
    switch (byte_classes[*p]) {
      case byte_class::plain:
        ++p;
        break;
      case byte_class::escape:
        flush();
        append_escape(out, *p);
        run = ++p;
        break;
      case byte_class::multibyte: {
        const int n = utf8::char_length(p, static_cast<std::size_t>(end - p));
        if (n <= 0) {
          flush();
          out.append("\\ufffd", 6);
          run = ++p;
        } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
          flush();
          out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
          run = (p += 3);
        } else {
          p += n;
        }
        break;
      }
    }
  }
  flush();
  out.push_back('"');
}

void append_object1(std::string& out, std::string_view key, std::string_view value) {
  out.push_back('{');
  append_string(out, key);
  out.push_back(':');
  append_string(out, value);
  out.push_back('}');
}

}  // namespace json
