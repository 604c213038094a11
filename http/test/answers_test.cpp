/*
 * Checks the helpers that write short answers: HTML escaping, plain-text errors and redirects. The
 * two answer tests run the helper to completion against a recorder, then read back the status, the
 * sent headers and the body. Each table row or size gets a fresh recorder, so nothing carries over
 * between cases.
 */
#include "http/answers.h"

#include <gtest/gtest.h>

#include "http/test/testing.h"

namespace http {
namespace {

TEST(HtmlEscape, EscapesTheFiveCharacters) {
  std::string out = "x";
  // Text that already looks escaped is escaped again: the final "&amp;" becomes "&amp;amp;". The
  // leading "x" must survive, as the function appends.
  append_html_escaped(out, "a&b<c>d\"e'f&amp;");
  EXPECT_EQ(out, "xa&amp;b&lt;c&gt;d&#34;e&#39;f&amp;amp;");
}

TEST(ErrorAnswer, PlainTextWithOneLineFeed) {
  for (std::size_t size : {std::size_t{18}, std::size_t{127}, std::size_t{128}, std::size_t{5000}}) {
    SCOPED_TRACE(size);
    testing::ResponseRecorder rec;
    // Headers set earlier must not describe the error text: with 18 letters the body is 19 bytes,
    // so a kept length of 99 would misframe it.
    rec.header().set("Content-Length", "99");
    rec.header().set("Content-Type", "text/html");
    std::string message(size, 'm');
    run_to_completion(error_answer(rec, message, 404));
    EXPECT_EQ(rec.code, 404);
    EXPECT_EQ(rec.body, message + "\n");
    EXPECT_FALSE(rec.sent_header.has("Content-Length"));
    EXPECT_EQ(rec.sent_header.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.sent_header.get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(RedirectAnswer, BodyForGetOnlyAndASafeLocation) {
  struct Case {
    const char* method;
    const char* target;
    // Quotes, "&" and angle brackets stay as they are here and are escaped only in the body;
    // space, CR, LF and byte 0x80 are percent-encoded, so the target cannot start a new header
    // line.
    const char* location;
    const char* content_type;
    const char* body;
  } cases[] = {
      {"GET", "/app/", "/app/", "text/html; charset=utf-8", "<a href=\"/app/\">Temporary Redirect</a>.\n\n"},
      {"HEAD", "/app/", "/app/", "text/html; charset=utf-8", ""},
      {"POST", "/app/?x=1", "/app/?x=1", "", ""},
      {"GET", "/a?q=<\"&'>", "/a?q=<\"&'>", "text/html; charset=utf-8",
       "<a href=\"/a?q=&lt;&#34;&amp;&#39;&gt;\">Temporary Redirect</a>.\n\n"},
      {"GET", "/a b\r\nX: y\x80", "/a%20b%0D%0AX:%20y%80", "text/html; charset=utf-8",
       "<a href=\"/a%20b%0D%0AX:%20y%80\">Temporary Redirect</a>.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    testing::OwnedRequest req(c.method, "/");
    testing::ResponseRecorder rec;
    run_to_completion(redirect_answer(rec, req.req, c.target, 307));
    EXPECT_EQ(rec.code, 307);
    EXPECT_EQ(rec.sent_header.get("Location"), c.location);
    EXPECT_EQ(rec.sent_header.get("Content-Type"), c.content_type);
    EXPECT_EQ(rec.body, c.body);
  }
}

}  // namespace
}  // namespace http
