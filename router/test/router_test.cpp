#include "router/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "http/test/testing.h"

// Counts every allocation of the test binary, for the hit-path test below.
namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// GCC takes these replacements for a mismatched malloc/delete pair once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // Relaxed order is enough: the counter is a plain tally and publishes no other data.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhaustion here, while operator new must
  // return a non-null pointer even for size 0. Hence the request for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once and fails the same way.
void* operator new[](std::size_t n) { return operator new(n); }
// The memory comes from malloc, so each form of delete has to hand it to free; the sized forms
// have no use for the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// A handler that records its name when called and answers nothing itself.
class Stub final : public http::Handler {
 public:
  // Keeps a reference to called, not a copy, so that string must outlive the stub.
  Stub(std::string name, std::string& called) : name_(std::move(name)), called_(called) {}
  http::Task<void> serve(http::ResponseWriter&, http::Request&) override {
    called_ = name_;
    co_return;
  }

 private:
  std::string name_;
  std::string& called_;
};

struct Answer {
  std::string called;   // name of the handler that ran, "" when the router answered
  std::string route;    // the request's route as the router left it
  int status = 0;       // 0 when no status was written
  std::string headers;  // "Name: value\n" per field, in order, as they were when the status was written
  std::string body;
};

Answer run(router::Mux& mux, std::string& called, std::string method, std::string target, int minor = 1) {
  called.clear();
  http::testing::OwnedRequest req(std::move(method), std::move(target));
  req.req.minor = minor;
  http::testing::ResponseRecorder rec;
  http::testing::serve(mux, rec, req.req);
  Answer a;
  a.called = called;
  a.route = std::string(req.req.route);
  if (rec.wrote_header) a.status = rec.code;
  for (const auto& f : rec.sent_header) a.headers += std::string(f.name) + ": " + std::string(f.value) + "\n";
  a.body = rec.body;
  return a;
}

// The routes of the service, in the order it registers them.
class ServiceRoutes : public ::testing::Test {
 protected:
  ServiceRoutes() {
    // Without a method this pattern serves even an unknown one such as BREW, and its final "/"
    // claims everything below it.
    mux.handle("/app/", app);
    // Makes a handler that records name. Only the pointer is captured, which is enough because the
    // callers pass string literals. The returned lambda is a coroutine whose captures live in the
    // lambda object, so that object must outlive each task; the mux keeps it by owning the
    // handler.
    auto stub = [this](const char* name) {
      return [this, name](http::ResponseWriter&, http::Request&) -> http::Task<void> {
        called = name;
        co_return;
      };
    };
    mux.handle_func("GET /admin/metrics", stub("metrics"));
    mux.handle_func("POST /admin/reset", stub("reset"));
    mux.handle_func("POST /api/validate_quorp", stub("validate"));
    mux.handle_func("GET /api/healthz", stub("healthz"));
  }
  Answer get(std::string method, std::string target, int minor = 1) {
    return run(mux, called, std::move(method), std::move(target), minor);
  }

  // Declaration order matters: app refers to called, and mux holds the address of app without
  // owning it. Members are destroyed in reverse, so the mux goes first and the string last.
  std::string called;
  Stub app{"app", called};
  router::Mux mux;
};

const std::string kPlain = "Content-Type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff\n";
const std::string k405Body = "Method Not Allowed\n";
const std::string k404Body = "404 page not found\n";
const std::string kHtml = "Content-Type: text/html; charset=utf-8\n";

// Allow comes first because serve() sets it before it asks for the error answer, which adds the
// plain-text fields.
std::string allow(const std::string& methods) { return "Allow: " + methods + "\n" + kPlain; }
std::string location(const std::string& target) { return "Location: " + target + "\n"; }
// Takes the target already HTML-escaped, so a row spells out the escaping it expects instead of
// deriving it.
std::string redirect_body(const std::string& escaped_target) {
  return "<a href=\"" + escaped_target + "\">Temporary Redirect</a>.\n\n";
}

struct Row {
  const char* method;
  std::string target;
  std::string called;  // handler expected to run; the other fields are then unused
  int status;
  std::string headers;
  std::string body;
};

