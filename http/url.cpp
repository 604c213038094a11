#include "http/url.h"

#include "base/ascii.h"
#include "base/hex.h"
#include "base/short_equal.h"

namespace http {

namespace {

bool path_char_stands(unsigned char c) { return kPathCharStands[c]; }
bool raw_path_char_stands(char c) { return c == '[' || c == ']' || kPathCharStands[static_cast<unsigned char>(c)]; }

// Decodes the byte at s[i] (a %XX escape or a plain byte) and moves i past it; -1 on a malformed
// escape.
int decode_at(std::string_view s, std::size_t& i) {
  if (s[i] != '%') return static_cast<unsigned char>(s[i++]);
  if (i + 2 >= s.size()) return -1;
  int hi = base::hex_value(s[i + 1]);
  int lo = base::hex_value(s[i + 2]);
  if (hi < 0 || lo < 0) return -1;
  i += 3;
  return hi * 16 + lo;
}

}  // namespace

// Leaves '+' as it is. On false, out holds the bytes before the bad escape.
bool percent_decode(std::string_view in, std::string& out) {
  if (in.find('%') == std::string_view::npos) {
    out.assign(in);
    return true;
  }
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    int c = decode_at(in, i);
    if (c < 0) return false;
    out.push_back(static_cast<char>(c));
  }
  return true;
}

bool decodes_to(std::string_view encoded, std::string_view decoded) {
  if (encoded.size() < decoded.size()) return false;
  std::size_t i = 0;
  std::size_t k = 0;
  while (i < encoded.size()) {
    if (k == decoded.size()) return false;
    int c = decode_at(encoded, i);
    // A malformed escape gives -1, which equals no byte value, so it counts as a mismatch.
    if (c != static_cast<unsigned char>(decoded[k++])) return false;
  }
  return k == decoded.size();
}

bool parse_request_target(std::string_view target, std::string& path_storage, URL& url, std::string_view* authority) {
  url = URL{};
  path_storage.clear();
  if (target == "*") {
    return true;
  }
  std::string_view rest = target;
  if (!rest.empty() && rest[0] != '/') {
    // absolute-form: scheme "://" authority path-abempty [ "?" query ]
    auto colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      bool ok = base::ascii::is_alpha(c) || (i > 0 && (base::ascii::is_digit(c) || c == '+' || c == '-' || c == '.'));
      if (!ok) return false;
    }
    rest.remove_prefix(colon + 3);
    auto end = rest.find_first_of("/?");
    std::string_view auth = rest.substr(0, end);
    if (authority) *authority = auth;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  auto q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) url.raw_query = rest.substr(q + 1);
  url.raw_path = raw_path;
  if (raw_path.find('%') == std::string_view::npos) {
    url.path = raw_path;  // decodes to itself
    return true;
  }
  if (!percent_decode(raw_path, path_storage)) return false;
  url.path = path_storage;
  return true;
}

void append_percent_encoded(std::string& out, std::string_view s, bool (*stands)(unsigned char)) {
  for (unsigned char c : s) {
    if (stands(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(base::kUpperHexDigits[c >> 4]);
      out.push_back(base::kUpperHexDigits[c & 15]);
    }
  }
}

bool visible_ascii(unsigned char c) { return c > 0x20 && c < 0x7F; }

void append_escaped_path(std::string& out, std::string_view decoded) {
  append_percent_encoded(out, decoded, path_char_stands);
}

// The result views either the raw path or storage, so both must outlive it. A path "/a b" with an
// empty raw path gives "/a%20b".
std::string_view escaped_path(const URL& url, std::string& storage) {
  // raw_path counts only when it holds nothing but characters that may stand and escapes, and
  // decodes to the path.
  std::string_view raw = url.raw_path;
  bool stands = !raw.empty();
  bool escaped = false;
  for (char c : raw) {
    if (c == '%') {
      escaped = true;
    } else if (!raw_path_char_stands(c)) {
      stands = false;
      break;
    }
  }
  // Without escapes decoding would change nothing, so a plain comparison is enough.
  if (stands && (escaped ? decodes_to(raw, url.path) : base::short_equal(raw, url.path))) return raw;
  storage.clear();
  append_escaped_path(storage, url.path);
  return storage;
}

std::string escaped_path(const URL& url) {
  std::string storage;
  return std::string(escaped_path(url, storage));
}

}  // namespace http
