#include "fileserver/file_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <utility>
#include <vector>

#include "fileserver/open_file_cache.h"
#include "fileserver/range.h"
#include "fileserver/test/settled.h"
#include "fileserver/test/unprivileged.h"
#include "http/date.h"
#include "http/test/testing.h"
#include "tests/temp_dir.h"

namespace fileserver {
namespace {

namespace fs = std::filesystem;

constexpr std::time_t kMod = 784111777;
constexpr const char* kAt = "Sun, 06 Nov 1994 08:49:37 GMT";  // kMod
// One second before kMod, the smallest step an HTTP date can express, so a test using both dates
// pins down which side of equality a condition falls on.
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
// Both files outside the root hold this text, so finding it in a body proves that a request got
// out.
constexpr const char* kSecret = "TOP SECRET";
constexpr const char* kAlphabet = "abcdefghijklmnopqrstuvwxyz";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Holds copies of what the recorder caught, since the recorder and the server are gone when
// request() returns.
struct Answer {
  int code = 0;
  http::Header header;
  std::string body;

  // An absent field reads as "", so tests that must tell absent from empty use has().
  std::string_view get(std::string_view name) const { return header.get(name); }
  bool has(std::string_view name) const { return header.has(name); }
};

void set_mtime(const std::string& path, std::time_t t) {
  using namespace std::chrono;
  // The file clock may count from another epoch than the system clock, so the Unix time has to be
  // converted rather than used as a raw count.
  fs::last_write_time(path, file_clock::from_sys(sys_seconds(seconds(t))));
}

// A site root in a fresh temporary directory, with a secret file beside it (outside the root), served
// the way the service serves it: under "/app/".
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(root_);
    std::ofstream(base_ + "/secret.txt") << kSecret;
    std::ofstream(base_ + "/index.html") << kSecret;
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes or overwrites a file below the root, making missing parent directories. Creating an
  // entry also changes the time of the directory that holds it, so a test that checks a
  // directory's date calls dir() after its last put().
  void put(const std::string& rel, std::string_view content, std::time_t mtime = kMod) {
    fs::create_directories(fs::path(path(rel)).parent_path());
    // The temporary stream is closed at the end of this statement. Were it still open, its
    // buffered data would be written after set_mtime and move the time again.
    std::ofstream(path(rel), std::ios::binary) << content;
    set_mtime(path(rel), mtime);
  }
  // Also works on a directory that exists, and then just resets its time; dir("") does this for
  // the root itself.
  void dir(const std::string& rel, std::time_t mtime = kMod) {
    fs::create_directories(path(rel));
    set_mtime(path(rel), mtime);
  }

  // Sends one request with a new FileServer, so nothing carries over between requests in the
  // server object itself. The target is given raw, with its escapes and query.
  Answer request(const std::string& method, const std::string& target, const Headers& headers = {}) {
    http::testing::OwnedRequest req(method, target);
    // Fields are added one by one, so a name given twice stays two lines; the "on two lines" cases
    // depend on this.
    for (const auto& [name, value] : headers) req.header.add(name, value);
    http::testing::ResponseRecorder rec;
    FileServer files(root_);
    StripPrefix site("/app/", files);
    http::testing::serve(site, rec, req.req);
    return {rec.code, rec.sent_header, rec.body};
  }
  Answer get(const std::string& target, const Headers& headers = {}) { return request("GET", target, headers); }

  tests::TempDir dir_{"fileserver_test"};
  std::string base_ = dir_.str();
  std::string root_ = base_ + "/root";
};

// Checks the form shared by the plain-text errors: the message and a newline, with nosniff set.
// The file's date and length must be absent, since they would describe the file and not the error
// text.
void expect_error(const Answer& a, int code, std::string_view message) {
  EXPECT_EQ(a.code, code);
  EXPECT_EQ(a.body, std::string(message) + "\n");
  EXPECT_EQ(a.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(a.has("Last-Modified"));
  EXPECT_FALSE(a.has("Content-Length"));
}

// Builds the exact page expected for a directory. It neither sorts nor escapes: the caller gives
// the links in order, with the href already percent-encoded and the text already HTML-escaped.
std::string listing_of(std::initializer_list<std::pair<const char*, const char*>> links) {
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& [href, text] : links) page += std::string("<a href=\"") + href + "\">" + text + "</a>\n";
  return page + "</pre>\n";
}

TEST_F(FileServerTest, RootServesIndexHtml) {
  put("index.html", "<h1>hello</h1>");
  Answer a = get("/app/");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, "<h1>hello</h1>");
  EXPECT_EQ(a.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.get("Content-Length"), "14");
  EXPECT_EQ(a.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(a.get("Last-Modified"), kAt);

  put("docs/index.html", "docs");
  EXPECT_EQ(get("/app/docs/").body, "docs");
}

// The order is by the bytes of the real name: '.' (0x2E), '<' (0x3C), 'A' (0x41), then lower case.
// Sorting by href would put "%3C..." first, as '%' is 0x25. Directories are mixed in with files
// and get a slash. A name with a colon gets "./" in front, or a browser would take "a:" for a URL
// scheme.
TEST_F(FileServerTest, ListingIsExactSortedAndEscaped) {
  put("b.txt", "b");
  put("A.txt", "A");
  put(".hidden", "h");
  put("<&\"'>.txt", "x");
  dir("c d");
  dir("x:y");
  put("a:b", "file with a colon");
  // Must come after all the entries are made, because each one changed the root's modification
  // time.
  dir("", kMod);
  Answer a = get("/app/");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.get("Last-Modified"), kAt);
  EXPECT_EQ(a.body, listing_of({
                        {".hidden", ".hidden"},
                        {"%3C&%22%27%3E.txt", "&lt;&amp;&#34;&#39;&gt;.txt"},
                        {"A.txt", "A.txt"},
                        {"./a:b", "a:b"},
                        {"b.txt", "b.txt"},
                        {"c%20d/", "c d/"},
                        {"./x:y/", "x:y/"},
                    }));
  // The hidden file is served like any other.
  EXPECT_EQ(get("/app/.hidden").body, "h");
}

