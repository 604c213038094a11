// The request head reader and the chunked decoder without sockets, each input also fed in two
// pieces split at every byte, which must not change the outcome.

#include <gtest/gtest.h>

#include <string>

#include "http/chunked.h"
#include "http/date.h"
#include "http/request_parser.h"

namespace {

using http::BodyFraming;
using http::ChunkedDecoder;
using http::ParseStatus;
using http::RequestHead;
using http::RequestParser;

// The size is stored whatever the status, so a caller that passes it must check the status before
// relying on it.
ParseStatus parse_whole(std::string_view in, RequestHead& head, std::size_t* size = nullptr) {
  RequestParser p;
  ParseStatus s = p.parse(in, head);
  if (size) *size = p.head_size();
  return s;
}

// Feeds in[0, split) and then all of in, as a connection would.
ParseStatus parse_split(std::string_view in, std::size_t split, RequestHead& head) {
  RequestParser p;
  // The parser carries its progress from this call into the next, but the next call gets the input
  // from its first byte again, not just the remainder.
  ParseStatus s = p.parse(in.substr(0, split), head);
  // A verdict reached on the prefix stands as the result, so a head refused early must be refused
  // with the same status as the full input.
  if (s != ParseStatus::need_more) return s;
  return p.parse(in, head);
}

TEST(RequestParser, CompleteHead) {
  const std::string in =
      "\r\nPOST /a%20b/c?x=1&y HTTP/1.1\r\nhost: example.com:8080\r\ncontent-LENGTH: 5\r\n"
      "X-Empty:\r\nX-Trim: \t v a l \t\r\nConnection: keep-alive\r\n\r\nhelloGET";
  // Both ends are included: split 0 starts with an empty piece, and split in.size() hands over the
  // whole input in the first call, leaving no need for the second.
  for (std::size_t split = 0; split <= in.size(); ++split) {
    SCOPED_TRACE(split);
    RequestHead h;
    RequestParser p;
    ParseStatus s = p.parse(std::string_view(in).substr(0, split), h);
    if (s == ParseStatus::need_more) s = p.parse(in, h);
    ASSERT_EQ(s, ParseStatus::complete);
    // The 8 bytes left out are "helloGET": five of body and three of a following request. The
    // empty line before POST does count as part of the head.
    EXPECT_EQ(p.head_size(), in.size() - 8);
    EXPECT_EQ(h.method, "POST");
    EXPECT_EQ(h.target, "/a%20b/c?x=1&y");
    // The path has %20 decoded to a space, while raw_path and target keep the bytes as they were
    // sent.
    EXPECT_EQ(h.url.path, "/a b/c");
    EXPECT_EQ(h.url.raw_path, "/a%20b/c");
    EXPECT_EQ(h.url.raw_query, "x=1&y");
    EXPECT_EQ(h.host, "example.com:8080");
    EXPECT_EQ(h.header.size(), 5u);
    EXPECT_EQ(h.header.get("Content-Length"), "5");
    EXPECT_EQ(h.header.begin()[1].name, "Content-Length");
    // Spaces and tabs around the value go, and those between its letters stay.
    EXPECT_EQ(h.header.get("X-Trim"), "v a l");
    // get() returns an empty view for an absent field as well, so has() is what shows that the
    // field with no value was stored.
    EXPECT_TRUE(h.header.has("X-Empty"));
    EXPECT_EQ(h.framing, BodyFraming::length);
    EXPECT_EQ(h.content_length, 5u);
    EXPECT_TRUE(h.keep_alive);
  }
}

TEST(RequestParser, Outcomes) {
  struct Case {
    const char* name;
    std::string in;
    ParseStatus status;
  };
  // Several rows work as pairs that mark a boundary. A missing Host passes in HTTP/1.0 but not in
  // 1.1; two equal Content-Length fields pass, but "5," does not; "gzip;q=1" is a well-formed
  // coding and gives not_implemented, while "g(z)" is malformed and gives bad_request. The
  // "incomplete" row lacks its closing empty line, so it stays at need_more even when the same
  // full input is parsed twice.
  const Case cases[] = {
      {"incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", ParseStatus::need_more},
      {"http/1.0 without host", "GET / HTTP/1.0\r\n\r\n", ParseStatus::complete},
      {"minor version 9", "GET / HTTP/1.9\r\nHost: x\r\n\r\n", ParseStatus::complete},
      {"empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", ParseStatus::complete},
      {"ipv6 host", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", ParseStatus::complete},
      {"obs-text value", "GET / HTTP/1.1\r\nHost: x\r\nX: \xc3\xa9\r\n\r\n", ParseStatus::complete},
      {"same lengths", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", ParseStatus::complete},
      {"chunked any case", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , Chunked\r\n\r\n", ParseStatus::complete},
      {"no host", "GET / HTTP/1.1\r\n\r\n", ParseStatus::bad_request},
      {"lf only", "GET / HTTP/1.1\nHost: x\n\n", ParseStatus::bad_request},
      {"lf first", "\n", ParseStatus::bad_request},
      {"tab in request line", "GET\t/ HTTP/1.1\r\nHost: x\r\n\r\n", ParseStatus::bad_request},
      {"lower-case version", "GET / http/1.1\r\nHost: x\r\n\r\n", ParseStatus::bad_request},
      {"target with space", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", ParseStatus::bad_request},
      {"target not a path", "GET a HTTP/1.1\r\nHost: x\r\n\r\n", ParseStatus::bad_request},
      {"high byte target", "GET /\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", ParseStatus::complete},
      {"userinfo authority", "GET http://u@h/ HTTP/1.1\r\nHost: x\r\n\r\n", ParseStatus::bad_request},
      {"length list trailing comma", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5,\r\n\r\n", ParseStatus::bad_request},
      {"te parameters", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip;q=1, chunked\r\n\r\n", ParseStatus::not_implemented},
      {"te bad coding", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: g(z), chunked\r\n\r\n", ParseStatus::bad_request},
      {"http/0.9 version", "GET / HTTP/0.9\r\n\r\n", ParseStatus::version_not_supported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t split = 0; split <= c.in.size(); ++split) {
      RequestHead h;
      ASSERT_EQ(parse_split(c.in, split, h), c.status) << "split " << split;
    }
    RequestParser p;
    RequestHead h;
    // The parse stands left of && so that it runs for each row. Rows that end in complete or
    // need_more are passed over; the other statuses must come with an error text, whose wording is
    // left open.
    if (p.parse(c.in, h) != ParseStatus::complete && c.status != ParseStatus::need_more) {
      EXPECT_FALSE(p.error().empty());
    }
  }
}

TEST(RequestParser, Persistence) {
  struct Case {
    std::string in;
    bool keep_alive, client_close, expect;
  };
  // HTTP/1.1 persists unless told to close, HTTP/1.0 closes unless told Keep-Alive. client_close
  // is set by a "close" element, here second in its list, so a plain 1.0 request has both flags
  // false. Expect counts, in either letter case, when the request is HTTP/1.1 and has a body.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, false, false},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: upgrade, close\r\n\r\n", false, true, false},
      {"GET / HTTP/1.0\r\n\r\n", false, false, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false, false},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", true, false, true},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", true, false, false},  // no body
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    RequestHead h;
    // ASSERT leaves the test here on failure, since the flags of an unfinished head mean nothing.
    ASSERT_EQ(parse_whole(c.in, h), ParseStatus::complete);
    EXPECT_EQ(h.keep_alive, c.keep_alive);
    EXPECT_EQ(h.client_close, c.client_close);
    EXPECT_EQ(h.expect_continue, c.expect);
  }
}

TEST(RequestParser, LimitCountsTheWholeHead) {
  RequestParser p(64);
  RequestHead h;
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
  // start is 28 bytes, so 32 letters and the 4 bytes of line ends make exactly 64, the limit given
  // above.
  std::string at = start + std::string(64 - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(at.size(), 64u);
  // Bytes after the head do not count: the input is 68 bytes long, its head 64.
  EXPECT_EQ(p.parse(at + "next", h), ParseStatus::complete);
  p.reset();
  // One letter more, 33, makes the head 65 bytes.
  std::string over = start + std::string(64 - start.size() - 3, 'a') + "\r\n\r\n";
  EXPECT_EQ(p.parse(over, h), ParseStatus::header_too_large);
  p.reset();
  EXPECT_EQ(p.parse(std::string(63, 'G'), h), ParseStatus::need_more);
  // There is no reset() before this call because it is the same head grown by a byte. With 64
  // bytes in and no end in sight, the head can no longer fit.
  EXPECT_EQ(p.parse(std::string(64, 'G'), h), ParseStatus::header_too_large);
  // Leading empty lines count too.
  p.reset();
  EXPECT_EQ(p.parse("\r\n" + at, h), ParseStatus::header_too_large);
}

TEST(RequestParser, ReusedForPipelinedRequests) {
  std::string a = "GET /a HTTP/1.1\r\nHost: x\r\nX-One: 1\r\n\r\n";
  std::string b = "GET /b HTTP/1.1\r\nHost: y\r\n\r\n";
  std::string both = a + b;
  RequestParser p;
  RequestHead h;
  ASSERT_EQ(p.parse(both, h), ParseStatus::complete);
  EXPECT_EQ(h.target, "/a");
  // Taken before reset(), while the parser still describes the first head; it is where the second
  // request starts.
  std::size_t used = p.head_size();
  EXPECT_EQ(used, a.size());
  p.reset();
  ASSERT_EQ(p.parse(std::string_view(both).substr(used), h), ParseStatus::complete);
  EXPECT_EQ(h.target, "/b");
  EXPECT_EQ(h.host, "y");
  // h is reused as well, so a field left over from the first request would show up here.
  EXPECT_FALSE(h.header.has("X-One"));
}

// Decodes in two pieces split at `split`; returns the body, or "<error>".
std::string decode_split(std::string_view in, std::size_t split, std::size_t* consumed_total = nullptr) {
  ChunkedDecoder d;
  std::string body;
  char out[7];  // small, so output-full stops are exercised too
  std::size_t used = 0;
  // Unlike the request parser, the decoder consumes its input, so the second piece is just the
  // rest.
  std::string_view parts[2] = {in.substr(0, split), in.substr(split)};
  for (std::string_view part : parts) {
    // One piece can take several calls: a chunk of 10 bytes does not fit the 7-byte output at
    // once.
    while (!part.empty()) {
      auto r = d.decode(part.data(), part.size(), out, sizeof out);
      body.append(out, r.produced);
      part.remove_prefix(r.consumed);
      // Added before the status is looked at, so that the total includes what the finishing call
      // consumed.
      used += r.consumed;
      if (r.status == ChunkedDecoder::Status::error) return "<error>";
      if (r.status == ChunkedDecoder::Status::done) {
        if (consumed_total) *consumed_total = used;
        return body;
      }
      // A call that neither consumes nor produces would repeat forever; this text matches no
      // expected result, so the test fails instead of hanging.
      if (r.consumed == 0 && r.produced == 0) return "<stuck>";
    }
  }
  return d.done() ? body : "<incomplete>";
}

TEST(ChunkedDecoder, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Sizes are hexadecimal: "B" announces the 11 letters a to k. Blanks are accepted around the ';'
  // and '=' of an extension but not directly before the line end. The "too large" size is 2 to the
  // power 60, which is refused although it would fit in 64 bits.
  const Case cases[] = {
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
      {"hex sizes", "A\r\n0123456789\r\n0000\r\n\r\n", "0123456789"},
      {"upper and lower hex", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n", "0123456789abcdefghijk"},
      {"extensions", "3;a\r\nabc\r\n1 ; b = c ;d=\"q;\\\"x\"\r\nz\r\n0;end\r\n\r\n", "abcz"},
      {"trailers", "1\r\nx\r\n0\r\nTrailer: value\r\nOther:\r\n\r\n", "x"},
      {"empty body", "0\r\n\r\n", ""},
      {"no final crlf", "0\r\n", "<incomplete>"},
      {"missing data crlf", "3\r\nabcX\r\n0\r\n\r\n", "<error>"},
      {"lf only", "3\nabc\n0\n\n", "<error>"},
      {"bare cr", "3\r\nabc\r\r\n", "<error>"},
      {"no digits", "\r\nabc\r\n", "<error>"},
      {"sign", "+3\r\nabc\r\n0\r\n\r\n", "<error>"},
      {"space before crlf", "3 \r\nabc\r\n0\r\n\r\n", "<error>"},
      {"bad ext name", "3;=x\r\nabc\r\n0\r\n\r\n", "<error>"},
      {"unterminated quote", "3;a=\"x\r\nabc\r\n", "<error>"},
      {"control in ext", "3;a=\x01\r\nabc\r\n", "<error>"},
      {"too large", "1000000000000000\r\n", "<error>"},
      {"folded trailer", "0\r\nA: 1\r\n folded\r\n\r\n", "<error>"},
      {"trailer no colon", "0\r\nA\r\n\r\n", "<error>"},
      {"trailer control", "0\r\nA: \x7f\r\n\r\n", "<error>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused body must give "<error>" at each split, even if some of its bytes were already
    // decoded.
    for (std::size_t split = 0; split <= c.in.size(); ++split) {
      ASSERT_EQ(decode_split(c.in, split), c.out) << "split " << split;
    }
  }
}

TEST(ChunkedDecoder, StopsAtTheEndAndSkips) {
  std::string in = "4\r\nwxyz\r\n0\r\n\r\nGET / HTTP/1.1";
  std::size_t used = 0;
  // Split 3 falls right after the size line, between "4\r\n" and the data.
  EXPECT_EQ(decode_split(in, 3, &used), "wxyz");
  // The 14 bytes of "GET / HTTP/1.1" belong to the next request and must be left unconsumed.
  EXPECT_EQ(used, in.size() - 14);

  // With no output buffer the body is skipped, at most cap bytes per call.
  ChunkedDecoder d;
  auto r = d.decode(in.data(), in.size(), nullptr, 2);
  EXPECT_EQ(r.produced, 2u);
  EXPECT_EQ(r.status, ChunkedDecoder::Status::more);
  // Resumes where the first call stopped. The cap of 100 exceeds the two data bytes left, so this
  // call also gets through the last chunk and the closing empty line.
  r = d.decode(in.data() + r.consumed, in.size() - r.consumed, nullptr, 100);
  EXPECT_EQ(r.produced, 2u);
  EXPECT_EQ(r.status, ChunkedDecoder::Status::done);
}

TEST(ChunkedDecoder, SizeLineIsBounded) {
  ChunkedDecoder d;
  // The extension name is well formed and no line end follows, so length alone must cause the
  // error, without waiting for the rest of the line.
  std::string line = "1;" + std::string(ChunkedDecoder::kMaxSizeLine, 'a');
  auto r = d.decode(line.data(), line.size(), nullptr, 10);
  EXPECT_EQ(r.status, ChunkedDecoder::Status::error);
}

TEST(HttpDate, Format) {
  char buf[http::kHttpDateSize];
  http::format_http_date(784111777, buf);
  // The text fills the buffer exactly, with no terminating zero, so the view needs an explicit
  // size.
  EXPECT_EQ(std::string_view(buf, sizeof buf), "Sun, 06 Nov 1994 08:49:37 GMT");
  http::format_http_date(0, buf);
  EXPECT_EQ(std::string_view(buf, sizeof buf), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The current time cannot be predicted, so just the length is compared.
  EXPECT_EQ(http::http_date_now().size(), http::kHttpDateSize);
}

}  // namespace