TEST_F(ServiceRoutes, AnswersEveryRequestAsTheTableSays) {
  // Two rows traced: POST /api/healthz ends at a node whose exact list holds only GET, so there is
  // no handler; its subtree list is empty, so there is no redirect, and the methods collected
  // there give 405 with "GET, HEAD". GET /api/healthz/ reaches the same node with a trailing "/",
  // where exact patterns do not count, so no methods are collected and the answer is 404.
  const Row rows[] = {
      // Handlers.
      {"GET", "/api/healthz", "healthz", 0, "", ""},
      {"HEAD", "/api/healthz", "healthz", 0, "", ""},
      {"GET", "/api/%68ealthz", "healthz", 0, "", ""},
      {"GET", "http://example.com/api/healthz?x=1", "healthz", 0, "", ""},
      {"GET", "/admin/metrics", "metrics", 0, "", ""},
      {"HEAD", "/admin/metrics", "metrics", 0, "", ""},
      {"POST", "/admin/reset", "reset", 0, "", ""},
      {"POST", "/api/validate_quorp", "validate", 0, "", ""},
      {"GET", "/app/", "app", 0, "", ""},
      {"DELETE", "/app/", "app", 0, "", ""},
      {"BREW", "/app/css/site.css?v=2", "app", 0, "", ""},
      // Cleaning sees "%2e%2e" as an ordinary segment; the file handler cleans the decoded path again.
      {"GET", "/app/%2e%2e/admin/metrics", "app", 0, "", ""},
      {"GET", "/app/a%2Fb", "app", 0, "", ""},

      // 405: the methods of the patterns on the path, sorted, GET bringing HEAD.
      {"POST", "/api/healthz", "", 405, allow("GET, HEAD"), k405Body},
      {"PUT", "/api/healthz", "", 405, allow("GET, HEAD"), k405Body},
      {"DELETE", "/api/healthz", "", 405, allow("GET, HEAD"), k405Body},
      {"OPTIONS", "/api/healthz", "", 405, allow("GET, HEAD"), k405Body},
      {"get", "/api/healthz", "", 405, allow("GET, HEAD"), k405Body},
      {"head", "/api/healthz", "", 405, allow("GET, HEAD"), k405Body},
      {"POST", "/admin/metrics", "", 405, allow("GET, HEAD"), k405Body},
      {"GET", "/admin/reset", "", 405, allow("POST"), k405Body},
      {"GET", "/api/validate_quorp", "", 405, allow("POST"), k405Body},
      // The server counts but does not send a HEAD body.
      {"HEAD", "/admin/reset", "", 405, allow("POST"), k405Body},

      // 404, never 405, off the patterns' paths.
      {"GET", "/api/healthz/", "", 404, kPlain, k404Body},
      {"GET", "/", "", 404, kPlain, k404Body},
      {"POST", "/", "", 404, kPlain, k404Body},
      {"GET", "/admin", "", 404, kPlain, k404Body},
      {"DELETE", "/admin", "", 404, kPlain, k404Body},
      {"GET", "/api", "", 404, kPlain, k404Body},
      {"HEAD", "/api", "", 404, kPlain, k404Body},
      {"GET", "/API/HEALTHZ", "", 404, kPlain, k404Body},
      {"POST", "/API/HEALTHZ", "", 404, kPlain, k404Body},
      {"GET", "/api/healthz/x", "", 404, kPlain, k404Body},
      {"GET", "/api%2Fhealthz", "", 404, kPlain, k404Body},  // an escaped "/" separates nothing
      {"GET", "/apps", "", 404, kPlain, k404Body},
      {"GET", "/api/heal thz", "", 404, kPlain, k404Body},
      // CONNECT paths are not cleaned, so no clean-path redirect.
      {"CONNECT", "/api//healthz", "", 404, kPlain, k404Body},

      // Trailing-slash redirect, for every method; only GET has a body, only GET and HEAD a type.
      {"GET", "/app", "", 307, location("/app/") + kHtml, "<a href=\"/app/\">Temporary Redirect</a>.\n\n"},
      {"HEAD", "/app", "", 307, location("/app/") + kHtml, ""},
      {"POST", "/app?x=1", "", 307, location("/app/?x=1"), ""},
      {"PUT", "/app", "", 307, location("/app/"), ""},
      {"CONNECT", "/app", "", 307, location("/app/"), ""},
      {"GET", "/ap%70", "", 307, location("/app/") + kHtml, redirect_body("/app/")},
      {"GET", "//app", "", 307, location("/app/") + kHtml, redirect_body("/app/")},

      // Clean-path redirect, whether or not the cleaned path matches.
      {"GET", "/api//healthz?x=1", "", 307, location("/api/healthz?x=1") + kHtml, redirect_body("/api/healthz?x=1")},
      {"GET", "/app/../admin/metrics", "", 307, location("/admin/metrics") + kHtml, redirect_body("/admin/metrics")},
      {"POST", "/app/../admin/metrics", "", 307, location("/admin/metrics"), ""},
      {"GET", "/app/./x/", "", 307, location("/app/x/") + kHtml, redirect_body("/app/x/")},
      {"GET", "/nowhere/../../x", "", 307, location("/x") + kHtml, redirect_body("/x")},
      {"GET", "http://example.com", "", 307, location("/") + kHtml, redirect_body("/")},
      // The body escapes what Location may carry raw.
      {"GET", "/api//healthz?a=1&b=<\"'>", "", 307, location("/api/healthz?a=1&b=<\"'>") + kHtml,
       redirect_body("/api/healthz?a=1&amp;b=&lt;&#34;&#39;&gt;")},

      // The asterisk form.
      {"GET", "*", "", 400, "Connection: close\n", ""},
      {"DELETE", "*", "", 400, "Connection: close\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    Answer a = get(row.method, row.target);
    EXPECT_EQ(a.called, row.called);
    // The stubs write nothing, so any status or header seen here would have come from the router
    // before it passed the request on.
    if (!row.called.empty()) {
      EXPECT_EQ(a.status, 0) << "the router wrote a status before the handler ran";
      EXPECT_EQ(a.headers, "");
      continue;
    }
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.headers, row.headers);
    EXPECT_EQ(a.body, row.body);
  }
}