TEST_F(FileServerTest, ListingFollowsSymlinksForTheSlash) {
  dir("real");
  // The link's target is relative to the directory holding the link, so "real" is the one made
  // above.
  fs::create_directory_symlink("real", path("link"));
  // The target does not exist, so there is nothing to show that it is a directory: the name is
  // listed as it is, without a slash.
  fs::create_symlink("missing", path("dangling"));
  EXPECT_EQ(get("/app/").body, listing_of({{"dangling", "dangling"}, {"link/", "link/"}, {"real/", "real/"}}));
}

TEST_F(FileServerTest, LargeListing) {
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    names.push_back("file-with-a-rather-long-name-" + std::to_string(1000 + i) + ".txt");
    put(names.back(), "x");
  }
  std::string want = listing_of({});
  want.resize(want.size() - 7);  // before "</pre>\n"
  for (const auto& n : names) want += "<a href=\"" + n + "\">" + n + "</a>\n";
  want += "</pre>\n";
  Answer a = get("/app/");
  EXPECT_GT(a.body.size(), 2048u);
  EXPECT_EQ(a.body, want);
}

// "inner" in the answer shows that index.html was listed; a listing of docs itself would have
// shown "readme".
TEST_F(FileServerTest, IndexThatIsADirectoryIsListedInPlaceOfItsParent) {
  dir("docs/index.html");
  put("docs/index.html/inner", "i");
  put("docs/readme", "r");
  EXPECT_EQ(get("/app/docs/").body, listing_of({{"inner", "inner"}}));
}

// Locations are relative, so they hold whatever prefix was stripped. From "/app/docs" the link
// "docs/" replaces the last segment; from "/app/logo.png/" the last segment is empty, so
// "../logo.png" must first step up. The query is kept, with existing escapes left alone and raw
// bytes such as a space, 0x7F and 0x80 encoded.
TEST_F(FileServerTest, LocalRedirects) {
  put("logo.png", "png");
  dir("docs");
  dir("c d");
  dir("x:y");
  // The name contains a line break followed by what looks like a header. Location must carry it
  // encoded as %0D%0A, or it would start a header line of its own.
  dir("evil\r\nSet-Cookie: a=b");
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/app/index.html", "./"},
      {"/app/docs/index.html?x=1", "./?x=1"},
      {"/app/nothing/here/index.html", "./"},  // nothing is opened
      {"/app/docs", "docs/"},
      {"/app/docs?x=1&y=%20", "docs/?x=1&y=%20"},
      {"/app/docs?a b\x7f\x80", "docs/?a%20b%7F%80"},
      {"/app/logo.png/", "../logo.png"},
      {"/app/logo.png//?q", "../logo.png?q"},
      {"/app/docs/../logo.png/", "../logo.png"},
      {"/app/c%20d", "c%20d/"},
      {"/app/x:y", "./x:y/"},
      {"/app/evil%0D%0ASet-Cookie:%20a=b", "./evil%0D%0ASet-Cookie:%20a=b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = get(c.target);
    EXPECT_EQ(a.code, 301);
    EXPECT_EQ(a.get("Location"), c.location);
    EXPECT_EQ(a.body, "");
    EXPECT_FALSE(a.has("Content-Type"));
  }
}

TEST_F(FileServerTest, NotFound) {
  // Gives the NUL cases something to find: a C string ends at the NUL, so "b.txt%00" passed on
  // unchecked would open b.txt. It also makes "/app/b.txt/x" a path through a file, which is a 404
  // like a missing name.
  put("b.txt", "b");
  for (const char* target : {"/app/missing", "/app/missing/", "/app/b.txt/x", "/app/a%00b", "/app/%00", "/app/b.txt%00",
                             "/app/docs/%00/x"}) {
    SCOPED_TRACE(target);
    expect_error(get(target), 404, "404 page not found");
  }
}

TEST_F(FileServerTest, PrefixMustBeInBothForms) {
  put("b.txt", "b");
  EXPECT_EQ(get("/app/b.txt").code, 200);
  expect_error(get("/%61pp/b.txt"), 404, "404 page not found");  // decoded has it, raw does not
  expect_error(get("/other/b.txt"), 404, "404 page not found");
  expect_error(get("/app"), 404, "404 page not found");
}

// The escape is decoded before the file is looked up, so %2F separates directories just like a
// plain slash.
TEST_F(FileServerTest, EscapedSlashNamesAFileInASubdirectory) {
  put("a/b", "in a");
  Answer a = get("/app/a%2Fb");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, "in a");
}

