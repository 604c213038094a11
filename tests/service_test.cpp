// The service's own route table, handlers and masking, called without a network: requests go
// through the real router with the five routes that the process registers. The answers are seen as
// the handler or router leaves them (the HTTP server's framing, Content-Length and Date, comes on
// top of them and is tested end to end).

// The service itself, without its process entry (QUORPY_NO_ENTRY, set by quorpy_includes_main).
#include "main.cpp"  // NOLINT(bugprone-suspicious-include): compiled in whole, as the program is

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "http/test/testing.h"
#include "tests/temp_dir.h"

namespace {

struct Answer {
  int status = 0;       // 0 when no status was written
  std::string headers;  // "Name: value\n" per field, in order, as they were when the status was written
  std::string body;
};

// The service's routes on a router, serving a small site from a directory of its own.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(site.path() / "hello.txt") << "hi";
    previous = std::filesystem::current_path();
    std::filesystem::current_path(site.path());  // "/app/" serves the working directory
    files = registerRoutes(mux, srv);
  }
  void TearDown() override { std::filesystem::current_path(previous); }

  Answer send(std::string method, std::string target, std::string body = {}) {
    http::testing::OwnedRequest req(std::move(method), std::move(target), std::move(body));
    http::testing::ResponseRecorder rec;
    http::testing::serve(mux, rec, req.req);
    Answer a;
    if (rec.wrote_header) a.status = rec.code;
    for (const auto& f : rec.sent_header) a.headers += std::string(f.name) + ": " + std::string(f.value) + "\n";
    a.body = rec.body;
    return a;
  }
  std::int32_t hits() const { return srv.fileServerHits.load(); }

  tests::TempDir site{"quorpy-service-test"};
  std::filesystem::path previous;
  server srv;
  router::Mux mux;
  std::unique_ptr<http::Handler> files;
};

const std::string kPlain = "Content-Type: text/plain; charset=utf-8\n";
const std::string kError = kPlain + "X-Content-Type-Options: nosniff\n";
const std::string kHtml = "Content-Type: text/html; charset=utf-8\n";
const std::string kJson = "Content-Type: application/json\n";
const std::string k404 = "404 page not found\n";
const std::string k405 = "Method Not Allowed\n";

std::string redirectTo(const std::string& target, bool html) {
  return "Location: " + target + "\n" + (html ? kHtml : "");
}
std::string redirectBody(const std::string& target) { return "<a href=\"" + target + "\">Temporary Redirect</a>.\n\n"; }
std::string metricsPage(int hits) {
  return "\n\t<html>\n\t  <body>\n\t\t  <h1>Welcome, Quorpy Admin</h1>\n\t\t\t<p>Quorpy has been visited " +
         std::to_string(hits) + " times!</p>\n\t\t</body>\n\t</html>\n\t";
}

TEST_F(Service, AnswersEachRouteAsTheTableSays) {
  const struct {
    const char* method;
    std::string target;
    int status;
    std::string headers;
    std::string body;
    int hits;  // visits counted by this request
  } rows[] = {
      {"GET", "/api/healthz", 200, kPlain, "OK", 0},
      {"HEAD", "/api/healthz", 200, kPlain, "OK", 0},  // the server drops the body of HEAD
      {"GET", "/api/%68ealthz", 200, kPlain, "OK", 0},
      {"POST", "/api/healthz", 405, "Allow: GET, HEAD\n" + kError, k405, 0},
      {"get", "/api/healthz", 405, "Allow: GET, HEAD\n" + kError, k405, 0},
      {"POST", "/admin/metrics", 405, "Allow: GET, HEAD\n" + kError, k405, 0},
      {"GET", "/admin/reset", 405, "Allow: POST\n" + kError, k405, 0},
      {"HEAD", "/admin/reset", 405, "Allow: POST\n" + kError, k405, 0},
      {"GET", "/api/validate_quorp", 405, "Allow: POST\n" + kError, k405, 0},
      {"GET", "/api/healthz/", 404, kError, k404, 0},
      {"GET", "/", 404, kError, k404, 0},
      {"POST", "/admin", 404, kError, k404, 0},
      {"GET", "/api", 404, kError, k404, 0},
      {"GET", "/API/HEALTHZ", 404, kError, k404, 0},
      {"GET", "/app", 307, redirectTo("/app/", true), redirectBody("/app/"), 0},
      {"HEAD", "/app", 307, redirectTo("/app/", true), "", 0},
      {"POST", "/app?x=1", 307, redirectTo("/app/?x=1", false), "", 0},
      {"GET", "/api//healthz?x=1", 307, redirectTo("/api/healthz?x=1", true), redirectBody("/api/healthz?x=1"), 0},
      {"GET", "/app/../admin/metrics", 307, redirectTo("/admin/metrics", true), redirectBody("/admin/metrics"), 0},
      // The escaped dot is a segment of its own where the route is looked up, but decodes to "." in
      // the target; the target is never the scheme-relative "//".
      {"GET", "/app/%2e/..?q", 307, redirectTo("/?q", true), redirectBody("/?q"), 0},
      {"GET", "/app/hello.txt", 200, "", "hi", 1},
      {"DELETE", "/app/hello.txt", 200, "", "hi", 1},  // the file server takes every method
      {"GET", "/app/missing", 404, kError, k404, 1},
  };
  for (const auto& row : rows) {
    const std::int32_t before = hits();
    const Answer a = send(row.method, row.target);
    const std::string what = std::string(row.method) + " " + row.target;
    EXPECT_EQ(a.status, row.status) << what;
    if (row.headers.empty()) {
      EXPECT_NE(a.headers.find("Content-Type: text/plain; charset=utf-8\n"), std::string::npos) << what;
    } else {
      EXPECT_EQ(a.headers, row.headers) << what;
    }
    EXPECT_EQ(a.body, row.body) << what;
    EXPECT_EQ(hits() - before, row.hits) << what;
  }
}

