// The request head reader and the chunked decoder without sockets, each input also fed in two
// pieces split at every byte, which must not change the outcome.

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "http/chunked.h"
#include "http/date.h"
#include "http/request_parser.h"

namespace {

using http::BodyFraming;
using http::ChunkedDecoder;
using http::ParseStatus;
using http::RequestHead;
using http::RequestParser;

// One-shot parse with a fresh parser of the default limit, for tests that don't care about splits.
// Since the parser is local, its error code is lost on return; a test that needs it must hold a
// RequestParser itself. The size is written whatever the status was.
ParseStatus parse_whole(std::string_view in, RequestHead& head, std::size_t* size = nullptr) {
  RequestParser p;
  ParseStatus s = p.parse(in, head);
  if (size) *size = p.head_size();
  return s;
}

TEST(RequestParser, CompleteHead) {
  const std::string in =
      "\r\nPOST /a%20b/c?x=1&y HTTP/1.1\r\nhost: example.com:8080\r\ncontent-LENGTH: 5\r\n"
      "X-Empty:\r\nX-Trim: \t v a l \t\r\nConnection: keep-alive\r\n\r\nhelloGET";
  for (std::size_t split = 0; split <= in.size(); ++split) {
    SCOPED_TRACE(split);
    RequestHead h;
    RequestParser p;
    ParseStatus s = p.parse(std::string_view(in).substr(0, split), h);
    if (s == ParseStatus::need_more) s = p.parse(in, h);
    ASSERT_EQ(s, ParseStatus::complete);
    EXPECT_EQ(p.head_size(), in.size() - 8);
    EXPECT_EQ(h.method, "POST");
    EXPECT_EQ(h.target, "/a%20b/c?x=1&y");
    EXPECT_EQ(h.url.path, "/a b/c");
    EXPECT_EQ(h.url.raw_path, "/a%20b/c");
    EXPECT_EQ(h.url.raw_query, "x=1&y");
    EXPECT_EQ(h.host, "example.com:8080");
    EXPECT_EQ(h.header.size(), 5u);
    EXPECT_EQ(h.header.get("Content-Length"), "5");
    EXPECT_EQ(std::next(h.header.begin())->name, "content-LENGTH");  // as sent; lookups ignore case
    EXPECT_EQ(h.header.get("X-Trim"), "v a l");
    EXPECT_TRUE(h.header.has("X-Empty"));
    EXPECT_EQ(h.framing, BodyFraming::length);
    EXPECT_EQ(h.content_length, 5u);
    EXPECT_TRUE(h.keep_alive);
  }
}

// What parse() made of an input: complete, need_more, or the error it refused it with.
struct Outcome {
  Outcome(ParseStatus s) : status(s) {}                         // NOLINT: tables read better without the wrapping
  Outcome(http::errc e) : status(ParseStatus::error), ec(e) {}  // NOLINT
  ParseStatus status;
  std::error_code ec;
  bool operator==(const Outcome& o) const { return status == o.status && ec == o.ec; }
};

// gtest finds this operator when a comparison fails and prints the status number and message in
// place of raw bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << static_cast<int>(o.status) << " " << o.ec.message();
}

// Feeds in[0, split) and then all of in, as a connection would.
Outcome outcome_split(std::string_view in, std::size_t split, RequestHead& head) {
  RequestParser p;
  ParseStatus s = p.parse(in.substr(0, split), head);
  // Only need_more allows another call. A prefix that is already refused ends here, so its error
  // must equal the one the whole input gives: "\n" fails in the first call at split 1 and in the
  // second at split 0.
  if (s == ParseStatus::need_more) s = p.parse(in, head);
  Outcome o(s);
  o.ec = p.error();
  // An error code must be set exactly when the status is error. This is checked on each split of
  // each row, so a stale or forgotten code shows up even where the status is right.
  EXPECT_EQ(s == ParseStatus::error, static_cast<bool>(o.ec));
  return o;
}