TEST_F(FileServerTest, NoPathLeavesTheRoot) {
  // secret.txt and index.html lie one level above the root.
  put("sub/x", "x");
  // With base_ an absolute path this target has a double slash, and taking "/app/" off leaves an
  // absolute path. It must still be looked up below the root.
  std::string absolute = "/app/" + base_ + "/secret.txt";
  const std::vector<std::string> targets = {"/app/../secret.txt",
                                            "/app/%2e%2e/secret.txt",
                                            "/app/%2E%2E/secret.txt",
                                            "/app/..%2fsecret.txt",
                                            "/app/%2e%2e%2fsecret.txt",
                                            "/app/.%2e/secret.txt",
                                            "/app//../secret.txt",
                                            "/app/./../secret.txt",
                                            "/app/sub/../../secret.txt",
                                            "/app/sub/%2e%2e/%2e%2e/secret.txt",
                                            "/app/..\\secret.txt",
                                            "/app/%2e%2e%5csecret.txt",
                                            "/app/....//secret.txt",
                                            "/app/%252e%252e/secret.txt",
                                            "/app/../../../../../../../../" + base_ + "/secret.txt",
                                            absolute,
                                            "/app//" + base_ + "/secret.txt",
                                            "/app/../index.html/",
                                            "/app/..%2f",
                                            "/app/%2e%2e%2f%2e%2e%2f"};
  // The status is not checked, since the targets may end in different answers. What counts is that
  // neither the secret text nor the name of its file comes back.
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    Answer a = get(target);
    EXPECT_EQ(a.body.find(kSecret), std::string::npos);
    EXPECT_EQ(a.body.find("secret.txt"), std::string::npos);  // nor a listing of the parent
  }
}

// A known extension decides first, in any case of letters: LOGO.PNG is image/png though its
// content is text. The names without a known extension are judged by their first bytes.
TEST_F(FileServerTest, MediaTypes) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, because two rows contain NUL bytes and give their
    // length explicitly.
    std::string content;
    const char* type;
  } cases[] = {
      {"LOGO.PNG", "not really a png", "image/png"},
      {"style.css", "body{}", "text/css; charset=utf-8"},
      {"notes", "just some words\n", "text/plain; charset=utf-8"},
      {".hidden-notes", "remember\n", "text/plain; charset=utf-8"},
      {"page", "  <!DOCTYPE HTML><p>hi", "text/html; charset=utf-8"},
      {"picture", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png"},
      {"blob", std::string("\x01\x02\x03\x00", 4), "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.name, c.content);
    Answer a = get(std::string("/app/") + c.name);
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.get("Content-Type"), c.type);
    EXPECT_EQ(a.body, c.content);  // sniffing leaves the whole file to send
  }
}

TEST_F(FileServerTest, SniffingReadsOnlyTheHead) {
  // The text takes 19 bytes and the spaces 600, so the control bytes stand at offsets 619 and 620.
  // Near the start they make a file application/octet-stream, as "blob" in MediaTypes shows;
  // text/plain here means the type was chosen without looking that far.
  std::string content = "plain text up front" + std::string(600, ' ') + std::string("\x01\x02", 2);
  put("mixed", content);
  Answer a = get("/app/mixed");
  EXPECT_EQ(a.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.body, content);
}

TEST_F(FileServerTest, PermissionDenied) {
  put("private.txt", "private");
  put("open.txt", "open");
  ASSERT_EQ(::chmod(path("private.txt").c_str(), 0), 0);
  // mkdtemp makes the directory accessible to its owner alone. Without these two calls another
  // user could not reach the root at all, and open.txt would fail as well.
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  // Root may read a file of mode 0, so the check has to run without privileges. The lambda returns
  // a description of the first failure, or "" when all is well.
  testing::expect_unprivileged([&]() -> std::string {
    Answer denied = get("/app/private.txt");
    if (denied.code != 403 || denied.body != "403 Forbidden\n") {
      return "private.txt: " + std::to_string(denied.code) + " " + denied.body;
    }
    if (denied.get("Content-Type") != "text/plain; charset=utf-8") return "private.txt: Content-Type";
    // Shows that the 403 comes from the file's own mode and not from a directory that cannot be
    // entered.
    Answer open = get("/app/open.txt");
    if (open.code != 200 || open.body != "open") return "open.txt: " + std::to_string(open.code);
    return "";
  });
}

TEST_F(FileServerTest, ChangesAreSeenAtOnce) {
  put("news.txt", "old");
  EXPECT_EQ(get("/app/news.txt").body, "old");
  // The file is rewritten in place with the same modification time, so the change cannot be told
  // from that time; a server relying on it alone would still send "old".
  put("news.txt", "brand new");
  Answer a = get("/app/news.txt");
  EXPECT_EQ(a.body, "brand new");
  EXPECT_EQ(a.get("Content-Length"), "9");
  fs::remove(path("news.txt"));
  EXPECT_EQ(get("/app/news.txt").code, 404);
}

