// Request head reader, ours rather than a parser library's: the server needs the exact split of
// 431, 400 and 501 answers, the RFC 9112 section 6.3 checks against smuggling, no allocation per
// request, and a body the handler streams itself (100-continue on its first read).

#include "http/request_parser.h"

#include <array>
#include <cstring>

#include "base/ascii.h"
#include "http/chars.h"
#include "http/url.h"

namespace http {

namespace {

bool all_of_class(std::string_view s, std::uint8_t cls) {
  for (unsigned char c : s) {
    if (!chars::in(c, cls)) return false;
  }
  return true;
}

// Whether one of the eight bytes at p is below low or equal to 0x7f (each byte taken unsigned).
template <std::uint64_t low>
bool word_has_control(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const std::uint64_t del = w ^ (0x7f * kOnes);
  return ((((w - low * kOnes) & ~w) | ((del - kOnes) & ~del)) & kHigh) != 0;
}

// HTAB / SP / VCHAR / obs-text, eight bytes at a time: a word with no byte below 0x20 and none
// equal to 0x7f is valid as it stands; only words that hold one are checked byte by byte (a tab).
bool valid_value(std::string_view s) {
  std::size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    if (word_has_control<0x20>(s.data() + i) && !all_of_class(s.substr(i, 8), chars::value)) return false;
  }
  return all_of_class(s.substr(i), chars::value);
}

// %x21-7E / %x80-FF, eight bytes at a time as valid_value() checks its bytes: a word with no byte
// below 0x21 and none equal to 0x7f is valid as it stands.
bool valid_target(std::string_view s) {
  std::size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    if (word_has_control<0x21>(s.data() + i)) return false;
  }
  return all_of_class(s.substr(i), chars::target);
}