// The sum is 9 for the opening tag up to the quote, 5 for "/app/", 2 for the closing quote and
// bracket, 18 for "Temporary Redirect", 5 for the end tag and full stop, and 2 newlines.
TEST_F(ServiceRoutes, RedirectBodyForAppIs41Bytes) { EXPECT_EQ(get("GET", "/app").body.size(), 41u); }

// Minor version 0 fails the proto_at_least(1, 1) test in serve(), so the 400 goes out without the
// Connection field that the table expects for HTTP/1.1.
TEST_F(ServiceRoutes, AsteriskOverHttp10KeepsTheConnection) {
  Answer a = get("GET", "*", 0);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.headers, "");
  EXPECT_EQ(a.body, "");
}

TEST_F(ServiceRoutes, ErrorAnswerReplacesHeadersAHandlerLeft) {
  // The recorder is made here instead of through run(), because the stale fields must be in place
  // before the router is called.
  http::testing::ResponseRecorder rec;
  rec.header().add("Content-Length", "99");
  rec.header().add("Content-Type", "application/json");
  http::testing::OwnedRequest req("GET", "/nowhere");
  http::testing::serve(mux, rec, req.req);
  EXPECT_EQ(rec.code, 404);
  EXPECT_FALSE(rec.sent_header.has("Content-Length"));
  // Comparing the whole list shows that the old type was replaced, not joined by a second value.
  EXPECT_EQ(rec.sent_header.values("Content-Type"), std::vector<std::string_view>{"text/plain; charset=utf-8"});
}