TEST_F(FileServerTest, EveryMethodIsServedLikeGet) {
  put("b.txt", "bee");
  // The method does not select an action: DELETE comes in the middle and the later methods still
  // get the file.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    SCOPED_TRACE(method);
    Answer a = request(method, "/app/b.txt");
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.body, "bee");
    EXPECT_EQ(a.get("Content-Length"), "3");
  }
  // HEAD announces the length and type that GET would have, but sends no body.
  Answer head = request("HEAD", "/app/b.txt");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.get("Content-Length"), "3");
  EXPECT_EQ(head.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head.get("Last-Modified"), kAt);
}

TEST_F(FileServerTest, LargeFileIsSentByteExact) {
  std::string content(5 << 20, '\0');
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 gen(42);
  for (char& c : content) c = static_cast<char>(gen());
  put("big.bin", content);
  Answer a = get("/app/big.bin");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.get("Content-Length"), std::to_string(5 << 20));
  EXPECT_EQ(a.get("Content-Type"), "application/octet-stream");
  // EXPECT_TRUE rather than EXPECT_EQ, which would print both 5 MiB strings on a mismatch.
  EXPECT_TRUE(a.body == content);
}

TEST_F(FileServerTest, NoLastModifiedForTheEpoch) {
  // Time 0 is taken as "no known time". The condition below names a later date, so it would give
  // 304 if it were evaluated.
  put("old.txt", "old", 0);
  Answer a = get("/app/old.txt");
  EXPECT_EQ(a.code, 200);
  EXPECT_FALSE(a.has("Last-Modified"));
  // Nor do date conditions apply.
  EXPECT_EQ(get("/app/old.txt", {{"If-Modified-Since", kAt}}).code, 200);
}

