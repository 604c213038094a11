// Feeds arbitrary bytes to the request reader as a connection would: a stream of pipelined
// requests, each head followed by its body (Content-Length or chunked). Checks that feeding the
// same bytes in pieces gives the same outcome as feeding them at once, that a head never claims
// more bytes than it was given, and that the framing it reports is consistent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/chunked.h"
#include "http/request_parser.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Parses a head from data in pieces of `step` bytes, as reads from a socket would deliver it.
http::ParseStatus parse_in_steps(std::string_view data, std::size_t step, http::RequestHead& head, std::size_t& size,
                                 std::size_t limit = http::kMaxRequestHead) {
  http::RequestParser p(limit);
  http::ParseStatus s = http::ParseStatus::need_more;
  for (std::size_t have = std::min(step, data.size());; have = std::min(have + step, data.size())) {
    s = p.parse(data.substr(0, have), head);
    if (s != http::ParseStatus::need_more || have == data.size()) break;
  }
  size = p.head_size();
  return s;
}

// Decodes a chunked body from data whole and byte by byte; returns bytes consumed, or npos when
// the body is malformed or incomplete.
std::size_t decode_chunked(std::string_view data, std::string& body) {
  http::ChunkedDecoder whole;
  char out[1024];
  std::size_t used = 0;
  body.clear();
  http::ChunkedDecoder::Status st = http::ChunkedDecoder::Status::more;
  while (used < data.size()) {
    auto r = whole.decode(data.data() + used, data.size() - used, out, sizeof out);
    check(r.consumed <= data.size() - used);
    check(r.produced <= sizeof out);
    check(r.consumed > 0 || r.produced > 0 || r.status != http::ChunkedDecoder::Status::more);
    used += r.consumed;
    body.append(out, r.produced);
    st = r.status;
    if (st != http::ChunkedDecoder::Status::more) break;
  }

  // Byte by byte, with a one-byte output buffer: the same body, the same end.
  http::ChunkedDecoder bytes;
  std::string body2;
  std::size_t used2 = 0;
  http::ChunkedDecoder::Status st2 = http::ChunkedDecoder::Status::more;
  while (used2 < data.size() && st2 == http::ChunkedDecoder::Status::more) {
    char c;
    auto r = bytes.decode(data.data() + used2, 1, &c, 1);
    check(r.consumed <= 1 && r.produced <= 1);
    used2 += r.consumed;
    body2.append(&c, r.produced);
    st2 = r.status;
  }
  check(st == st2);
  if (st == http::ChunkedDecoder::Status::done) {
    check(used == used2);
    check(body == body2);
    return used;
  }
  return std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t n) {
  if (n == 0) return 0;
  // The first byte picks the read size for the piecewise feed.
  const std::size_t step = 1 + bytes[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(bytes) + 1, n - 1);

  http::RequestHead head, again;
  std::string body;
  for (int requests = 0; requests < 64 && !stream.empty(); ++requests) {
    std::size_t size = 0, size2 = 0;
    http::RequestParser whole;
    http::ParseStatus s = whole.parse(stream, head);
    size = whole.head_size();
    http::ParseStatus s2 = parse_in_steps(stream, step, again, size2);
    check(s == s2);

    // A small limit only turns outcomes into 431, never a 431 into something else.
    std::size_t small_size = 0;
    http::RequestHead small_head;
    http::ParseStatus small = parse_in_steps(stream, step, small_head, small_size, 128);
    if (s == http::ParseStatus::complete && size <= 128) check(small == s && small_size == size);
    if (small == http::ParseStatus::complete) check(s == small && size == small_size);

    if (s != http::ParseStatus::complete) break;
    check(size == size2);
    check(size > 0 && size <= stream.size() && size <= http::kMaxRequestHead);
    check(head.method == again.method && head.target == again.target && head.host == again.host);
    check(head.header.size() == again.header.size());
    check(token(head.method));
    check(!head.target.empty());
    check(head.major == 1);
    for (const auto& f : head.header) {
      check(token(f.name));
      check(f.value.find_first_of("\r\n") == std::string::npos);
      check(f.value.empty() || (f.value.front() != ' ' && f.value.back() != ' '));
    }
    switch (head.framing) {
      case http::BodyFraming::none: check(head.content_length == 0); break;
      case http::BodyFraming::length:
        check(head.content_length > 0);
        check(!head.header.has("Transfer-Encoding"));
        break;
      case http::BodyFraming::chunked:
        check(head.content_length == 0 && head.proto_at_least(1, 1));
        check(!head.header.has("Content-Length"));
        break;
    }
    check(!head.expect_continue || head.framing != http::BodyFraming::none);

    stream.remove_prefix(size);
    if (head.framing == http::BodyFraming::length) {
      if (head.content_length > stream.size()) break;
      stream.remove_prefix(static_cast<std::size_t>(head.content_length));
    } else if (head.framing == http::BodyFraming::chunked) {
      std::size_t used = decode_chunked(stream, body);
      if (used == std::string_view::npos) break;
      stream.remove_prefix(used);
    }
  }
  return 0;
}