// Location never carries white space, control bytes or non-ASCII, from the query or the path.
TEST_F(ServiceRoutes, RedirectTargetsAreEscaped) {
  // The rows cover both kinds of redirect: "/app?..." takes the trailing-slash one, the others the
  // clean-path one. CR and LF become %0D%0A, so the text after them stays inside the Location
  // value. Quotes and angle brackets are escaped in the last row because they stand in the path;
  // in a query they stay raw, as a row of the large table shows.
  const struct {
    std::string target;
    std::string location;
  } rows[] = {
      {"/api//healthz?a b\x01\x7f\xff", "/api/healthz?a%20b%01%7F%FF"},
      {"/app?x\r\nSet-Cookie: a=1", "/app/?x%0D%0ASet-Cookie:%20a=1"},
      {"//\xc3\xa9/", "/%C3%A9/"},
      {"/a b/./c", "/a%20b/c"},
      {"/\"<x>\"/.", "/%22%3Cx%3E%22"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    Answer a = get("GET", row.target);
    EXPECT_EQ(a.status, 307);
    EXPECT_EQ(a.headers, location(row.location) + kHtml);
  }
}

TEST(CleanPath, Table) {
  // "/a/../../b/" traced: "a" gives "/a", the first ".." takes it back to "/", the second finds
  // nothing to remove, "b" gives "/b", and the final slash is put back for "/b/". Percent-encoded
  // dots are ordinary text at this level.
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"//", "/"},
      {"///a///b///", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {".", "/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"..", "/"},
      {"a/../..", "/"},
      {"/a/../../b/", "/b/"},
      {"/app/../admin/metrics", "/admin/metrics"},
      {"/.../a", "/.../a"},
      {"/..a/.b/a..", "/..a/.b/a.."},
      {"/a/%2e%2e/b", "/a/%2e%2e/b"},
      {"/a/%2E/b", "/a/%2E/b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    std::string cleaned = router::clean_path(row.in);
    EXPECT_EQ(cleaned, row.out);
    // is_clean_path() scans bytes on its own and does not call clean_path(), so this check is what
    // holds the two to the same rules. serve() relies on it when it skips cleaning.
    EXPECT_EQ(router::is_clean_path(row.in), cleaned == row.in);
    // A cleaned path must itself be clean, or following a clean-path redirect would lead to yet
    // another one.
    EXPECT_TRUE(router::is_clean_path(cleaned));
  }
}

TEST(Registration, RejectsMalformedPatterns) {
  std::string called;
  Stub h("h", called);
  // Some entries fail for a less obvious reason: "GET" and "GET\t/x" hold no space, so the whole
  // text is taken as a path that lacks its "/". "GET  /x" splits at the first space and leaves "
  // /x". "/%2e%2e/" passes the lexical check and is refused only after decoding.
  for (const char* p : {"",        "app/",   "GET",     "GET ",     " /x",    "GET  /x", "GET /a b",
                        "GET /x ", "G(T /x", "GET\t/x", "/a//b",    "/a/./b", "/a/../b", "/a/..",
                        "/a/%zz",  "/a/%4",  "/a%2Fb",  "/%2e%2e/", "/a\x01", "/a\x7f",  "http://host/x"}) {
    SCOPED_TRACE(p);
    // A conflict throws the same exception type, so each pattern gets an empty mux in which only
    // its own form can be at fault.
    router::Mux mux;
    EXPECT_THROW(mux.handle(p, h), std::invalid_argument);
  }
  router::Mux mux;
  EXPECT_THROW(mux.handle_func("/x", nullptr), std::invalid_argument);
}

TEST(Registration, RejectsTheSameMethodAndPathTwice) {
  std::string called;
  Stub h("h", called);
  router::Mux mux;
  // All of these can stand together: the method is compared with case, a missing method counts as
  // a value of its own, and "/x" and "/x/" go into separate lists of one node.
  for (const char* p : {"/app/", "GET /x", "POST /x", "/x", "/x/", "/", "HEAD /x", "get /x"}) {
    EXPECT_NO_THROW(mux.handle(p, h)) << p;
  }
  // Conflicts are found on decoded segments, so "/%61pp/" collides with "/app/" and "GET /%78"
  // with "GET /x".
  for (const char* p : {"/app/", "/%61pp/", "GET /x", "GET /%78", "/x", "/x/", "/"}) {
    EXPECT_THROW(mux.handle(p, h), std::invalid_argument) << p;
  }
}

// Precedence among overlapping patterns: the method first (then GET for HEAD, then no method), and
// within that an exact pattern before the deepest subtree.
TEST(Mux, PrefersMethodThenExactThenDeepestSubtree) {
  std::string called;
  std::vector<std::unique_ptr<Stub>> stubs;
  router::Mux mux;
  for (const char* p : {"/", "/a/", "/a/b/", "GET /a/b/c", "HEAD /h", "GET /h", "/h/", "GET /a/"}) {
    stubs.push_back(std::make_unique<Stub>(p, called));  // each stub is named for its pattern
    mux.handle(p, *stubs.back());
  }
  const struct {
    const char* method;
    const char* target;
    const char* called;
  } rows[] = {
      {"GET", "/zzz", "/"},        {"POST", "/a/x", "/a/"},
      {"GET", "/a/x", "GET /a/"},  {"GET", "/a/b/x", "GET /a/"},
      {"POST", "/a/b/x", "/a/b/"}, {"GET", "/a/b/c", "GET /a/b/c"},
      {"POST", "/a/b/c", "/a/b/"}, {"HEAD", "/h", "HEAD /h"},
      {"GET", "/h", "GET /h"},     {"HEAD", "/a/b/c", "GET /a/b/c"},
      {"POST", "/h/x", "/h/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    Answer a = run(mux, called, row.method, row.target);
    EXPECT_EQ(a.called, row.called);
    EXPECT_EQ(a.route, row.called);  // the pattern of the route that served it
  }
  // "/" serves POST /h, but "/h/" serves it exactly at its root: redirect there.
  Answer a = run(mux, called, "POST", "/h?q");
  EXPECT_EQ(a.status, 307);
  EXPECT_EQ(a.headers, location("/h/?q"));
  EXPECT_EQ(a.route, "");
}

// A connection reuses its request record: the router's own answer must not keep the route of the
// request before it.
TEST_F(ServiceRoutes, OwnAnswersLeaveNoRouteBehind) {
  const struct {
    const char* target;
    const char* route;
  } rows[] = {{"/api/healthz", "GET /api/healthz"}, {"/nope", ""}, {"/app/x", "/app/"}, {"//api/healthz", ""},
              {"/api/healthz", "GET /api/healthz"}, {"*", ""}};
  http::testing::OwnedRequest req("GET", "/");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    // only the target changes, as on a kept-alive connection: the rest of the record stays
    req.req.target = req.target = row.target;
    http::parse_request_target(req.target, req.path_storage, req.req.url);
    http::testing::ResponseRecorder rec;
    http::testing::serve(mux, rec, req.req);
    EXPECT_EQ(req.req.route, row.route);
  }
}

TEST(Mux, AllowListsMethodsOfThePathAndOfItsSubtree) {
  std::string called;
  Stub h("h", called);
  router::Mux mux;
  mux.handle("PUT /m", h);
  mux.handle("GET /m", h);
  mux.handle("DELETE /m/", h);
  mux.handle("PATCH /m/x/", h);
  // The DELETE subtree at "/m/" does not serve POST, so there is no redirect; its method is still
  // listed beside the exact ones.
  Answer a = run(mux, called, "POST", "/m");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.headers, allow("DELETE, GET, HEAD, PUT"));
  // Only subtree patterns reach below their own path, so GET and PUT of "/m" drop out while "/m/"
  // and "/m/x/" both contribute.
  a = run(mux, called, "POST", "/m/x/y");
  EXPECT_EQ(a.headers, allow("DELETE, PATCH"));
}

// A writer that keeps nothing, reusing its header storage like the server's connection does.
class NullWriter final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void write_header(int) override {}
  http::Task<http::IoResult> write(std::string_view data) override { co_return http::IoResult{data.size(), {}}; }
  http::Task<http::IoResult> send_file(http::FileBody, std::uint64_t, std::uint64_t count) override {
    co_return http::IoResult{count, {}};
  }
  void reset() { header_.clear(); }

 private:
  http::Header header_;
};

TEST_F(ServiceRoutes, HitPathAllocatesNothing) {
  // One target per way to match: plain text, a segment decoded during comparison, and a subtree
  // with a query.
  for (const char* target : {"/api/healthz", "/api/%68ealthz", "/app/css/site.css?v=1"}) {
    SCOPED_TRACE(target);
    http::testing::OwnedRequest req("GET", target);
    NullWriter w;
    // Starts at a value that fails the final check, so the test cannot pass if the measured part
    // is never reached.
    long during = -1;
    // The closure is a temporary that lives to the end of this full expression, which keeps its
    // captures valid while the coroutine runs. Keeping the task and running it in a later
    // statement would leave it with a destroyed closure.
    http::run_to_completion([&]() -> http::Task<void> {
      co_await mux.serve(w, req.req);  // warms the coroutine frame cache
      // The counter covers the whole process, so nothing but the ten calls may stand between the
      // two loads. The handler assigns the same name each time, which fits the storage that called
      // already has after the first call.
      long before = g_allocations.load();
      for (int i = 0; i < 10; ++i) co_await mux.serve(w, req.req);
      during = g_allocations.load() - before;
    }());
    EXPECT_FALSE(called.empty());
    EXPECT_EQ(during, 0);
  }
}

}  // namespace