// If-Match overrides If-Unmodified-Since, and If-None-Match overrides If-Modified-Since. The file
// has no entity tag, so "x" matches nothing: If-Match then fails with 412 and If-None-Match lets
// the request through. "*" matches when it is the whole value; joined with another line it is a
// list and no longer counts. A matching If-None-Match gives 304 for GET and 412 for POST.
TEST_F(FileServerTest, ConditionalRequests) {
  put("b.txt", "bee");
  struct Case {
    const char* why;
    const char* method;
    Headers headers;
    int code;
  } cases[] = {
      {"IMS equal", "GET", {{"If-Modified-Since", kAt}}, 304},
      {"IMS equal, HEAD", "HEAD", {{"If-Modified-Since", kAt}}, 304},
      {"IMS older", "GET", {{"If-Modified-Since", kBefore}}, 200},
      {"IMS RFC 850", "GET", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 304},
      {"IMS asctime", "GET", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, 304},
      {"IMS unparseable", "GET", {{"If-Modified-Since", "06 Nov 1994"}}, 200},
      {"IMS on POST", "POST", {{"If-Modified-Since", kAt}}, 200},
      {"IMS under INM", "GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kAt}}, 200},
      {"INM *", "GET", {{"If-None-Match", "*"}}, 304},
      {"INM * on POST", "POST", {{"If-None-Match", "*"}}, 412},
      {"If-Match tag", "GET", {{"If-Match", "\"x\""}}, 412},
      {"If-Match *", "GET", {{"If-Match", "*"}}, 200},
      {"IUS older", "GET", {{"If-Unmodified-Since", kBefore}}, 412},
      {"IUS equal", "PUT", {{"If-Unmodified-Since", kAt}}, 200},
      {"IUS under If-Match", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}}, 200},
      {"IUS unparseable", "GET", {{"If-Unmodified-Since", "never"}}, 200},
      // A field on several lines: two dates are a list, and left out; tag lists are read whole.
      {"IMS on two lines", "GET", {{"If-Modified-Since", kAt}, {"If-Modified-Since", kAt}}, 200},
      {"IUS on two lines", "GET", {{"If-Unmodified-Since", kBefore}, {"If-Unmodified-Since", kBefore}}, 200},
      {"IUS on two lines, IMS on one",
       "HEAD",
       {{"If-Unmodified-Since", kBefore}, {"If-Unmodified-Since", kBefore}, {"If-Modified-Since", kAt}},
       304},
      {"If-Match *, then a tag", "GET", {{"If-Match", "*"}, {"If-Match", "\"x\""}}, 412},
      {"INM *, then a tag", "GET", {{"If-None-Match", "*"}, {"If-None-Match", "\"x\""}}, 200},
      {"INM empty, then * ", "POST", {{"If-None-Match", ""}, {"If-None-Match", "*"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Answer a = request(c.method, "/app/b.txt", c.headers);
    EXPECT_EQ(a.code, c.code);
    if (c.code == 200) {
      // One side must be a std::string: comparing two const char* would compare addresses.
      EXPECT_EQ(a.body, c.method == std::string("HEAD") ? "" : "bee");
      continue;
    }
    // Both 304 and 412 drop the fields that describe a body but keep Last-Modified.
    EXPECT_EQ(a.body, "");
    EXPECT_FALSE(a.has("Content-Type"));
    EXPECT_FALSE(a.has("Content-Length"));
    EXPECT_EQ(a.get("Last-Modified"), kAt);
  }
}

TEST_F(FileServerTest, UnchangedDirectoryIsNotModified) {
  put("b.txt", "b");
  // put() has just changed the root's time, so it is set back here.
  dir("", kMod);
  Answer a = get("/app/", {{"If-Modified-Since", kAt}});
  EXPECT_EQ(a.code, 304);
  EXPECT_EQ(a.body, "");
  EXPECT_FALSE(a.has("Content-Type"));
  EXPECT_EQ(get("/app/", {{"If-Modified-Since", kBefore}}).code, 200);
  // If-Modified-Since counts for GET and HEAD; any other method gets the listing.
  EXPECT_EQ(request("POST", "/app/", {{"If-Modified-Since", kAt}}).code, 200);
}

// The file has 26 bytes, so valid offsets are 0 to 25. "-3" starts at 26 - 3 = 23, and an end past
// the file is cut to 25. A range starting beyond the end is dropped if another remains: "100-,1-2"
// leaves one range and a plain 206. "0-20,5-25" asks for 21 + 21 = 42 bytes, so the whole file is
// sent. With no overlap the 416 states the size in Content-Range; for a malformed range it does
// not.
TEST_F(FileServerTest, Ranges) {
  put("abc.txt", kAlphabet);
  struct Case {
    const char* range;
    int code;
    const char* content_range;  // "" when absent
    const char* body;
  } cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/26", "abcde"},
      {"bytes=25-25", 206, "bytes 25-25/26", "z"},
      {"bytes=-3", 206, "bytes 23-25/26", "xyz"},
      {"bytes=20-", 206, "bytes 20-25/26", "uvwxyz"},
      {"bytes=20-1000", 206, "bytes 20-25/26", "uvwxyz"},
      {"bytes=-100", 206, "bytes 0-25/26", kAlphabet},
      {"bytes=100-,1-2", 206, "bytes 1-2/26", "bc"},
      {"bytes=0-20,5-25", 200, "", kAlphabet},  // adds up to more than the file
      {"bytes=26-", 416, "bytes */26", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */26", "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"bytes=0-1,x", 416, "", "invalid range\n"},
      {"items=0-1", 200, "", kAlphabet},  // a unit this server does not know: ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Answer a = get("/app/abc.txt", {{"Range", c.range}});
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.get("Content-Range"), c.content_range);
    EXPECT_EQ(a.body, c.body);
    if (c.code == 416) {
      // The table's text ends in a newline, which expect_error adds itself, so it is cut off here.
      expect_error(a, 416, std::string_view(c.body, std::strlen(c.body) - 1));
    } else {
      EXPECT_EQ(a.get("Content-Length"), std::to_string(std::strlen(c.body)));
      EXPECT_EQ(a.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.get("Accept-Ranges"), "bytes");
      EXPECT_EQ(a.get("Last-Modified"), kAt);
    }
  }

  Answer head = request("HEAD", "/app/abc.txt", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(head.code, 206);
  EXPECT_EQ(head.get("Content-Length"), "3");
  EXPECT_EQ(head.body, "");
}

// When Range applies and when it is ignored (the full answer), with conditions beside it, for a
// file and for a directory listing.
TEST_F(FileServerTest, WhenRangeAndConditionsApply) {
  put("abc.txt", kAlphabet);
  put("list/b.txt", "b");
  dir("list", kMod);
  const std::string many = [] {
    std::string h = "bytes=0-0";
    for (std::size_t i = 1; i <= kMaxRanges; ++i) h += "," + std::to_string(i % 26) + "-" + std::to_string(i % 26);
    return h;
  }();
  const std::string listing = listing_of({{"b.txt", "b.txt"}});
  struct Case {
    const char* why;
    const char* method;
    const char* target;
    Headers headers;
    int code;
    const char* content_range;  // "" when absent
    std::string body;
  } cases[] = {
      {"other unit", "GET", "/app/abc.txt", {{"Range", "items=0-1"}}, 200, "", kAlphabet},
      {"other unit, no overlap either", "GET", "/app/abc.txt", {{"Range", "pages=5000-"}}, 200, "", kAlphabet},
      {"POST", "POST", "/app/abc.txt", {{"Range", "bytes=0-1"}}, 200, "", kAlphabet},
      {"PUT", "PUT", "/app/abc.txt", {{"Range", "bytes=0-1"}}, 200, "", kAlphabet},
      {"DELETE", "DELETE", "/app/abc.txt", {{"Range", "bytes=0-1"}}, 200, "", kAlphabet},
      {"PATCH", "PATCH", "/app/abc.txt", {{"Range", "bytes=0-1"}}, 200, "", kAlphabet},
      {"POST, no overlap", "POST", "/app/abc.txt", {{"Range", "bytes=5000-"}}, 200, "", kAlphabet},
      {"POST, malformed", "POST", "/app/abc.txt", {{"Range", "bytes=5-1"}}, 200, "", kAlphabet},
      {"POST with If-Range", "POST", "/app/abc.txt", {{"Range", "bytes=0-1"}, {"If-Range", kAt}}, 200, "", kAlphabet},
      {"HEAD keeps 206", "HEAD", "/app/abc.txt", {{"Range", "bytes=0-1"}}, 206, "bytes 0-1/26", ""},
      {"HEAD with If-Range",
       "HEAD",
       "/app/abc.txt",
       {{"Range", "bytes=0-1"}, {"If-Range", kAt}},
       206,
       "bytes 0-1/26",
       ""},
      {"GET, If-Range same date",
       "GET",
       "/app/abc.txt",
       {{"Range", "bytes=0-1"}, {"If-Range", kAt}},
       206,
       "bytes 0-1/26",
       "ab"},
      {"GET, If-Range older",
       "GET",
       "/app/abc.txt",
       {{"Range", "bytes=0-1"}, {"If-Range", kBefore}},
       200,
       "",
       kAlphabet},
      {"GET, If-Range on two lines, the matching first",
       "GET",
       "/app/abc.txt",
       {{"Range", "bytes=0-1"}, {"If-Range", kAt}, {"If-Range", kBefore}},
       200,
       "",
       kAlphabet},
      {"GET, If-Range on two lines, the matching second",
       "GET",
       "/app/abc.txt",
       {{"Range", "bytes=0-1"}, {"If-Range", kBefore}, {"If-Range", kAt}},
       200,
       "",
       kAlphabet},
      {"more ranges than the bound", "GET", "/app/abc.txt", {{"Range", many}}, 200, "", kAlphabet},
      {"bound, HEAD", "HEAD", "/app/abc.txt", {{"Range", many}}, 200, "", ""},
      {"within the bound, more than the file",
       "GET",
       "/app/abc.txt",
       {{"Range", "bytes=0-20,5-25"}},
       200,
       "",
       kAlphabet},
      {"listing, IMS under INM",
       "GET",
       "/app/list/",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kAt}},
       200,
       "",
       listing},
      {"listing, IMS alone", "GET", "/app/list/", {{"If-Modified-Since", kAt}}, 304, "", ""},
      // A listing has no entity tag: If-None-Match, "*" too, is not evaluated, and rules out IMS.
      {"listing, INM *", "GET", "/app/list/", {{"If-None-Match", "*"}}, 200, "", listing},
      {"listing, INM * on POST", "POST", "/app/list/", {{"If-None-Match", "*"}}, 200, "", listing},
      {"listing, INM * and IMS",
       "GET",
       "/app/list/",
       {{"If-None-Match", "*"}, {"If-Modified-Since", kAt}},
       200,
       "",
       listing},
      {"listing, INM tag", "GET", "/app/list/", {{"If-None-Match", "\"x\""}}, 200, "", listing},
      {"listing, IMS on two lines",
       "GET",
       "/app/list/",
       {{"If-Modified-Since", kAt}, {"If-Modified-Since", kAt}},
       200,
       "",
       listing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Answer a = request(c.method, c.target, c.headers);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.get("Content-Range"), c.content_range);
    EXPECT_EQ(a.body, c.body);
    bool listing_page = std::string_view(c.target).ends_with("/");
    // A listing's 304 and 412 come before its Last-Modified is set.
    EXPECT_EQ(a.get("Last-Modified"), listing_page && c.code != 200 ? "" : kAt);
    if (c.code == 304 || c.code == 412) {
      EXPECT_FALSE(a.has("Content-Type"));
      continue;
    }
    if (listing_page) continue;
    EXPECT_EQ(a.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.get("Content-Length"), c.code == 206 ? "2" : "26");
  }
}