// Each row is a complete input with the single result it must give, at whatever byte it is cut.
// Rows that break several rules at once also pin which error is reported: "GET /a b HTTP/1.1" is a
// bad version, not a bad target.
TEST(RequestParser, Outcomes) {
  using http::errc;
  const ParseStatus ok = ParseStatus::complete;
  struct Case {
    const char* name;
    std::string in;
    Outcome outcome;
  };
  // Request line and Host without the closing empty line, so rows append their own fields and then
  // "\r\n\r\n" or its equivalent. On its own it is the "incomplete" row, which must still be
  // need_more after the last byte.
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n";
  const Case cases[] = {
      {"incomplete", get, ParseStatus::need_more},
      {"http/1.0 without host", "GET / HTTP/1.0\r\n\r\n", ok},
      {"minor version 9", "GET / HTTP/1.9\r\nHost: x\r\n\r\n", ok},
      {"empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", ok},
      {"ipv6 host", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", ok},
      {"obs-text value", get + "X: \xc3\xa9\r\n\r\n", ok},
      {"chunked any case", get + "Transfer-Encoding: , Chunked\r\n\r\n", ok},
      {"no host", "GET / HTTP/1.1\r\n\r\n", errc::bad_host},
      {"lf only", "GET / HTTP/1.1\nHost: x\n\n", errc::bad_line_ending},
      {"lf first", "\n", errc::bad_line_ending},
      {"tab in request line", "GET\t/ HTTP/1.1\r\nHost: x\r\n\r\n", errc::bad_request_line},
      {"lower-case version", "GET / http/1.1\r\nHost: x\r\n\r\n", errc::bad_version},
      {"target with space", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", errc::bad_version},
      {"target not a path", "GET a HTTP/1.1\r\nHost: x\r\n\r\n", errc::bad_target},
      {"high byte target", "GET /\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", ok},
      {"userinfo authority", "GET http://u@h/ HTTP/1.1\r\nHost: x\r\n\r\n", errc::bad_target},
      {"length list trailing comma", get + "Content-Length: 5,\r\n\r\n", errc::bad_content_length},
      {"te parameters", get + "Transfer-Encoding: gzip;q=1, chunked\r\n\r\n", errc::unsupported_transfer_coding},
      {"te bad coding", get + "Transfer-Encoding: g(z), chunked\r\n\r\n", errc::bad_transfer_encoding},
      {"http/0.9 version", "GET / HTTP/0.9\r\n\r\n", errc::unsupported_version},
      // Content-Length: one field, one number. A list, even of equal values, is refused.
      {"length", get + "Content-Length: 1000\r\n\r\n", ok},
      {"same lengths in two fields", get + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", errc::bad_content_length},
      {"length list of equal values", get + "Content-Length: 1000,1000\r\n\r\n", errc::bad_content_length},
      {"length list with spaces", get + "Content-Length: 5, 5\r\n\r\n", errc::bad_content_length},
      {"length list leading comma", get + "Content-Length: ,5\r\n\r\n", errc::bad_content_length},
      {"length list differing", get + "Content-Length: 4, 5\r\n\r\n", errc::bad_content_length},
      {"length empty", get + "Content-Length:\r\n\r\n", errc::bad_content_length},
      {"length with te", get + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", errc::bad_transfer_encoding},
      // Absolute-form targets: the authority is host [":" port].
      {"absolute form", "GET http://example.com:81/a?b HTTP/1.1\r\nHost: x\r\n\r\n", ok},
      {"absolute form ipv6", "GET http://[::1]:8080/ HTTP/1.1\r\nHost: x\r\n\r\n", ok},
      {"absolute form ipvfuture", "GET http://[v1.x:y]/ HTTP/1.1\r\nHost: x\r\n\r\n", ok},
      {"absolute form escaped host", "GET http://a%41b/ HTTP/1.1\r\nHost: x\r\n\r\n", ok},
      {"absolute form no path", "PUT s://host HTTP/1.1\r\nHost: x\r\n\r\n", ok},
      {"stray bracket", "PUT s://]ufd/: HTTP/1.1\r\nHost: x\r\n\r\n", errc::bad_target},
      {"unclosed bracket", "GET http://[::1/ HTTP/1.1\r\nHost: x\r\n\r\n", errc::bad_target},
      {"bracket without colon", "GET http://[abc]/ HTTP/1.1\r\nHost: x\r\n\r\n", errc::bad_target},
      {"letters in ipv6", "GET http://[::g]/ HTTP/1.1\r\nHost: x\r\n\r\n", errc::bad_target},
      {"bytes after bracket", "GET http://[::1]x/ HTTP/1.1\r\nHost: x\r\n\r\n", errc::bad_target},
      {"empty host", "GET http:///a HTTP/1.1\r\nHost: x\r\n\r\n", errc::bad_target},
      {"empty host with port", "GET http://:80/a HTTP/1.1\r\nHost: x\r\n\r\n", errc::bad_target},
      {"port not digits", "GET http://h:8a/ HTTP/1.1\r\nHost: x\r\n\r\n", errc::bad_target},
      {"two colons", "GET http://h:80:81/ HTTP/1.1\r\nHost: x\r\n\r\n", errc::bad_target},
      {"bad escape in host", "GET http://h%4/ HTTP/1.1\r\nHost: x\r\n\r\n", errc::bad_target},
      {"high byte in host", "GET http://h\xc3\xa9/ HTTP/1.1\r\nHost: x\r\n\r\n", errc::bad_target},
      // The Host field follows the same rule, and may be empty.
      {"host with port", "GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", ok},
      {"host stray bracket", "GET / HTTP/1.1\r\nHost: ]ufd\r\n\r\n", errc::bad_host},
      {"host unclosed bracket", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", errc::bad_host},
      {"host bad port", "GET / HTTP/1.1\r\nHost: x:y\r\n\r\n", errc::bad_host},
      {"host userinfo", "GET / HTTP/1.1\r\nHost: u@x\r\n\r\n", errc::bad_host},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", errc::bad_host},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound is inclusive: split 0 gives an empty first piece and split size() gives the whole
    // input in one call. An input of n bytes is thus tried n + 1 times.
    for (std::size_t split = 0; split <= c.in.size(); ++split) {
      // A fresh head for each split, so that nothing left by an earlier, longer prefix can hide a
      // field the parser failed to set.
      RequestHead h;
      ASSERT_EQ(outcome_split(c.in, split, h), c.outcome) << "split " << split;
    }
  }
}

// Names that only resemble a framing field are kept as ordinary fields, but no request may follow
// on the connection: an intermediary may have framed the message by them.
// Empty lines before the request line are no request yet: a connection that sent only them has
// not begun one, however the bytes came.
TEST(RequestParser, EmptyLinesAloneBeginNoRequest) {
  const struct {
    std::string in;
    bool begun;
  } cases[] = {
      {"", false},
      {"\r", false},
      {"\r\n", false},
      {"\r\n\r", false},
      {"\r\n\r\n\r\n", false},
      {"G", true},
      {"\r\nG", true},
      {"\r\n\rG", true},
      {"\r\r", true},
      {"GET / HTTP/1.1\r\n", true},
      {"\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    for (std::size_t split = 0; split <= c.in.size(); ++split) {
      SCOPED_TRACE(::testing::PrintToString(c.in) + " split at " + std::to_string(split));
      RequestHead h;
      RequestParser p;
      (void)p.parse(std::string_view(c.in).substr(0, split), h);
      (void)p.parse(c.in, h);
      EXPECT_EQ(p.request_begun(), c.begun);
    }
  }
}

// Names that only resemble a framing field are kept as ordinary fields, but no request may follow
// on the connection: an intermediary may have framed the message by them.
TEST(RequestParser, FramingLookalikesCloseTheConnection) {
  struct Case {
    std::string field;
    bool keep_alive;
  };
  // The false rows differ from a framing field by punctuation: underscores, dots, doubled,
  // leading, trailing or absent hyphens. The true rows are the real fields and names with other
  // letters or digits in them, which must not cost the client its connection.
  const Case cases[] = {
      {"Transfer_Encoding: chunked", false},
      {"Content_Length: 5", false},
      {"Transfer--Encoding: chunked", false},
      {"Transfer-Encoding-: chunked", false},
      {"-Content-Length: 5", false},
      {"ContentLength: 5", false},
      {"transfer.encoding: chunked", false},
      {"CONTENT~LENGTH: 5", false},
      {"Content-Length: 0", true},  // the real fields
      {"Transfer-Encoding: chunked", true},
      {"Content-Type: text/plain", true},  // neighbours that are something else
      {"Content-Length2: 5", true},
      {"X-Transfer-Encoding-Hint: x", true},
      {"Content-Language: en", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // An HTTP/1.1 request without a Connection field is persistent by default, so a false
    // keep_alive can come only from the field under test.
    std::string in = "POST / HTTP/1.1\r\nHost: x\r\n" + c.field + "\r\n\r\n";
    for (std::size_t split = 0; split <= in.size(); ++split) {
      RequestHead h;
      ASSERT_EQ(outcome_split(in, split, h), Outcome(ParseStatus::complete));
      EXPECT_EQ(h.keep_alive, c.keep_alive);
      // Host and the field under test: the lookalike is neither dropped nor merged into the real
      // field.
      EXPECT_EQ(h.header.size(), 2u);
    }
  }
}

// The server's own answers to a refused head: Date on all but the fixed 431, no body after HEAD.
TEST(RequestParser, ErrorResponses) {
  // The head flag is used twice: as the expected head_request() and to decide whether the answer
  // carries a body. It must hold even when parsing stopped early, as with the rows refused in the
  // request line or for their version.
  struct Case {
    const char* in;
    std::string_view status_line;
    bool head;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"HEAD /a b HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},  // refused in the request line
      {"HEADS / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"HEAD / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", true},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", false},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "HTTP/1.1 501 Not Implemented", false},
      {"HEAD / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "HTTP/1.1 501 Not Implemented", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    RequestParser p;
    RequestHead h;
    ASSERT_EQ(p.parse(c.in, h), ParseStatus::error);
    EXPECT_EQ(p.head_request(), c.head);
    // Text already in the buffer shows that error_response() appends, so answers to earlier
    // pipelined requests waiting in the same buffer are not overwritten.
    std::string out = "earlier answer|";
    http::error_response(out, p.error(), p.head_request());
    // "HTTP/1.1 " is 9 characters long, so what remains, such as "400 Bad Request", is the
    // expected body. It has no trailing newline.
    std::string text(c.status_line.substr(9));
    // No Content-Length is expected in the answer; with Connection: close the end of the
    // connection marks the end of the body.
    std::string want = "earlier answer|" + std::string(c.status_line) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: " +
                       std::string(http::http_date_now()) + "\r\n\r\n" + (c.head ? "" : text);
    EXPECT_EQ(out, want);
  }
  // 431 is fixed byte for byte, HEAD or not.
  for (const char* method : {"GET", "HEAD"}) {
    // The limit is 32 bytes and the GET head is 42: 25 up to the end of the Host line and 17 for
    // the X line with the empty line. The HEAD variant is one byte longer.
    RequestParser p(32);
    RequestHead h;
    ASSERT_EQ(p.parse(std::string(method) + " / HTTP/1.1\r\nHost: x\r\nX: 0123456789\r\n\r\n", h), ParseStatus::error);
    std::string out;
    http::error_response(out, p.error(), p.head_request());
    EXPECT_EQ(out,
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  }
  // A body whose chunked framing broke is answered as a malformed request.
  std::string out;
  // This error comes from the body decoder, not from a RequestParser, so the code is passed
  // directly. Only both ends of the answer are compared, because the Date field lies between them.
  http::error_response(out, http::errc::bad_chunked_encoding, false);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(out.ends_with("\r\n\r\n400 Bad Request"));
}

TEST(RequestParser, Persistence) {
  struct Case {
    std::string in;
    bool keep_alive, client_close, expect;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, false, false},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: upgrade, close\r\n\r\n", false, true, false},
      {"GET / HTTP/1.0\r\n\r\n", false, false, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false, false},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", true, false, true},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", true, false, false},  // no body
      // A list of expectations: 100-continue as any member.
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue, foo\r\nContent-Length: 1\r\n\r\n", true, false, true},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: foo ,100-CONTINUE\r\nContent-Length: 1\r\n\r\n", true, false, true},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continued\r\nContent-Length: 1\r\n\r\n", true, false, false},
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    RequestHead h;
    ASSERT_EQ(parse_whole(c.in, h), ParseStatus::complete);
    EXPECT_EQ(h.keep_alive, c.keep_alive);
    EXPECT_EQ(h.client_close, c.client_close);
    EXPECT_EQ(h.expect_continue, c.expect);
  }
}

// Pins the limit to the byte. The parser is reset before each new input, because a finished or
// failed parse otherwise leaves its state behind.
TEST(RequestParser, LimitCountsTheWholeHead) {
  RequestParser p(64);
  RequestHead h;
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
  // The start is 28 bytes and the ending 4, so 32 letters fill the head to exactly 64. The limit
  // is inclusive, and the "next" that follows in the buffer does not count against it.
  std::string at = start + std::string(64 - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(at.size(), 64u);
  EXPECT_EQ(p.parse(at + "next", h), ParseStatus::complete);
  p.reset();
  // One letter more makes 65 bytes, the smallest head that must be refused.
  std::string over = start + std::string(64 - start.size() - 3, 'a') + "\r\n\r\n";
  EXPECT_EQ(p.parse(over, h), ParseStatus::error);
  EXPECT_EQ(p.error(), http::errc::header_too_large);
  p.reset();
  EXPECT_EQ(p.parse(std::string(63, 'G'), h), ParseStatus::need_more);
  // No reset here: this continues the 63-byte parse. With 64 bytes seen and no end in sight, a
  // valid head could no longer fit, so the parser refuses at once instead of waiting for a 65th
  // byte.
  EXPECT_EQ(p.parse(std::string(64, 'G'), h), ParseStatus::error);
  EXPECT_EQ(p.error(), http::errc::header_too_large);
  // Leading empty lines count too.
  p.reset();
  EXPECT_EQ(p.parse("\r\n" + at, h), ParseStatus::error);
  EXPECT_EQ(p.error(), http::errc::header_too_large);
}

TEST(RequestParser, ReusedForPipelinedRequests) {
  std::string a = "GET /a HTTP/1.1\r\nHost: x\r\nX-One: 1\r\n\r\n";
  std::string b = "GET /b HTTP/1.1\r\nHost: y\r\n\r\n";
  std::string both = a + b;
  RequestParser p;
  RequestHead h;
  ASSERT_EQ(p.parse(both, h), ParseStatus::complete);
  EXPECT_EQ(h.target, "/a");
  std::size_t used = p.head_size();
  EXPECT_EQ(used, a.size());
  p.reset();
  ASSERT_EQ(p.parse(std::string_view(both).substr(used), h), ParseStatus::complete);
  EXPECT_EQ(h.target, "/b");
  EXPECT_EQ(h.host, "y");
  EXPECT_FALSE(h.header.has("X-One"));
  // A third head with no Host (HTTP/1.0) has no host, not the one before it; its fields are its own.
  std::string c = "GET /c HTTP/1.0\r\nx-two: 2\r\n\r\n";
  p.reset();
  ASSERT_EQ(p.parse(c, h), ParseStatus::complete);
  EXPECT_EQ(h.host, "");
  EXPECT_EQ(h.header.size(), 1u);
  EXPECT_EQ(h.header.get("X-Two"), "2");
  EXPECT_FALSE(h.header.has("Host"));
}

// Decodes in two pieces split at `split`; returns the body, or "<error>".
std::string decode_split(std::string_view in, std::size_t split, std::size_t* consumed_total = nullptr) {
  ChunkedDecoder d;
  std::string body;
  char out[7];  // small, so output-full stops are exercised too
  std::size_t used = 0;
  std::string_view parts[2] = {in.substr(0, split), in.substr(split)};
  for (std::string_view part : parts) {
    // A decode() call may stop early because the output is full, so the same piece is offered
    // again, less what was consumed. A chunk of 10 bytes needs at least two calls with this 7-byte
    // buffer.
    while (!part.empty()) {
      auto r = d.decode(part.data(), part.size(), out, sizeof out);
      body.append(out, r.produced);
      part.remove_prefix(r.consumed);
      used += r.consumed;
      if (r.status == ChunkedDecoder::Status::error) return "<error>";
      if (r.status == ChunkedDecoder::Status::done) {
        if (consumed_total) *consumed_total = used;
        return body;
      }
      // A call that neither reads nor writes would repeat forever; returning a marker turns that
      // into a failed comparison instead of a hung test.
      if (r.consumed == 0 && r.produced == 0) return "<stuck>";
    }
  }
  // Reached when the input ran out before the decoder reported the end. "0\r\n" lands here, as the
  // empty line that closes the trailers is still missing.
  return d.done() ? body : "<incomplete>";
}

TEST(ChunkedDecoder, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Extensions and trailers are checked for syntax but leave no trace in the output. The "too
  // large" size is hexadecimal, 2 to the power of 60: it would fit in 64 bits and is refused all
  // the same.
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
    for (std::size_t split = 0; split <= c.in.size(); ++split) {
      ASSERT_EQ(decode_split(c.in, split), c.out) << "split " << split;
    }
  }
}

TEST(ChunkedDecoder, StopsAtTheEndAndSkips) {
  std::string in = "4\r\nwxyz\r\n0\r\n\r\nGET / HTTP/1.1";
  std::size_t used = 0;
  EXPECT_EQ(decode_split(in, 3, &used), "wxyz");
  // "GET / HTTP/1.1" is 14 characters. The decoder must leave them unread, since they belong to
  // the next request on the connection.
  EXPECT_EQ(used, in.size() - 14);

  // With no output buffer the body is skipped, at most cap bytes per call.
  ChunkedDecoder d;
  // With a null buffer, produced counts the skipped body bytes. The cap of 2 stops the call in the
  // middle of the 4-byte chunk, and the next call picks up there with the remaining 2 and runs to
  // the end.
  auto r = d.decode(in.data(), in.size(), nullptr, 2);
  EXPECT_EQ(r.produced, 2u);
  EXPECT_EQ(r.status, ChunkedDecoder::Status::more);
  r = d.decode(in.data() + r.consumed, in.size() - r.consumed, nullptr, 100);
  EXPECT_EQ(r.produced, 2u);
  EXPECT_EQ(r.status, ChunkedDecoder::Status::done);
}

TEST(ChunkedDecoder, SizeLineIsBounded) {
  ChunkedDecoder d;
  // The line is two bytes over the maximum and has no CRLF yet. Its extension name is otherwise
  // valid, so only the length can cause the refusal; without a bound a peer could send such a line
  // endlessly.
  std::string line = "1;" + std::string(ChunkedDecoder::kMaxSizeLine, 'a');
  auto r = d.decode(line.data(), line.size(), nullptr, 10);
  EXPECT_EQ(r.status, ChunkedDecoder::Status::error);
  EXPECT_EQ(d.error(), http::errc::bad_chunked_encoding);
  // reset() must clear the error too, or a decoder reused for another body would still report the
  // old one.
  d.reset();
  EXPECT_FALSE(d.error());
}

// ---- the header map ----

std::string dump(const http::Header& h) {
  std::string out;
  for (const http::Header::Field& f : h) {
    out.append(f.name);
    out.append("=");
    out.append(f.value);
    out.append(";");
  }
  return out;
}

// A parsed head's fields: names as sent, lookups blind to case and exact about the name's length,
// values trimmed, several lines of a name in order; a copy (as a held answer keeps) reads the same.
TEST(RequestFields, LookupsOverTheParsedLines) {
  const std::string in =
      "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a: \t 2 \r\nX-AB: 3\r\nUser-Agent: a:b: c\r\n"
      "X-Empty:\r\n\r\n";
  RequestHead h;
  RequestParser p;
  ASSERT_EQ(p.parse(in, h), ParseStatus::complete);
  const http::RequestFields copy = h.header;
  for (const http::RequestFields* f : {static_cast<const http::RequestFields*>(&h.header), &copy}) {
    EXPECT_EQ(f->size(), 6u);
    EXPECT_EQ(f->get("X-A"), "1");
    EXPECT_EQ(f->values("X-A"), (std::vector<std::string_view>{"1", "2"}));
    EXPECT_EQ(f->get("x-ab"), "3");
    EXPECT_EQ(f->get("USER-AGENT"), "a:b: c");
    EXPECT_TRUE(f->has("X-Empty"));
    EXPECT_EQ(f->get("X-Empty"), "");
    EXPECT_FALSE(f->has("X"));
    EXPECT_FALSE(f->has("X-A:"));
    EXPECT_FALSE(f->has("GET / HTTP/1.1"));  // the request line is no field
    EXPECT_TRUE(f->values("X-B").empty());
    std::vector<std::string> seen;
    for (const auto& [name, value] : *f) seen.push_back(std::string(name) + "=" + std::string(value));
    EXPECT_EQ(seen, (std::vector<std::string>{"Host=h", "X-A=1", "x-a=2", "X-AB=3", "User-Agent=a:b: c", "X-Empty="}));
  }
  // Fields added by hand read as parsed ones do.
  http::RequestFields added;
  added.add("X-A", "1");
  added.add("x-a", "2");
  EXPECT_EQ(added.values("X-a"), (std::vector<std::string_view>{"1", "2"}));
  added.clear();
  EXPECT_TRUE(added.empty());
  EXPECT_FALSE(added.has("X-A"));
}

TEST(Header, AddSetDelGetInOrder) {
  http::Header h;
  h.add("content-type", "text/plain");
  h.add("X-a", "1");
  h.add("x-A", "2");
  h.add("Vary", "");
  h.add("we!rd name", "v");  // not a token: kept as it is
  // Names are put in canonical case on the way in, and a repeated name stays a separate field at
  // its own place. The name with a space is stored unchanged.
  EXPECT_EQ(dump(h), "Content-Type=text/plain;X-A=1;X-A=2;Vary=;we!rd name=v;");
  EXPECT_EQ(h.size(), 5u);
  EXPECT_EQ(h.get("x-a"), "1");
  EXPECT_EQ(h.values("X-A"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(h.has("vary"));
  // A missing field and an empty one both read as "". Only has() tells them apart, as the Vary
  // field above shows.
  EXPECT_EQ(h.get("missing"), "");
  h.set("x-a", "3");
  // set() removes both X-A fields and appends the new one at the end; it does not reuse the place
  // of the first.
  EXPECT_EQ(dump(h), "Content-Type=text/plain;Vary=;we!rd name=v;X-A=3;");
  h.del("CONTENT-TYPE");
  h.del("missing");
  EXPECT_EQ(dump(h), "Vary=;we!rd name=v;X-A=3;");
  EXPECT_EQ(h.size(), 3u);
  // Values that view the header itself survive the buffer moving under them.
  for (int i = 0; i < 200; ++i) h.add("Copy", h.get("X-A"));
  EXPECT_EQ(h.values("copy").size(), 200u);
  EXPECT_EQ(h.get("Copy"), "3");
  // The argument again views the header's own storage, and here set() also removes a field, so the
  // bytes it points at may move before they are copied.
  h.set("X-A", h.get("Vary"));
  EXPECT_EQ(h.get("X-A"), "");
  // The name to delete is itself a view of the field being removed, so it must stay usable until
  // the last comparison is done.
  h.del(h.begin()->name);
  EXPECT_FALSE(h.has("Vary"));
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.begin(), h.end());
}

// Case is ignored for ASCII letters only, at every length and every position of a word.
TEST(Header, IequalsFoldsLettersOnly) {
  for (std::size_t n = 0; n <= 20; ++n) {
    std::string a(n, 'k'), b(n, 'K');
    EXPECT_TRUE(http::iequals(a, b)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      for (auto [x, y] : {std::pair{'@', '`'}, std::pair{'[', '{'}, std::pair{'\xc1', '\xe1'}, std::pair{'-', '\r'},
                          std::pair{'A', 'b'}}) {
        std::string c = a, d = b;
        c[i] = x;
        d[i] = y;
        EXPECT_FALSE(http::iequals(c, d)) << n << " " << i;
        d[i] = x;
        EXPECT_TRUE(http::iequals(c, d)) << n << " " << i;
      }
    }
  }
  EXPECT_FALSE(http::iequals("abc", "abcd"));
}

// Canonical names at every length and position of a word, against the rule written out byte by
// byte: upper case at the start and after '-', lower case elsewhere, any other token byte as it is,
// and a name with a byte that is not a token kept as given.
TEST(Header, CanonicalNamesAtEveryLengthAndPosition) {
  auto expected = [](std::string_view name) {
    std::string out(name);
    bool first = true;
    for (char& c : out) {
      if (!http::is_token_char(static_cast<unsigned char>(c))) return std::string(name);
      if (c >= 'a' && c <= 'z' && first) c = static_cast<char>(c - 32);
      if (c >= 'A' && c <= 'Z' && !first) c = static_cast<char>(c + 32);
      first = c == '-';
    }
    return out;
  };
  for (std::size_t n = 1; n <= 20; ++n) {
    for (std::size_t i = 0; i < n; ++i) {
      for (char x : {'-', 'a', 'Z', '0', '9', '_', '~', '@', '[', '`', '{', ' ', '\xc3', '\x7f'}) {
        for (std::string base : {std::string(n, 'x'), std::string(n, 'Q'), std::string(n, '-')}) {
          base[i] = x;
          if (i + 1 < n) base[i + 1] = 'k';
          http::Header h;
          h.add(base, "v");
          EXPECT_EQ(h.begin()->name, expected(base)) << base;
          EXPECT_EQ(http::canonical_name(base), expected(base)) << base;
        }
      }
    }
  }
}

TEST(Header, KnowsWhetherEveryNameIsAToken) {
  http::Header h;
  EXPECT_TRUE(h.names_are_tokens());
  EXPECT_EQ(h.add_token("x-one", "1"), "X-One");
  EXPECT_EQ(h.add_token("bad name", "2"), "");
  EXPECT_EQ(h.add_token("", "3"), "");
  EXPECT_EQ(dump(h), "X-One=1;");
  EXPECT_TRUE(h.names_are_tokens());
  h.add("we!rd name", "a");
  h.add("", "b");
  h.add("we!rd name", "c");
  EXPECT_FALSE(h.names_are_tokens());
  h.del("WE!RD NAME");
  EXPECT_FALSE(h.names_are_tokens());
  http::Header copy = h;
  h.del("");
  EXPECT_TRUE(h.names_are_tokens());
  EXPECT_FALSE(copy.names_are_tokens());
  copy.clear();
  EXPECT_TRUE(copy.names_are_tokens());
}

TEST(Header, CopiesAndMovesAreIndependent) {
  http::Header a;
  a.add("A", "1");
  http::Header b = a;
  b.add("B", "2");
  http::Header c;
  c.add("Z", std::string(100000, 'z'));  // large storage, replaced by a small copy
  // Assignment has to replace the contents entirely: neither the Z field nor its length may
  // survive in the small copy.
  c = b;
  http::Header d = std::move(c);
  a = d;
  EXPECT_EQ(dump(a), "A=1;B=2;");
  EXPECT_EQ(dump(b), "A=1;B=2;");
  EXPECT_EQ(dump(d), "A=1;B=2;");
  // Emptying a must leave d alone, which shows that the earlier assignment copied the storage
  // instead of sharing it.
  a = http::Header();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(dump(d), "A=1;B=2;");
}

// The cost of a field is its bytes plus a small constant, whatever the shape, and a large buffer
// goes back on clear() while a small one is kept.
TEST(Header, StorageIsTheBytesPlusAFewPerField) {
  struct Shape {
    const char* name;
    std::size_t count;
    std::string field_name, value;
  };
  // Each shape comes to around a megabyte within its bound, but spread differently. The 260000
  // one-byte names are the hardest: 260000 bytes of payload may take at most 1300000.
  const Shape shapes[] = {
      {"one long value", 1, "X-Long", std::string(1 << 20, 'v')},
      {"many empty fields", 260000, "a", ""},
      {"many short fields", 40000, "X-Field-Name", "short value"},
      {"many long names", 1000, std::string(1000, 'n'), "v"},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    http::Header h;
    for (std::size_t i = 0; i < s.count; ++i) h.add(s.field_name, s.value);
    std::size_t payload = s.count * (s.field_name.size() + s.value.size());
    // At most 4 bytes of bookkeeping per field on top of name and value. bytes() is what is in
    // use; capacity() below is what is allocated.
    EXPECT_LE(h.bytes(), payload + s.count * 4);
    EXPECT_EQ(h.size(), s.count);
    EXPECT_EQ(h.values(s.field_name).size(), s.count);
    // Precondition for the check after clear(): only a buffer above kReleaseAbove is given back,
    // so a shape that stayed under it would test nothing.
    EXPECT_GT(h.capacity(), http::Header::kReleaseAbove);
    h.clear();
    EXPECT_EQ(h.capacity(), 0u);
  }
  http::Header small;
  small.add("A", "b");
  std::size_t cap = small.capacity();
  small.clear();
  EXPECT_EQ(small.capacity(), cap);
  // Without this, a header that allocated nothing would pass the comparison above as zero equal to
  // zero.
  EXPECT_GT(cap, 0u);
}

TEST(HttpDate, Format) {
  char buf[http::kHttpDateSize];
  // 784111777 seconds are 9075 whole days and 31777 seconds, which is 08:49:37. Day 0 was a
  // Thursday and 9075 leaves 3 when divided by 7, hence Sunday.
  http::format_http_date(784111777, buf);
  // The buffer has no room for a terminating zero, so the view is built with an explicit length.
  // The comparison also pins kHttpDateSize to 29.
  EXPECT_EQ(std::string_view(buf, sizeof buf), "Sun, 06 Nov 1994 08:49:37 GMT");
  http::format_http_date(0, buf);
  EXPECT_EQ(std::string_view(buf, sizeof buf), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http::http_date_now().size(), http::kHttpDateSize);
}

}  // namespace