TEST_F(Service, MetricsShowTheVisitsAndResetZeroesThem) {
  EXPECT_EQ(send("GET", "/admin/metrics").body, metricsPage(0));
  for (int i = 0; i < 3; ++i) send("GET", "/app/hello.txt");
  send("GET", "/app");  // a redirect of the router, not a visit
  const Answer page = send("GET", "/admin/metrics");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers, kHtml);
  EXPECT_EQ(page.body, metricsPage(3));

  const Answer reset = send("POST", "/admin/reset");
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.headers, kPlain);
  EXPECT_EQ(reset.body, "OK");
  EXPECT_EQ(hits(), 0);
  EXPECT_EQ(send("GET", "/admin/metrics").body, metricsPage(0));
}

TEST_F(Service, ValidationAnswers) {
  const std::string text140(140, 'a');
  std::string euros46, e70escaped, e70;
  for (int i = 0; i < 46; ++i) euros46 += "\xe2\x82\xac";
  for (int i = 0; i < 70; ++i) e70escaped += "\\u00e9", e70 += "\xc3\xa9";
  const std::string undecodable = "{\"error\":\"Unable to deserialize JSON\"}\n";
  const std::string tooLong = "{\"error\":\"Quorp is too long\"}\n";
  auto cleaned = [](const std::string& t) { return "{\"cleaned_body\":\"" + t + "\"}\n"; };
  const struct {
    std::string posted;
    int status;
    std::string answer;
  } rows[] = {
      {"{\"body\":\"" + text140 + "\"}", 200, cleaned(text140)},
      {"{\"body\":\"" + text140 + "b\"}", 400, tooLong},
      {"{\"body\":\"kerfuffle " + std::string(131, 'a') + "\"}", 400, tooLong},  // limit before masking
      {"{\"body\":\"" + euros46 + "\"}", 200, cleaned(euros46)},
      {"{\"body\":\"" + euros46 + "\xe2\x82\xac\"}", 400, tooLong},
      {"{\"body\":\"" + e70escaped + "\"}", 200, cleaned(e70)},
      {"{\"body\":\"I had a kerfuffle with Sharbert at FORNAX\"}", 200, cleaned("I had a **** with **** at ****")},
      {"{\"BODY\":\"<b>\"}", 200, cleaned("\\u003cb\\u003e")},
      {"{\"body\":null}", 200, cleaned("")},
      {"{}", 200, cleaned("")},
      {"null", 200, cleaned("")},
      {"{\"body\":\"fornax\"} trailing {", 200, cleaned("****")},
      {"", 400, undecodable},
      {" \r\n", 400, undecodable},
      {"{\"body\":1}", 400, undecodable},
      {"[\"body\"]", 400, undecodable},
      {"{\"body\":\"cut", 400, undecodable},
  };
  for (const auto& row : rows) {
    const Answer a = send("POST", "/api/validate_quorp", row.posted);
    EXPECT_EQ(a.status, row.status) << row.posted;
    EXPECT_EQ(a.headers, kJson) << row.posted;
    EXPECT_EQ(a.body, row.answer) << row.posted;
  }
}

TEST(MaskBannedWords, MasksWholePiecesBetweenSpaces) {
  const struct {
    std::string_view text;
    std::string_view cleaned;
  } rows[] = {
      {"", ""},
      {"kerfuffle", "****"},
      {"sharbert fornax kerfuffle", "**** **** ****"},
      {"FORNAX Sharbert kErFuFfLe", "**** **** ****"},
      {"\xe2\x84\xaa"
       "erfuffle",
       "****"},  // KELVIN SIGN for the k
      {"\xe2\x84\xaa"
       "ERFUFFLE x",
       "**** x"},
      {"kerfuffle! kerfuffles sharbert, fornax.", "kerfuffle! kerfuffles sharbert, fornax."},
      {"kerfuffle\tfornax", "kerfuffle\tfornax"},  // only the space byte separates
      {"kerfuffle\nfornax", "kerfuffle\nfornax"},
      {"kerfuffle\xc2\xa0"
       "fornax",
       "kerfuffle\xc2\xa0"
       "fornax"},                     // nor does a no-break space
      {"  kerfuffle  ", "  ****  "},  // every space stays where it was
      {" a  fornax ", " a  **** "},
      {"kerfuffl", "kerfuffl"},
      {"f\xc3\xb6rnax", "f\xc3\xb6rnax"},
      {"\xc4\xb0", "\xc4\xb0"},  // U+0130 lower-cases to "i", banned nowhere
      {"Kerfuffle a Sharbert", "**** a ****"},
  };
  for (const auto& row : rows) {
    char out[64];
    EXPECT_EQ(maskBannedWords(row.text, out), row.cleaned) << testing::PrintToString(std::string(row.text));
  }

  // Pieces and spaces at every offset of texts up to the longest accepted, so that a piece or a
  // space falls at each place a scan in fixed steps could get wrong.
  for (std::size_t lead = 0; lead + 30 <= maxQuorpBytes; ++lead) {
    const std::string text = std::string(lead, 'a') + " kerfuffle  b Fornax " + std::string(8, 'c');
    const std::string cleaned = std::string(lead, 'a') + " ****  b **** " + std::string(8, 'c');
    char out[maxQuorpBytes];
    EXPECT_EQ(maskBannedWords(text, out), cleaned) << text;
    const std::string tail = std::string(lead, ' ') + "sharbert";
    EXPECT_EQ(maskBannedWords(tail, out), std::string(lead, ' ') + "****") << tail;
  }
}

}  // namespace