// Only the epoch and the zero time exactly mean "no time": a fraction of a second off either is a
// time, shown as its whole second and compared as that second, from a fresh open and from the cache.
// Runs on the temporary directory's filesystem and on tmpfs, which keeps times before 1901 as well.
TEST(SubSecondTimes, LastModifiedLeftOutOnlyForExactlyTheEpochOrTheZeroTime) {
  constexpr std::time_t kZeroTime = -62135596800;  // 0001-01-01 00:00:00 UTC
  struct Case {
    const char* why;
    timespec mtime;
    const char* shown;       // "" when no Last-Modified is sent
    const char* not_before;  // If-Unmodified-Since a second before the shown time: 412
  } cases[] = {
      {"the epoch", {0, 0}, "", ""},
      {"half a second after the epoch",
       {0, 500'000'000},
       "Thu, 01 Jan 1970 00:00:00 GMT",
       "Wed, 31 Dec 1969 23:59:59 GMT"},
      {"one nanosecond after the epoch", {0, 1}, "Thu, 01 Jan 1970 00:00:00 GMT", "Wed, 31 Dec 1969 23:59:59 GMT"},
      {"half a second before the epoch",
       {-1, 500'000'000},
       "Wed, 31 Dec 1969 23:59:59 GMT",
       "Wed, 31 Dec 1969 23:59:58 GMT"},
      {"the zero time", {kZeroTime, 0}, "", ""},
      {"half a second after the zero time",
       {kZeroTime, 500'000'000},
       "Mon, 01 Jan 0001 00:00:00 GMT",
       "Sun, 31 Dec 0000 23:59:59 GMT"},
  };
  std::vector<fs::path> parents = {fs::temp_directory_path()};
  if (fs::is_directory("/dev/shm")) parents.emplace_back("/dev/shm");
  std::size_t ran = 0;
  for (const fs::path& parent : parents) {
    const tests::TempDir dir("fileserver_times", parent);
    FileServer files(dir.str());
    auto get = [&](const std::string& target, const Headers& headers = {}) {
      http::testing::OwnedRequest req("GET", target);
      for (const auto& [name, value] : headers) req.header.add(name, value);
      http::testing::ResponseRecorder rec;
      http::testing::serve(files, rec, req.req);
      return Answer{rec.code, rec.sent_header, rec.body};
    };
    std::ofstream(dir / "t.txt") << "time";
    fs::create_directory(dir / "d");
    for (const Case& c : cases) {
      SCOPED_TRACE(parent.string() + ": " + c.why);
      timespec times[2] = {c.mtime, c.mtime};
      struct stat st {};
      bool kept = true;
      for (const char* rel : {"t.txt", "d"}) {
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / rel).c_str(), times, 0), 0);
        ASSERT_EQ(::stat((dir / rel).c_str(), &st), 0);
        kept = kept && st.st_mtim.tv_sec == c.mtime.tv_sec && st.st_mtim.tv_nsec == c.mtime.tv_nsec;
      }
      if (!kept) continue;  // a time this filesystem cannot hold
      ++ran;
      ASSERT_TRUE(testing::wait_until_settled(dir / "t.txt"));
      std::uint64_t hits = OpenFileCache::this_thread().counters().hits;
      for (int round = 0; round < 2; ++round) {  // the second round comes from the cache
        SCOPED_TRACE(round == 0 ? "opened" : "cached");
        Answer a = get("/t.txt");
        EXPECT_EQ(a.code, 200);
        EXPECT_EQ(a.has("Last-Modified"), *c.shown != '\0');
        EXPECT_EQ(a.get("Last-Modified"), c.shown);
        Answer listing = get("/d/");
        EXPECT_EQ(listing.code, 200);
        EXPECT_EQ(listing.get("Last-Modified"), c.shown);
        if (*c.shown == '\0') {
          // Nor do date conditions apply.
          EXPECT_EQ(get("/t.txt", {{"If-Modified-Since", kAt}}).code, 200);
          EXPECT_EQ(get("/t.txt", {{"If-Unmodified-Since", kBefore}}).code, 200);
          EXPECT_EQ(get("/d/", {{"If-Modified-Since", kAt}}).code, 200);
          continue;
        }
        EXPECT_EQ(get("/t.txt", {{"If-Modified-Since", c.shown}}).code, 304);
        EXPECT_EQ(get("/t.txt", {{"If-Modified-Since", c.not_before}}).code, 200);
        EXPECT_EQ(get("/t.txt", {{"If-Unmodified-Since", c.shown}}).code, 200);
        EXPECT_EQ(get("/t.txt", {{"If-Unmodified-Since", c.not_before}}).code, 412);
        EXPECT_EQ(get("/t.txt", {{"Range", "bytes=0-0"}, {"If-Range", c.shown}}).code, 206);
        EXPECT_EQ(get("/d/", {{"If-Modified-Since", c.shown}}).code, 304);
      }
      EXPECT_GT(OpenFileCache::this_thread().counters().hits, hits) << "the second round came from the cache";
      OpenFileCache::this_thread().clear();
    }
  }
  EXPECT_GE(ran, 4u) << "the times around the epoch are kept everywhere";
}