// Calls fn for each non-empty element of a comma-separated list, trimmed of OWS.
template <typename Fn>
void for_each_element(std::string_view list, Fn&& fn) {
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = trim_ows(list.substr(0, comma));
    if (!item.empty()) fn(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// 1*DIGIT without overflow (at most 18 digits, far beyond any real body).
bool parse_length(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

constexpr bool is_digit(unsigned char c) { return base::ascii::is_digit(static_cast<char>(c)); }
constexpr bool is_alnum(unsigned char c) { return base::ascii::is_alnum(static_cast<char>(c)); }
constexpr bool is_hex(unsigned char c) { return base::ascii::is_hex(static_cast<char>(c)); }

// Whether a field name spells letters (lower case) once its other bytes are dropped and case is
// ignored: "Transfer_Encoding", "transfer--encoding" and "Transfer-Encoding-" all resemble
// "transferencoding".
bool resembles(std::string_view name, std::string_view letters) {
  if (name.size() < letters.size()) return false;
  std::size_t i = 0;
  for (unsigned char c : name) {
    if (!is_alnum(c)) continue;
    if (i == letters.size() || base::ascii::lower(c) != static_cast<unsigned char>(letters[i])) {
      return false;
    }
    ++i;
  }
  return i == letters.size();
}

// authority = host [ ":" port ] without userinfo (RFC 9110 section 4.2, RFC 3986 section 3.2):
//   host     = IP-literal / IPv4address / reg-name
//   IP-literal = "[" ( IPv6address / IPvFuture ) "]", IPvFuture = "v" 1*HEXDIG "." 1*( unreserved /
//              sub-delims / ":" ); IPv6address is checked for its alphabet (HEXDIG, ":" and ".")
//   reg-name = *( unreserved / pct-encoded / sub-delims ), which IPv4address also satisfies
//   port     = *DIGIT
// An empty host is valid only where allowed (a Host field sent with no authority to name).
// The bytes a reg-name may hold as they stand (unreserved and sub-delims), one table lookup each.
constexpr auto kRegNameChar = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = is_alnum(static_cast<unsigned char>(c));
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=")) t[c] = true;
  return t;
}();

bool valid_authority(std::string_view a, bool allow_empty) {
  auto reg_char = [](unsigned char c) { return kRegNameChar[c]; };
  std::string_view host = a;
  std::string_view port;
  if (!a.empty() && a.front() == '[') {
    std::size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = a.substr(1, close - 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    if (host.empty()) return false;
    if (host.front() == 'v' || host.front() == 'V') {
      std::size_t dot = host.find('.');
      if (dot == std::string_view::npos || dot < 2 || dot + 1 == host.size()) return false;
      for (unsigned char c : host.substr(1, dot - 1)) {
        if (!is_hex(c)) return false;
      }
      for (unsigned char c : host.substr(dot + 1)) {
        if (!reg_char(c) && c != ':') return false;
      }
    } else {
      if (host.find(':') == std::string_view::npos) return false;
      for (unsigned char c : host) {
        if (!is_hex(c) && c != ':' && c != '.') return false;
      }
    }
  } else {
    // The host is checked as the colon before the port is looked for (neither hex digits nor any
    // reg-name byte is a colon).
    std::size_t i = 0;
    for (; i < a.size(); ++i) {
      auto c = static_cast<unsigned char>(a[i]);
      if (reg_char(c)) continue;
      if (c == ':') break;
      if (c != '%' || i + 2 >= a.size() || !is_hex(static_cast<unsigned char>(a[i + 1])) ||
          !is_hex(static_cast<unsigned char>(a[i + 2]))) {
        return false;
      }
      i += 2;
    }
    host = a.substr(0, i);
    if (i < a.size()) port = a.substr(i + 1);
    if (host.empty() && !allow_empty) return false;
  }
  for (unsigned char c : port) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace

void RequestHead::reset() {
  // Field by field, so that the strings and the header map keep their buffers. The binding names
  // every field: one added to the head does not compile until it is reset here too.
  auto& [m, t, maj, min, h, path, u, host_view, f, length, keep, close, expect] = *this;
  m = {};
  t = {};
  maj = 1;
  min = 1;
  h.clear();
  path.clear();
  u = URL();
  host_view = {};
  f = BodyFraming::none;
  length = 0;
  keep = true;
  close = false;
  expect = false;
}

void RequestParser::reset() {
  std::size_t limit = limit_;
  *this = RequestParser(limit);
}

// Rules, stricter than the RFC allows a recipient to be where leniency invites desync:
//   request-line = method SP request-target SP HTTP-version CRLF, single spaces only
//   method       = token; request-target = 1*( %x21-7E / %x80-FF ) (raw non-ASCII bytes, which
//                  some clients send unescaped, are let through; controls, SP and DEL are not)
//   HTTP-version = "HTTP/" DIGIT "." DIGIT
//   field-line   = field-name ":" OWS field-value OWS CRLF; field-name = token
//   field-value  = bytes of HTAB / SP / VCHAR / obs-text; any other control byte is rejected
//   line ends    = CRLF only: a bare LF or a bare CR anywhere is rejected; obs-fold is rejected
//   empty lines before the request line are skipped (RFC 9112 section 2.2) and count to the limit
//   Host, and the authority of an absolute-form target: host [":" port], nothing else
//   Content-Length = 1*DIGIT, in one field: a list, even of equal values, is refused
//   a field named like a framing field but not one ("Transfer_Encoding", "Content-Length-") is
//                  kept, and the connection closes after the answer: an intermediary may have
//                  framed the message by it, so the bytes after this head are not trusted
// Everything before the empty line that ends the header section, that line included, counts to
// the limit; a head longer than the limit, or limit bytes with no end in sight, is a 431.
ParseStatus RequestParser::parse(std::string_view data, RequestHead& head) {
  base_ = data.data();
  for (;;) {
    const char* base = data.data();
    const void* lf = scan_ < data.size() ? std::memchr(base + scan_, '\n', data.size() - scan_) : nullptr;
    if (lf == nullptr) {
      scan_ = data.size();
      // What follows the last complete line is a line still to come: empty so far, or its CR alone.
      std::size_t open = data.size() - pos_;
      if (open > 1 || (open == 1 && base[pos_] != '\r')) begun_ = true;
      if (data.size() >= limit_) return fail(errc::header_too_large);
      return ParseStatus::need_more;
    }
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - base);  // index of LF
    if (end + 1 > limit_) return fail(errc::header_too_large);
    if (end == pos_ || base[end - 1] != '\r') return fail(errc::bad_line_ending);
    std::string_view line(base + pos_, end - 1 - pos_);
    pos_ = scan_ = end + 1;

    ParseStatus s;
    if (!in_headers_) {
      if (line.empty()) continue;  // empty lines before the request line
      begun_ = true;
      line_at_ = static_cast<std::size_t>(line.data() - base);
      s = request_line(line, head);
      in_headers_ = true;
      fields_begin_ = pos_;
    } else if (line.empty()) {
      head_size_ = pos_;
      return finish(data, head);
    } else {
      s = header_line(line);
    }
    if (s != ParseStatus::need_more) return s;
  }
}

ParseStatus RequestParser::request_line(std::string_view line, RequestHead& head) {
  // The method is checked as its end is looked for; a method that is not a token is refused only
  // once the line is known to have its three parts.
  std::size_t sp1 = 0;
  bool method_token = true;
  for (; sp1 < line.size() && line[sp1] != ' '; ++sp1) {
    method_token &= chars::in(static_cast<unsigned char>(line[sp1]), chars::token);
  }
  if (sp1 == line.size()) return fail(errc::bad_request_line);
  std::string_view method = line.substr(0, sp1);
  head_request_ = method == "HEAD";
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return fail(errc::bad_request_line);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !method_token) return fail(errc::bad_method);
  if (target.empty() || !valid_target(target)) return fail(errc::bad_target);
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return fail(errc::bad_version);
  }
  head.major = version[5] - '0';
  head.minor = version[7] - '0';
  if (head.major != 1) return fail(errc::unsupported_version);
  method_size_ = method.size();
  target_at_ = sp1 + 1;
  target_size_ = target.size();
  return ParseStatus::need_more;
}

ParseStatus RequestParser::header_line(std::string_view line) {
  if (is_ows(line.front())) return fail(errc::bad_field);  // obsolete line folding
  // The name is checked as the colon is looked for: a short name costs a few lookups, no call.
  std::size_t colon = 0;
  for (; colon < line.size() && line[colon] != ':'; ++colon) {
    if (!chars::in(static_cast<unsigned char>(line[colon]), chars::token)) return fail(errc::bad_field);
  }
  if (colon == 0 || colon == line.size()) return fail(errc::bad_field);
  std::string_view value = trim_ows(line.substr(colon + 1));
  if (!valid_value(value)) return fail(errc::bad_field);
  std::string_view name = line.substr(0, colon);
  ++fields_;
  bool framing = false;
  switch (name.size()) {
    case 4:
      if (base::ascii::iequals(name, "Host")) {
        if (!valid_authority(value, true)) return fail(errc::bad_host);
        ++host_count_;
        host_at_ = static_cast<std::size_t>(value.data() - base_);
        host_size_ = value.size();
      }
      break;
    case 6:
      // A list of expectations (RFC 9110 section 10.1.1): 100-continue among them is honoured.
      if (base::ascii::iequals(name, "Expect") && has_token(value, "100-continue")) expect_continue_ = true;
      break;
    case 10:
      if (base::ascii::iequals(name, "Connection")) {
        for_each_element(value, [&](std::string_view t) {
          if (base::ascii::iequals(t, "close")) conn_close_ = true;
          if (base::ascii::iequals(t, "keep-alive")) conn_keep_alive_ = true;
        });
      }
      break;
    case 14:
      if (base::ascii::iequals(name, "Content-Length")) {
        // One field of 1*DIGIT. RFC 9110 section 8.6 lets a recipient accept a list of equal
        // values ("5, 5", or the field twice), but intermediaries disagree on such lists, so any
        // list is refused rather than guessed at.
        if (have_length_ || !parse_length(value, length_)) return fail(errc::bad_content_length);
        have_length_ = true;
        framing = true;
      }
      break;
    case 17:
      if (base::ascii::iequals(name, "Transfer-Encoding")) {
        have_te_ = true;
        framing = true;
        for_each_element(value, [&](std::string_view t) {
          if (base::ascii::iequals(t, "chunked")) {
            ++te_chunked_;
            te_last_chunked_ = true;
            return;
          }
          // transfer-coding = token *( OWS ";" OWS transfer-parameter ); the name must be a token.
          std::string_view coding = trim_ows(t.substr(0, t.find(';')));
          if (coding.empty() || !all_of_class(coding, chars::token)) te_malformed_ = true;
          ++te_other_;
          te_last_chunked_ = false;
        });
      }
      break;
    default: break;
  }
  if (!framing && (resembles(name, "contentlength") || resembles(name, "transferencoding"))) {
    framing_lookalike_ = true;
  }
  return ParseStatus::need_more;
}

ParseStatus RequestParser::finish(std::string_view data, RequestHead& head) {
  // The head, from its request line to its last field line, goes over in one copy; the method,
  // target and host view it.
  head.header.assign(data.substr(line_at_, head_size_ - 2 - line_at_), fields_begin_ - line_at_, fields_);
  const std::string_view copy = head.header.head();
  head.method = copy.substr(0, method_size_);
  head.target = copy.substr(target_at_, target_size_);
  const bool http11 = head.proto_at_least(1, 1);
  if (host_count_ > 1) return fail(errc::bad_host);
  if (http11 && host_count_ == 0) return fail(errc::bad_host);

  // Body framing (RFC 9112 section 6.3).
  head.framing = BodyFraming::none;
  head.content_length = 0;
  if (have_te_) {
    if (!http11 || have_length_ || te_malformed_ || te_chunked_ > 1 || !te_last_chunked_) {
      return fail(errc::bad_transfer_encoding);
    }
    if (te_other_ > 0) return fail(errc::unsupported_transfer_coding);
    head.framing = BodyFraming::chunked;
  } else if (have_length_) {
    head.content_length = length_;
    if (length_ > 0) head.framing = BodyFraming::length;
  }

  std::string_view authority;
  bool has_authority = false;
  if (head.target != "*" && head.target.front() != '/') {
    // absolute-form (RFC 9112 section 3.2.2) with an authority of host [":" port]; the
    // authority-form of CONNECT is not served.
    if (!parse_request_target(head.target, head.path_storage, head.url, &authority) ||
        !valid_authority(authority, false)) {
      return fail(errc::bad_target);
    }
    has_authority = true;
  } else if (!parse_request_target(head.target, head.path_storage, head.url)) {
    return fail(errc::bad_target);
  }
  if (has_authority) {
    head.host = authority;
  } else if (host_count_ == 1) {
    head.host = copy.substr(host_at_ - line_at_, host_size_);
  } else {
    head.host = {};
  }

  head.client_close = conn_close_;
  head.keep_alive = !conn_close_ && (http11 || conn_keep_alive_) && !framing_lookalike_;
  head.expect_continue = http11 && expect_continue_ && head.framing != BodyFraming::none;
  return ParseStatus::complete;
}

}  // namespace http
