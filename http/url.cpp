#include "http/url.h"

namespace http {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool path_char_stands(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':                       // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':   // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool percent_decode(std::string_view in, std::string& out) {
  if (in.find('%') == std::string_view::npos) {
    out.assign(in);
    return true;
  }
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

bool parse_request_target(std::string_view target, std::string& path_storage, URL& url,
                          std::string_view* authority) {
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
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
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
  if (!percent_decode(raw_path, path_storage)) return false;
  url.raw_path = raw_path;
  url.path = path_storage;
  return true;
}

void append_percent_encoded(std::string& out, std::string_view s, bool (*stands)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (stands(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

bool visible_ascii(unsigned char c) { return c > 0x20 && c < 0x7F; }

void append_escaped_path(std::string& out, std::string_view decoded) {
  append_percent_encoded(out, decoded, path_char_stands);
}

std::string escaped_path(const URL& url) {
  // raw_path counts only when it holds nothing but characters that may stand and valid escapes, and
  // decodes to the path.
  bool valid = !url.raw_path.empty();
  for (std::size_t i = 0; valid && i < url.raw_path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url.raw_path[i]);
    if (c == '%') {
      valid = i + 2 < url.raw_path.size() && hex_value(url.raw_path[i + 1]) >= 0 && hex_value(url.raw_path[i + 2]) >= 0;
      i += 2;
    } else if (!path_char_stands(c) && c != '[' && c != ']') {
      valid = false;
    }
  }
  if (valid) {
    std::string decoded;
    if (percent_decode(url.raw_path, decoded) && decoded == url.path) return std::string(url.raw_path);
  }
  std::string out;
  append_escaped_path(out, url.path);
  return out;
}

}  // namespace http