// A modification time past year 9999 (tmpfs stores one) is shown as the last second of 9999, and
// that value given back matches. Runs where /dev/shm keeps such a time.
TEST(FarFutureFile, LastModifiedIsClampedAndMatchesWhenSentBack) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  const tests::TempDir dir("fileserver_far", "/dev/shm");
  const std::string root = dir.str();
  const std::string file = root + "/far.txt";
  std::ofstream(file) << "far";
  const std::time_t far = http::unix_time(12000, 1, 1, 0, 0, 0);
  timespec times[2] = {{far, 0}, {far, 0}};
  struct stat st {};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0 || ::stat(file.c_str(), &st) != 0 ||
      st.st_mtim.tv_sec != far) {
    GTEST_SKIP() << "the filesystem does not keep a time past 9999";
  }
  const std::string shown = "Fri, 31 Dec 9999 23:59:59 GMT";
  struct Case {
    const char* why;
    const char* method;
    Headers headers;
    int code;
  } cases[] = {
      {"plain", "GET", {}, 200},
      {"IMS the value shown", "GET", {{"If-Modified-Since", shown}}, 304},
      {"IUS the value shown", "GET", {{"If-Unmodified-Since", shown}}, 200},
      {"If-Range the value shown", "GET", {{"Range", "bytes=0-0"}, {"If-Range", shown}}, 206},
  };
  ASSERT_TRUE(testing::wait_until_settled(file));  // old enough to be kept open
  FileServer files(root);
  std::uint64_t hits = OpenFileCache::this_thread().counters().hits;
  for (bool second : {false, true}) {  // the second round comes from the cache
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (second ? ", again" : ""));
      http::testing::OwnedRequest req(c.method, "/far.txt");
      for (const auto& [name, value] : c.headers) req.header.add(name, value);
      http::testing::ResponseRecorder rec;
      http::testing::serve(files, rec, req.req);
      EXPECT_EQ(rec.code, c.code);
      EXPECT_EQ(rec.sent_header.get("Last-Modified"), shown);
    }
  }
  EXPECT_GE(OpenFileCache::this_thread().counters().hits, hits + std::size(cases));
  OpenFileCache::this_thread().clear();
}

