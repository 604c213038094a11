// JSON string escaping, written by hand because the escaping is part of what clients see and no
// library writes exactly the table on escape().

#include "json/writer.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/byte_scan.h"
#include "base/hex.h"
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

// Walks `text` and hands each piece of its escaped form to `out.put(bytes, n)`: runs of unchanged
// bytes and escapes. Used once to measure and once to write.
// The escaping:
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
template <class Output>
void escape(std::string_view text, Output& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const auto* run = p;  // start of the bytes still to be copied unchanged
  auto put_run = [&] {
    if (p != run) out.put(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  };
  for (;;) {
    p = base::bytes::skip(p, end, [](std::uint64_t x) {
      using namespace base::bytes;
      // '"' (0x22) and '&' (0x26) differ in bit 2 alone, '<' (0x3C) and '>' (0x3E) in bit 1 alone:
      // with that bit set, each pair and no other byte becomes the one value tested for.
      return below(x, 0x20) | high(x) | equal(x, '\\') | equal(x | kOnes * 0x04, '&') | equal(x | kOnes * 0x02, '>');
    });
    while (p != end && byte_classes[*p] == byte_class::plain) ++p;
    if (p == end) break;
    if (byte_classes[*p] == byte_class::escape) {
      put_run();
      const unsigned char c = *p;
      switch (c) {
        case '"': out.put("\\\"", 2); break;
        case '\\': out.put("\\\\", 2); break;
        case '<': out.put("\\u003c", 6); break;
        case '>': out.put("\\u003e", 6); break;
        case '&': out.put("\\u0026", 6); break;
        case '\b': out.put("\\b", 2); break;
        case '\t': out.put("\\t", 2); break;
        case '\n': out.put("\\n", 2); break;
        case '\f': out.put("\\f", 2); break;
        case '\r': out.put("\\r", 2); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', base::kLowerHexDigits[c >> 4], base::kLowerHexDigits[c & 0xF]};
          out.put(esc, 6);
          break;
        }
      }
      run = ++p;
      continue;
    }
    const int n = utf8::char_length(p, static_cast<std::size_t>(end - p));
    if (n <= 0) {
      put_run();
      out.put("\\ufffd", 6);
      run = ++p;
    } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      put_run();
      out.put(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      run = (p += 3);
    } else {
      p += n;  // unchanged, part of the run
    }
  }
  put_run();
}

struct measure {
  std::size_t size = 0;
  void put(const char*, std::size_t n) { size += n; }
};

// Writes into room that the caller has made for the worst case.
struct write_to {
  char* p;
  void put(const char* s, std::size_t n) {
    std::memcpy(p, s, n);
    p += n;
  }
};

// Appends into room that has been reserved beforehand, so no append reallocates.
struct append_to {
  std::string& out;
  void put(const char* s, std::size_t n) { out.append(s, n); }
};

// Every input byte becomes at most six output bytes.
constexpr std::size_t max_escaped_size(std::size_t n) { return 6 * n; }

}  // namespace

char* write_string(char* out, std::string_view text) {
  write_to w{out};
  *w.p++ = '"';
  escape(text, w);
  *w.p++ = '"';
  return w.p;
}

void append_string(std::string& out, std::string_view text) {
  const std::size_t old_size = out.size();
  // Reserve once: for the worst case when the capacity already allows it (no measuring pass),
  // otherwise exactly, so that nothing is allocated when the exact form fits.
  std::size_t room = max_escaped_size(text.size());
  if (out.capacity() - old_size < room + 2) {
    measure m;
    escape(text, m);
    room = m.size;
  }
  out.reserve(old_size + room + 2);
  append_to w{out};
  out.push_back('"');
  escape(text, w);
  out.push_back('"');
}

}  // namespace json