// No range can overlap a file of 0 bytes, yet the answer is a 200 and not a 416. A malformed range
// is still refused, so the header is parsed even for an empty file.
TEST_F(FileServerTest, RangeOnAnEmptyFileGetsTheWholeFile) {
  put("empty.txt", "");
  for (const char* range : {"bytes=0-", "bytes=5-10", "bytes=-1"}) {
    SCOPED_TRACE(range);
    Answer a = get("/app/empty.txt", {{"Range", range}});
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.get("Content-Length"), "0");
    EXPECT_FALSE(a.has("Content-Range"));
    EXPECT_EQ(a.body, "");
  }
  expect_error(get("/app/empty.txt", {{"Range", "bytes=3-1"}}), 416, "invalid range");
}

TEST_F(FileServerTest, IfRangeDecidesWhetherTheRangeStands) {
  put("abc.txt", kAlphabet);
  EXPECT_EQ(get("/app/abc.txt", {{"Range", "bytes=0-1"}, {"If-Range", kAt}}).code, 206);
  EXPECT_EQ(get("/app/abc.txt", {{"Range", "bytes=0-1"}, {"If-Range", kBefore}}).body, kAlphabet);
  // The file has no entity tag to compare with, so an If-Range holding a tag does not match and
  // the whole file is sent.
  EXPECT_EQ(get("/app/abc.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"tag\""}}).code, 200);
  // A range the If-Range rules out is not even parsed.
  EXPECT_EQ(get("/app/abc.txt", {{"Range", "bytes=9-1"}, {"If-Range", "\"tag\""}}).code, 200);
}

// Splits a multipart/byteranges body into its parts: (headers, data) pairs.
std::vector<std::pair<std::string, std::string>> parse_multipart(const std::string& body, const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> parts;
  const std::string delim = "--" + boundary;
  std::size_t pos = 0;
  // The first delimiter starts the body, without the line break that precedes the later ones, so
  // it is checked on its own.
  EXPECT_EQ(body.compare(0, delim.size() + 2, delim + "\r\n"), 0);
  pos = delim.size() + 2;
  while (true) {
    std::size_t head_end = body.find("\r\n\r\n", pos);
    // A body that breaks off just ends the loop, and the caller notices by the number of parts.
    if (head_end == std::string::npos) break;
    std::string headers = body.substr(pos, head_end - pos);
    std::size_t data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter and not to the data, so it is
    // part of what is searched for. An empty part is found too, with next equal to data_start.
    std::size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string::npos) break;
    parts.emplace_back(headers, body.substr(data_start, next - data_start));
    // Skips the line break and the delimiter. For boundary "B" and the body
    // "--B\r\nH\r\n\r\nd\r\n--B--\r\n", pos starts at 5, the data is the byte at 10 and next is
    // 11, so pos becomes 11 + 2 + 3 = 16. There "--\r\n" closes the body at its full size, 20.
    pos = next + 2 + delim.size();
    if (body.compare(pos, 4, "--\r\n") == 0) {
      EXPECT_EQ(pos + 4, body.size());
      break;
    }
    EXPECT_EQ(body.compare(pos, 2, "\r\n"), 0);
    pos += 2;
  }
  return parts;
}

TEST_F(FileServerTest, SeveralRangesGoAsMultipart) {
  std::string content(5000, '\0');
  // Steps of 7 through the alphabet (a, h, o, v, c, ...) repeat after 26 bytes, so data taken from
  // a slightly wrong offset does not compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
  put("data.txt", content);
  // Four ranges, out of order and with "-5" lying inside "4000-". They add up to 10 + 1000 + 5 + 1
  // = 1016 bytes, less than the file, so they stand. The parts must come in the order asked for,
  // neither sorted nor merged.
  Answer a = get("/app/data.txt", {{"Range", "bytes=0-9, 4000-, -5,100-100"}});
  ASSERT_EQ(a.code, 206);
  EXPECT_FALSE(a.has("Content-Range"));
  // The length covers the delimiters and the headers of the parts as well as the data.
  EXPECT_EQ(a.get("Content-Length"), std::to_string(a.body.size()));
  std::string_view type = a.get("Content-Type");
  const std::string_view prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix));
  std::string boundary(type.substr(prefix.size()));
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto parts = parse_multipart(a.body, boundary);
  struct Want {
    std::size_t first, last;
  } want[] = {{0, 9}, {4000, 4999}, {4995, 4999}, {100, 100}};
  // An ASSERT, because the loop indexes want by the number of parts received.
  ASSERT_EQ(parts.size(), std::size(want));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    std::string range = "bytes " + std::to_string(want[i].first) + "-" + std::to_string(want[i].last) + "/5000";
    EXPECT_EQ(parts[i].first, "Content-Range: " + range + "\r\nContent-Type: text/plain; charset=utf-8");
    // Both ends of a range are included, hence the + 1: 0-9 is ten bytes.
    EXPECT_TRUE(parts[i].second == content.substr(want[i].first, want[i].last - want[i].first + 1));
  }

  // Every answer gets a boundary of its own.
  Answer again = get("/app/data.txt", {{"Range", "bytes=0-1,3-4"}});
  // Two ranges are needed here too, since a single one is answered with the file's own type and no
  // boundary. The two values can then differ in the boundary alone.
  EXPECT_NE(again.get("Content-Type"), type);
}

}  // namespace
}  // namespace fileserver
