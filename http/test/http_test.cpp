// The server over real sockets: answer framing, persistent connections and pipelining, request
// bodies, limits, malformed requests, shutdown and the server's own log lines.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <span>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "http/date.h"
#include "http/error.h"
#include "http/request_parser.h"
#include "http/server.h"
#include "http/test/test_client.h"
#include "log/log.h"
#include "loop/timer.h"
#include "tests/wait_until.h"

namespace {

using namespace std::chrono_literals;
using http::Request;
using http::ResponseWriter;
using http::testing::Client;
using http::testing::Response;
using tests::wait_until;

std::string query_param(const Request& r, std::string_view key) {
  std::string_view q = r.url.raw_query;
  while (!q.empty()) {
    std::string_view item = q.substr(0, q.find('&'));
    std::size_t eq = item.find('=');
    if (item.substr(0, eq) == key) return eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1));
    if (item.size() == q.size()) break;
    q.remove_prefix(item.size() + 1);
  }
  return "";
}

long query_int(const Request& r, std::string_view key, long dflt) {
  std::string v = query_param(r, key);
  return v.empty() ? dflt : std::stol(v);
}

struct BodyResult {
  std::uint64_t count = 0;
  std::string data;  // the first 1 MiB
  http::error_code ec;
};

http::Task<BodyResult> read_body(Request& r, std::size_t piece = 65536) {
  BodyResult out;
  std::vector<char> buf(piece);
  for (;;) {
    http::IoResult res = co_await r.body->read(buf);
    if (out.data.size() < (1u << 20))
      out.data.append(buf.data(), std::min<std::size_t>(res.n, (1u << 20) - out.data.size()));
    out.count += res.n;
    if (res.ec) {
      if (res.ec != base::io_error::eof) out.ec = res.ec;
      co_return out;
    }
  }
}

// An unlinked temporary file of n bytes, 'A' + i % 23 at offset i, open for reading.
int test_file(long n) {
  char path[] = "/tmp/http_test_fileXXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  std::string content;
  for (long i = 0; i < n; ++i) content.push_back(static_cast<char>('A' + i % 23));
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  return fd;
}

// One handler whose behaviour the path picks, so every test can use the same server.
class TestHandler final : public http::Handler {
 public:
  std::atomic<int> calls{0};
  std::atomic<int> in_flight{0};  // requests for /held not yet let go
  std::atomic<bool> let_go{false};

  http::Task<void> serve(ResponseWriter& w, Request& r) override {
    ++calls;
    std::string_view p = r.url.path;
    if (p == "/hello") {
      w.header().add("content-type", "text/plain; charset=utf-8");
      co_await w.write("hello");
    } else if (p == "/prepared") {
      // The same head two ways: a field of the handler's, then fixed fields and a length either
      // added one by one (via=fields) or handed over as one prepared run.
      w.header().add("x-first", "1");
      constexpr std::string_view lines = "Last-Modified: Sun, 20 Dec 2026 11:55:21 GMT\r\nContent-Type: a/b\r\n";
      if (query_param(r, "via") == "fields") {
        w.header().add("Last-Modified", "Sun, 20 Dec 2026 11:55:21 GMT");
        w.header().add("Content-Type", "a/b");
        w.header().add("Content-Length", "3");
        w.write_header(200);
      } else {
        w.write_header_with(200, lines, 3);
      }
      co_await w.write(query_param(r, "body"));
    } else if (p == "/empty") {
    } else if (p == "/big") {
      // n bytes in pieces of k, byte i being 'a' + i % 26.
      long n = query_int(r, "n", 3000), k = query_int(r, "k", 1000);
      std::string piece;
      for (long done = 0; done < n; done += k) {
        piece.clear();
        for (long i = done; i < std::min(n, done + k); ++i) piece.push_back(static_cast<char>('a' + i % 26));
        co_await w.write(piece);
      }
    } else if (p == "/status") {
      w.write_header(static_cast<int>(query_int(r, "c", 200)));
      co_await w.write("body");
    } else if (p == "/inject") {
      w.header().set("X-Evil", "a\r\nSet-Cookie: b");
      w.header().set("Bad Name", "x");
      w.header().set("Content-Length", "junk");
      co_await w.write("ok");
    } else if (p == "/twice") {
      w.header().set("x-custom-thing", "1");
      w.write_header(201);
      w.header().set("X-Late", "1");
      w.write_header(500);
      co_await w.write("x");
    } else if (p == "/declared") {
      w.header().set("Content-Length", query_param(r, "cl"));
      std::string data(static_cast<std::size_t>(query_int(r, "w", 0)), 'z');
      http::IoResult res = co_await w.write(data);
      if (res.ec == http::errc::content_length_exceeded) w.header().set("X-Never", "1");
      last_write_n = res.n;
      last_write_ec = res.ec;
    } else if (p == "/echo") {
      BodyResult b = co_await read_body(r, static_cast<std::size_t>(query_int(r, "piece", 65536)));
      if (b.ec) {
        if (query_param(r, "answer") == "1") {
          w.write_header(422);
          co_await w.write("handler answer");
        }
        co_return;
      }
      co_await w.write(b.data);
    } else if (p == "/count") {
      BodyResult b = co_await read_body(r);
      co_await w.write(std::to_string(b.count) + (b.ec ? " error" : ""));
    } else if (p == "/noread") {
      co_await w.write("ok");
    } else if (p == "/first") {
      // The first n bytes of the body (fewer when it is shorter), the rest left unread.
      std::string got(static_cast<std::size_t>(query_int(r, "n", 3)), '\0');
      std::size_t n = 0;
      while (n < got.size()) {
        http::IoResult res = co_await r.body->read(std::span<char>(got).subspan(n));
        n += res.n;
        if (res.ec) break;
      }
      got.resize(n);
      co_await w.write(got);
    } else if (p == "/close") {
      w.header().set("Connection", "close");
      co_await w.write("bye");
    } else if (p == "/throw") {
      throw std::runtime_error("boom");
    } else if (p == "/info") {
      std::string s = std::string(r.method) + " " + std::string(r.target) + " host=" + std::string(r.host) +
                      " path=" + std::string(r.url.path) + " query=" + std::string(r.url.raw_query) +
                      " len=" + std::to_string(r.content_length);
      co_await w.write(s);
    } else if (p == "/file" || p == "/mapped") {
      // n bytes of a test file from offset 10, with Content-Length when cl=1; /mapped offers the
      // file mapped as well, with the length always declared. change=truncate cuts the file to
      // nothing once the head is made and before the body goes; change=stale gives the head's
      // metadata as older than the file's, as if the file had changed in between.
      bool mapped = p == "/mapped";
      long n = query_int(r, "n", mapped ? 1000 : 100000);
      if (mapped || query_param(r, "cl") == "1") w.header().set("Content-Length", std::to_string(n));
      auto size = static_cast<std::size_t>(n + 10);
      int fd = test_file(n + 10);
      struct stat st {};
      if (::fstat(fd, &st) != 0) std::abort();
      void* m = nullptr;
      if (mapped) {
        m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) std::abort();
        ++mappings_made;
      }
      http::FileBody file =
          http::FileBody::of(fd, st, mapped ? std::string_view(static_cast<const char*>(m), size) : "");
      std::string change = query_param(r, "change");
      if (change == "truncate" && ::ftruncate(fd, 0) != 0) std::abort();
      if (change == "stale") file.ctime.tv_sec -= 1;
      http::IoResult res = co_await w.send_file(file, 10, static_cast<std::uint64_t>(n));
      file_changed_seen += res.ec == http::errc::file_changed;
      if (m != nullptr) {
        ::munmap(m, size);
        ++mappings_gone;
      }
      ::close(fd);
    } else if (p == "/kept") {
      // n bytes from offset off (10) of a file of 9000 bytes made as test_file makes them and kept
      // open across requests, one file for each n, the head made from a fresh fstat.
      // op=rewrite first writes the file's bytes again lowercased and stamps other times;
      // op=stale gives the head's metadata as older than the file's.
      long n = query_int(r, "n", 1000);
      int fd = kept_file(n);
      std::string op = query_param(r, "op");
      if (op == "rewrite") {
        std::string lower;
        for (long i = 0; i < kKeptSize; ++i) lower.push_back(static_cast<char>('a' + i % 23));
        if (::pwrite(fd, lower.data(), lower.size(), 0) != static_cast<ssize_t>(lower.size())) std::abort();
        const timespec times[2] = {{0, UTIME_OMIT}, {1000 + n, 0}};
        if (::futimens(fd, times) != 0) std::abort();
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0) std::abort();
      http::FileBody file = http::FileBody::of(fd, st);
      if (op == "stale") file.ctime.tv_sec -= 1;
      w.header().set("Content-Length", std::to_string(n));
      http::IoResult res = co_await w.send_file(file, static_cast<std::uint64_t>(query_int(r, "off", 10)),
                                                static_cast<std::uint64_t>(n));
      file_changed_seen += res.ec == http::errc::file_changed;
    } else if (p == "/held") {
      // Answers once the test sets let_go, so that it knows the request is still in flight until then.
      ++in_flight;
      while (!let_go.load()) co_await loop::sleep_for(1ms);
      co_await w.write("held done");
      --in_flight;
    } else {
      w.write_header(404);
    }
  }

  std::atomic<int> mappings_made{0};
  std::atomic<int> mappings_gone{0};
  std::size_t last_write_n = 0;
  http::error_code last_write_ec;
  std::atomic<int> file_changed_seen{0};  // /file, /mapped and /kept sends that found the file changed

  static constexpr long kKeptSize = 9000;
  ~TestHandler() override {
    for (auto& [n, fd] : kept_) ::close(fd);
  }

 private:
  int kept_file(long n) {
    std::lock_guard lock(kept_mu_);
    auto [at, made] = kept_.try_emplace(n, -1);
    if (made) at->second = test_file(kKeptSize);
    return at->second;
  }
  std::mutex kept_mu_;
  std::map<long, int> kept_;
};

// The number after "KEY=" in a target.
long query_number(const std::string& target, const std::string& key) {
  auto at = target.find(key + "=");
  return at == std::string::npos ? 0 : std::stol(target.substr(at + key.size() + 1));
}

// The expected bytes of a file made by /file: content[10, 10 + n).
std::string file_bytes(long n) {
  std::string s;
  for (long i = 10; i < n + 10; ++i) s.push_back(static_cast<char>('A' + i % 23));
  return s;
}

std::string big_bytes(long n) {
  std::string s;
  for (long i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<http::Server>("127.0.0.1:0", handler_, http::ServerOptions{2});
    ASSERT_FALSE(server_->listen());
    port_ = server_->port();
    serve_thread_ = std::thread([this] { serve_result_ = server_->serve(); });
  }
  void TearDown() override {
    if (server_) stop();
  }
  http::ServerError stop(std::chrono::milliseconds within = 3000ms) {
    http::ServerError r = server_->shutdown(std::chrono::steady_clock::now() + within);
    serve_thread_.join();
    EXPECT_EQ(serve_result_.code, http::errc::server_closed);
    EXPECT_EQ(serve_result_.message(), "http: Server closed");
    server_.reset();
    return r;
  }

  // One request on a fresh connection.
  std::optional<Response> fetch(const std::string& raw, bool head = false) {
    Client c(port_);
    c.send(raw);
    return c.read_response(head);
  }

  TestHandler handler_;
  std::unique_ptr<http::Server> server_;
  unsigned short port_ = 0;
  std::thread serve_thread_;
  http::ServerError serve_result_;
};

// The server's own answer to a refused request, and a received answer, with the Date value blanked.
std::string undated(std::string answer) {
  std::size_t at = answer.find("\r\nDate: ");
  if (at != std::string::npos) answer.replace(at + 8, http::kHttpDateSize, "-");
  return answer;
}
std::string fixed_answer(http::errc e, bool head = false) {
  std::string out;
  http::error_response(out, e, head);
  return undated(out);
}

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// Connections waiting to be accepted by the IPv4 listener on port, which /proc/net/tcp shows as
// the receive queue of a listening socket; -1 when nothing listens there.
long accept_queue(unsigned short port) {
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues;
    row >> slot >> local >> remote >> state >> queues;
    std::size_t colon = local.rfind(':');
    if (state == "0A" && colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return -1;
}

// ---- framing of answers ----

TEST_F(ServerTest, SmallBodyGetsContentLengthAndDate) {
  auto r = fetch(get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->get("Content-Length"), "5");
  EXPECT_EQ(r->body, "hello");
  ASSERT_TRUE(r->get("Date"));
  EXPECT_TRUE(std::regex_match(
      *r->get("Date"),
      std::regex(
          R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")));
  EXPECT_EQ(r->headers.back().first, "Date");
  EXPECT_FALSE(r->get("Connection"));
}

// A prepared run of fields gives the answer adding them one by one gives, framing included.
TEST_F(ServerTest, PreparedFieldsAnswerAsAddedOnes) {
  for (const char* ask : {"GET %s HTTP/1.1\r\nHost: t\r\n\r\n", "HEAD %s HTTP/1.1\r\nHost: t\r\n\r\n",
                          "GET %s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"}) {
    for (const char* body : {"abc", "abcd"}) {
      std::optional<Response> got[2];
      for (int i = 0; i < 2; ++i) {
        std::string path = std::string("/prepared?via=") + (i == 0 ? "fields" : "lines") + "&body=" + body;
        char request[256];
        std::snprintf(request, sizeof request, ask, path.c_str());
        got[i] = fetch(request, std::string_view(ask).starts_with("HEAD"));
        ASSERT_TRUE(got[i]) << request;
        for (auto& [name, value] : got[i]->headers) {
          if (name == "Date") value.clear();
        }
      }
      EXPECT_EQ(got[0]->status_line, got[1]->status_line) << ask << body;
      EXPECT_EQ(got[0]->headers, got[1]->headers) << ask << body;
      EXPECT_EQ(got[0]->body, got[1]->body) << ask << body;
    }
  }
}

TEST_F(ServerTest, FramingTable) {
  struct Case {
    std::string request;
    bool head;
    std::string status_line;
    std::optional<std::string> content_length;
    bool chunked;
    std::string body;
  };
  const Case cases[] = {
      {get("/empty"), false, "HTTP/1.1 200 OK", "0", false, ""},
      {get("/big?n=2048&k=2048"), false, "HTTP/1.1 200 OK", "2048", false, big_bytes(2048)},
      {get("/big?n=2049&k=1000"), false, "HTTP/1.1 200 OK", std::nullopt, true, big_bytes(2049)},
      {get("/big?n=100000&k=7000"), false, "HTTP/1.1 200 OK", std::nullopt, true, big_bytes(100000)},
      {"HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n", true, "HTTP/1.1 200 OK", "5", false, ""},
      {"HEAD /empty HTTP/1.1\r\nHost: t\r\n\r\n", true, "HTTP/1.1 200 OK", std::nullopt, false, ""},
      {"HEAD /big?n=5000 HTTP/1.1\r\nHost: t\r\n\r\n", true, "HTTP/1.1 200 OK", std::nullopt, false, ""},
      {get("/status?c=204"), false, "HTTP/1.1 204 No Content", std::nullopt, false, ""},
      {get("/status?c=304"), false, "HTTP/1.1 304 Not Modified", std::nullopt, false, ""},
      {get("/status?c=599"), false, "HTTP/1.1 599 status code 599", "4", false, "body"},
      {get("/status?c=42"), false, "HTTP/1.1 500 Internal Server Error", "4", false, "body"},
      {get("/declared?cl=10&w=10"), false, "HTTP/1.1 200 OK", "10", false, std::string(10, 'z')},
      {get("/declared?cl=3000&w=3000"), false, "HTTP/1.1 200 OK", "3000", false, std::string(3000, 'z')},
      {"HEAD /declared?cl=77 HTTP/1.1\r\nHost: t\r\n\r\n", true, "HTTP/1.1 200 OK", "77", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client cl(port_);
    cl.send(c.request);
    auto r = cl.read_response(c.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, c.status_line);
    EXPECT_EQ(r->get("Content-Length"), c.content_length);
    EXPECT_EQ(r->chunked, c.chunked);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->count("Date"), 1);
    // The connection stays usable: nothing stray follows, and a second request is answered.
    cl.send(get("/hello"));
    auto again = cl.read_response();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "hello");
  }
}

TEST_F(ServerTest, Http10LongBodyIsCloseDelimited) {
  Client c(port_);
  c.send("GET /big?n=5000 HTTP/1.0\r\n\r\n");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->get("Content-Length"));
  EXPECT_FALSE(r->get("Transfer-Encoding"));
  EXPECT_EQ(r->body, big_bytes(5000));

  Client k(port_);
  k.send("GET /big?n=5000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  r = k.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get("Connection"), "close");
  EXPECT_EQ(r->body, big_bytes(5000));
}

TEST_F(ServerTest, HeaderNamesCanonicalAndSecondStatusIgnored) {
  auto r = fetch(get("/twice"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 201 Created");
  EXPECT_EQ(r->get("X-Custom-Thing"), "1");
  EXPECT_FALSE(r->get("X-Late"));  // set after the status was written
  EXPECT_EQ(r->body, "x");
}

TEST_F(ServerTest, HandlerHeadersCannotBreakTheFraming) {
  Client c(port_);
  c.send(get("/inject"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get("X-Evil"), "a  Set-Cookie: b");
  EXPECT_FALSE(r->get("Set-Cookie"));
  EXPECT_FALSE(r->get("Bad Name"));
  EXPECT_EQ(r->get("Content-Length"), "2");
  EXPECT_EQ(r->body, "ok");
  c.send(get("/hello"));
  ASSERT_TRUE(c.read_response());
}

TEST_F(ServerTest, DeclaredLengthIsExact) {
  // Writes beyond the declared length are cut and reported.
  Client c(port_);
  c.send(get("/declared?cl=4&w=10"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "zzzz");
  EXPECT_EQ(handler_.last_write_n, 4u);
  EXPECT_EQ(handler_.last_write_ec, http::errc::content_length_exceeded);
  c.send(get("/hello"));
  ASSERT_TRUE(c.read_response());

  // Fewer bytes than declared: the answer says so and the connection closes after the short body.
  Client s(port_);
  s.send(get("/declared?cl=10&w=3"));
  std::string all = s.read_all();
  EXPECT_NE(all.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_TRUE(all.ends_with("\r\n\r\nzzz")) << all;
}

TEST_F(ServerTest, SendFile) {
  for (const char* target : {"/file?n=100000&cl=1", "/file?n=100000", "/file?n=1000", "/file?n=1000&cl=1"}) {
    SCOPED_TRACE(target);
    Client c(port_);
    c.send(get(target));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    long n = std::string_view(target).find("100000") != std::string_view::npos ? 100000 : 1000;
    EXPECT_EQ(r->body, file_bytes(n));
    EXPECT_EQ(r->chunked, std::string_view(target) == "/file?n=100000");
    c.send(get("/hello"));
    ASSERT_TRUE(c.read_response());
  }
}

// A body offered from a file's mapping: read and sent with its head when small, else sent from
// the mapping in the same write as its head. The bytes are the same as from a file offered
// without one, alone and pipelined.
TEST_F(ServerTest, MappedBodies) {
  for (long n : {1L, 1000L, 16384L, 16385L, 100000L}) {
    SCOPED_TRACE(n);
    Client c(port_);
    std::string target = "/mapped?n=" + std::to_string(n);
    c.send(get(target));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->get("Content-Length"), std::to_string(n));
    EXPECT_EQ(r->body, file_bytes(n));
    c.send("HEAD " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    auto h = c.read_response(true);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->get("Content-Length"), std::to_string(n));
    EXPECT_EQ(h->body, "");
  }
  // Pipelined: the answers stay in order and whole, the last one with nothing behind it included.
  Client c(port_);
  std::string batch;
  for (long n : {5L, 3000L, 70000L, 7L}) batch += get("/mapped?n=" + std::to_string(n)) + get("/hello");
  c.send(batch);
  for (long n : {5L, 3000L, 70000L, 7L}) {
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, file_bytes(n));
    auto hello = c.read_response();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->code, 200);
  }
  EXPECT_TRUE(wait_until([&] { return handler_.mappings_gone.load() == handler_.mappings_made.load(); }, 2s));
}

// The file changes after its answer's head is made and before the body goes: shrunk (the read
// comes up short, or the send from the mapping fails where the mapping ends, with no signal since
// the kernel does the copy), or stamped with other times. Every way a body goes (the buffer, a
// whole body read aside, the mapping, pieces read, chunked), the answer is cut short, the
// connection closes, and the server goes on.
TEST_F(ServerTest, FileChangedBeforeItsBodyGoes) {
  const char* targets[] = {"/file?n=1000&cl=1", "/file?n=8000&cl=1", "/file?n=100000&cl=1", "/file?n=100000",
                           "/mapped?n=1000",    "/mapped?n=8000",    "/mapped?n=100000"};
  for (const char* change : {"truncate", "stale"}) {
    for (const char* base : targets) {
      std::string target = std::string(base) + "&change=" + change;
      SCOPED_TRACE(target);
      long n = query_number(target, "n");
      int seen = handler_.file_changed_seen.load();
      Client c(port_);
      c.send(get(target));
      std::string all = c.read_all();
      auto split = all.find("\r\n\r\n");
      ASSERT_NE(split, std::string::npos) << all.size() << " [" << all << "]";
      std::string body = all.substr(split + 4);
      EXPECT_LT(body.size(), static_cast<std::size_t>(n));
      EXPECT_FALSE(body.ends_with("\r\n0\r\n\r\n"));
      EXPECT_EQ(handler_.file_changed_seen.load(), seen + 1);
      Client next(port_);
      next.send(get(base));
      auto r = next.read_response();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, file_bytes(n));
    }
  }
  EXPECT_TRUE(wait_until([&] { return handler_.mappings_gone.load() == handler_.mappings_made.load(); }, 2s));
}

// Answers of one batch that send the same bytes of a file kept open may share one read, but only
// while the file is as each head says: another offset, a rewrite with other times, or a head made
// from other times gets the file's own bytes or is cut, for a piece within the buffer and for a
// whole body read aside.
TEST_F(ServerTest, PipelinedAnswersOfOneFileHoldItsBytesAsEachHeadSays) {
  auto bytes = [](char first, long off, long n) {
    std::string s;
    for (long i = off; i < off + n; ++i) s.push_back(static_cast<char>(first + i % 23));
    return s;
  };
  for (long n : {1000L, 8000L}) {
    SCOPED_TRACE(n);
    const std::string kept = "/kept?n=" + std::to_string(n);
    struct Step {
      std::string query;
      std::string body;
    };
    const Step steps[] = {
        {"", bytes('A', 10, n)},
        {"", bytes('A', 10, n)},
        {"&off=20", bytes('A', 20, n)},
        {"", bytes('A', 10, n)},
        {"&op=rewrite", bytes('a', 10, n)},
        {"", bytes('a', 10, n)},
    };
    std::string batch;
    for (const Step& st : steps) batch += get(kept + st.query);
    batch += get(kept + "&op=stale");
    const int seen = handler_.file_changed_seen.load();
    Client c(port_);
    c.send(batch);
    for (const Step& st : steps) {
      SCOPED_TRACE(st.query);
      auto r = c.read_response();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->code, 200);
      EXPECT_EQ(r->body, st.body);
    }
    // The stale head's answer is cut short, and the connection ends with it.
    std::string rest = c.read_all();
    auto split = rest.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_LT(rest.size() - split - 4, static_cast<std::size_t>(n));
    EXPECT_EQ(handler_.file_changed_seen.load(), seen + 1);
  }
}

// ---- persistent connections ----

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
  Client c(port_);
  std::string batch;
  for (int i = 0; i < 16; ++i) batch += get("/info?i=" + std::to_string(i));
  batch += "HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n" + get("/big?n=3000");
  c.send(batch);
  for (int i = 0; i < 16; ++i) {
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body,
              "GET /info?i=" + std::to_string(i) + " host=t path=/info query=i=" + std::to_string(i) + " len=0");
  }
  auto h = c.read_response(true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->get("Content-Length"), "5");
  auto b = c.read_response();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, big_bytes(3000));
}

// Readiness is announced once per arrival, so the server must read everything an arrival brought:
// bytes that fill its read buffer exactly, and an end of stream that came with the last request.
TEST_F(ServerTest, EveryArrivalIsReadToTheEnd) {
  // A request of exactly n bytes, padded with a field.
  auto sized = [](int i, std::size_t n) {
    std::string r = get("/info?i=" + std::to_string(i), "X-Pad: \r\n");
    r.insert(r.size() - 4, std::string(n - r.size(), 'p'));
    return r;
  };
  struct Case {
    const char* what;
    int requests;
    std::size_t size;  // of each request
    bool half_close;   // the client ends its side right after the last request
  };
  const Case cases[] = {
      {"one request, then the end", 1, 64, true},
      {"a burst of exactly two read buffers", 16, 512, false},
      {"a burst of exactly two read buffers, then the end", 16, 512, true},
      {"a burst of one read buffer less a byte, then the end", 8, 511, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client cl(port_);
    std::string burst;
    for (int i = 0; i < c.requests; ++i) burst += sized(i, c.size);
    ASSERT_EQ(burst.size(), static_cast<std::size_t>(c.requests) * c.size);
    cl.send(burst);
    if (c.half_close) cl.shutdown_write();
    for (int i = 0; i < c.requests; ++i) {
      auto r = cl.read_response();
      ASSERT_TRUE(r) << "answer " << i;
      EXPECT_EQ(r->body.substr(0, r->body.find(' ', 4)), "GET /info?i=" + std::to_string(i));
    }
    if (c.half_close) {
      EXPECT_TRUE(cl.closed_by_peer());
    }
  }
}

TEST_F(ServerTest, ConnectionPersistence) {
  struct Case {
    std::string request;
    std::optional<std::string> connection;
    bool stays_open;
  };
  const Case cases[] = {
      {get("/hello"), std::nullopt, true},
      {"GET /hello HTTP/1.0\r\n\r\n", std::nullopt, false},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
      {get("/hello", "Connection: close\r\n"), "close", false},
      {get("/hello", "Connection: Keep-Alive, CLOSE\r\n"), "close", false},
      {"GET /hello HTTP/1.0\r\nConnection: close\r\n\r\n", "close", false},
      {get("/close"), "close", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client cl(port_);
    cl.send(c.request + get("/hello"));  // the second request is only answered when persistent
    auto r = cl.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("Connection"), c.connection);
    if (c.stays_open) {
      auto again = cl.read_response();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "hello");
    } else {
      EXPECT_TRUE(cl.closed_by_peer());
    }
  }
}

// ---- request bodies ----

TEST_F(ServerTest, ContentLengthAndChunkedBodies) {
  struct Case {
    std::string body_part;  // headers after Host, the empty line and the body
    std::string echoed;
  };
  const Case cases[] = {
      {"Content-Length: 11\r\n\r\nhello world", "hello world"},
      {"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"Transfer-Encoding: chunked\r\n\r\n5;ext=1;q=\"a;b\\\"\"\r\nhello\r\nA ; x\r\n0123456789\r\n0;last\r\n"
       "Trailer-One: 1\r\nX-Sum: abc\r\n\r\n",
       "hello0123456789"},
      {"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {1u, 65536u}) {
      SCOPED_TRACE(c.body_part + " piece " + std::to_string(piece));
      Client cl(port_);
      cl.send("POST /echo?piece=" + std::to_string(piece) + " HTTP/1.1\r\nHost: t\r\n" + c.body_part + get("/hello"));
      auto r = cl.read_response();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
      EXPECT_EQ(r->body, c.echoed);
      auto again = cl.read_response();  // the body was consumed exactly
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "hello");
    }
  }
}

TEST_F(ServerTest, RequestSeesLengthOrUnknown) {
  auto r = fetch("POST /info HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.ends_with(" len=3"));
  r = fetch("POST /info HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.ends_with(" len=-1"));
}

TEST_F(ServerTest, LargeBodyStreamsInConstantMemory) {
  constexpr std::size_t kTotal = 100u << 20;
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  Client c(port_, 30000);
  c.send("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
  std::string block(1 << 20, 'q');
  for (std::size_t sent = 0; sent < kTotal; sent += block.size()) ASSERT_TRUE(c.send(block));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::to_string(kTotal));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB of peak RSS grew while streaming";

  // The same through chunked framing, in 64 KiB chunks.
  Client k(port_, 30000);
  k.send("POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk = "10000\r\n" + std::string(65536, 'c') + "\r\n";
  for (int i = 0; i < 160; ++i) ASSERT_TRUE(k.send(chunk));
  k.send("0\r\n\r\n");
  r = k.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::to_string(160u * 65536u));
}

TEST_F(ServerTest, UnreadBodyDrainedOrConnectionClosed) {
  // A small unread body is drained and the connection serves the next request.
  Client small(port_);
  small.send("POST /noread HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x') +
             get("/hello"));
  auto r = small.read_response();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->get("Connection"));
  r = small.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");

  Client chunked(port_);
  chunked.send("POST /noread HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
               get("/hello"));
  ASSERT_TRUE(chunked.read_response());
  r = chunked.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");

  // Over 256 KiB unread: the answer says close, and the connection closes.
  Client big(port_);
  big.send("POST /noread HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n" + std::string(1000, 'x'));
  r = big.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get("Connection"), "close");
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(big.closed_by_peer());

  // A chunked body that keeps going past 256 KiB is drained that far, then the connection closes.
  // Its answer went out before the rest was read, so it could not say so.
  Client endless(port_);
  endless.send("POST /noread HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk = "10000\r\n" + std::string(65536, 'c') + "\r\n";
  for (int i = 0; i < 5; ++i) endless.send(chunk);
  r = endless.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_FALSE(r->get("Connection"));
  EXPECT_TRUE(endless.closed_by_peer());
}

// The answers of handlers that are done with the body as it stands, with the rest of it still to
// come: each is sent before any of the rest, exactly as when the body comes whole, and the rest is
// then read past for the next request. Where the answer closes the connection anyway, it closes.
TEST_F(ServerTest, AnswerDoesNotWaitForTheRestOfTheBody) {
  struct Framing {
    const char* name;
    std::string fields;  // the framing field and the end of the head
    std::string sent;    // sent with the head: `have` bytes of the body
    std::size_t have;
    std::string rest;  // what completes the body
  };
  const Framing framings[] = {
      {"length", "Content-Length: 10\r\n\r\n", "abcd", 4, "efghij"},
      {"length, nothing sent", "Content-Length: 10\r\n\r\n", "", 0, "abcdefghij"},
      {"length, 200 KiB to come", "Content-Length: 204804\r\n\r\n", "abcd", 4, std::string(200 * 1024, 'r')},
      {"chunked, last chunk to come", "Transfer-Encoding: chunked\r\n\r\n", "4\r\nabcd\r\n", 4, "0\r\n\r\n"},
      {"chunked, in a chunk", "Transfer-Encoding: chunked\r\n\r\n", "a\r\nabcd", 4, "efghij\r\n0\r\n\r\n"},
      {"chunked, in a size line", "Transfer-Encoding: chunked\r\n\r\n", "4\r\nabcd\r\n1", 4,
       "0\r\n" + std::string(16, 'x') + "\r\n0\r\n\r\n"},
  };
  struct Handler {
    const char* line;   // request line
    std::size_t needs;  // body bytes the handler reads
    bool expect;        // the request asks for 100 Continue
    bool closes;        // the answer closes the connection
  };
  const Handler handlers[] = {
      {"POST /noread HTTP/1.1", 0, false, false},
      {"POST /status?c=404 HTTP/1.1", 0, false, false},
      {"POST /file?n=100 HTTP/1.1", 0, false, false},
      {"POST /first?n=2 HTTP/1.1", 2, false, false},
      {"POST /first?n=4 HTTP/1.1", 4, true, false},
      {"POST /close HTTP/1.1", 0, false, true},
      {"POST /noread HTTP/1.1\r\nConnection: close", 0, false, true},
      {"POST /noread HTTP/1.0", 0, false, true},
  };
  for (const Handler& h : handlers) {
    for (const Framing& f : framings) {
      if (h.needs > f.have) continue;  // the handler would wait for the rest, which it needs
      SCOPED_TRACE(std::string(h.line) + (h.expect ? " with 100-continue, " : ", ") + f.name);
      std::string head = std::string(h.line) + "\r\nHost: t\r\n" + f.fields;
      Client whole(port_);
      whole.send(head + f.sent + f.rest);
      auto want = whole.read_response();
      ASSERT_TRUE(want);

      Client c(port_, 1000);
      if (h.expect) {
        // The 100 goes before the body only because the handler reads it.
        c.send(head.substr(0, head.size() - 2) + "Expect: 100-continue\r\n\r\n");
        auto cont = c.read_response();
        ASSERT_TRUE(cont);
        EXPECT_EQ(cont->status_line, "HTTP/1.1 100 Continue");
        c.send(f.sent);
      } else {
        c.send(head + f.sent);
      }
      auto r = c.read_response();
      ASSERT_TRUE(r) << "no answer before the rest of the body";
      EXPECT_EQ(r->status_line, want->status_line);
      EXPECT_EQ(r->headers.size(), want->headers.size());
      for (const auto& [name, value] : want->headers) {
        if (name != "Date") {
          EXPECT_EQ(r->get(name), value) << name;
        }
      }
      EXPECT_EQ(r->body, want->body);
      if (h.closes) {
        EXPECT_TRUE(c.closed_by_peer());
        continue;
      }
      EXPECT_FALSE(r->get("Connection"));
      c.send(f.rest + get("/hello"));
      r = c.read_response();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "hello");
    }
  }
}

TEST_F(ServerTest, ExpectContinue) {
  // The 100 comes once the handler reads, before the client has sent the body; the field may be a
  // list with 100-continue among its members.
  for (const char* expect : {"100-continue", "100-continue, foo"}) {
    SCOPED_TRACE(expect);
    Client c(port_);
    c.send(std::string("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: ") + expect + "\r\nContent-Length: 4\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 100 Continue");
    EXPECT_TRUE(r->headers.empty());
    c.send("data");
    r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "data");
  }
  std::optional<Response> r;

  // A client that sent the body without waiting gets no 100.
  Client eager(port_);
  eager.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\ndata");
  r = eager.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "data");

  // A handler that never reads: no 100, and the connection closes after the answer.
  Client n(port_);
  n.send("POST /noread HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  r = n.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->get("Connection"), "close");
  EXPECT_TRUE(n.closed_by_peer());
}

TEST_F(ServerTest, MalformedChunkedBody) {
  // The handler sees the error; when it answers nothing, the server answers 400.
  std::string bad = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX";
  Client c(port_);
  c.send(bad);
  EXPECT_EQ(undated(c.read_all()), fixed_answer(http::errc::bad_chunked_encoding));

  Client a(port_);
  a.send("POST /echo?answer=1 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  auto r = a.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 422);
  EXPECT_EQ(r->get("Connection"), "close");
  EXPECT_TRUE(a.closed_by_peer());
}

// ---- limits and malformed requests ----

// A request whose head is exactly size bytes: request line, Host, one padding field, empty line.
std::string head_of_size(std::size_t size) {
  std::string start = "GET /hello HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST_F(ServerTest, HeaderLimit) {
  ASSERT_EQ(head_of_size(http::kMaxRequestHead).size(), http::kMaxRequestHead);
  Client c(port_);
  c.send(head_of_size(http::kMaxRequestHead));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  // Counted afresh for the next request on the same connection.
  c.send(head_of_size(http::kMaxRequestHead));
  r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");

  Client over(port_);
  over.send(head_of_size(http::kMaxRequestHead + 1));
  EXPECT_EQ(over.read_all(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");

  // A head that never ends gets the same answer once the limit is reached.
  Client endless(port_);
  endless.send("GET / HTTP/1.1\r\nX: " + std::string(2u << 20, 'a'));
  EXPECT_TRUE(endless.read_all().starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

TEST_F(ServerTest, OptionsStarAnsweredByServer) {
  Client c(port_);
  c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n" + get("/hello"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->get("Content-Length"), "0");
  EXPECT_TRUE(r->get("Date"));
  EXPECT_EQ(r->headers.size(), 2u);
  ASSERT_TRUE(c.read_response());
  EXPECT_EQ(handler_.calls.load(), 1);  // only /hello reached the handler

  // Other methods with "*" go to the handler.
  r = fetch("GET * HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 404);
}

TEST_F(ServerTest, AbsoluteFormTarget) {
  auto r = fetch("GET http://example.com:81/info?q=1 HTTP/1.1\r\nHost: other\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET http://example.com:81/info?q=1 host=example.com:81 path=/info query=q=1 len=0");
}

TEST_F(ServerTest, MalformedRequestsGetOneAnswerAndClose) {
  const std::string bad = fixed_answer(http::errc::bad_request_line);
  const std::string not_impl = fixed_answer(http::errc::unsupported_transfer_coding);
  const std::string version = fixed_answer(http::errc::unsupported_version);
  struct Case {
    std::string request;
    const std::string& answer;
  };
  const Case cases[] = {
      {"GET /hello HTTP/1.1\r\n\r\n", bad},                        // no Host
      {"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad},  // two Hosts
      {"GET /hello HTTP/1.1\r\nHost: a b\r\n\r\n", bad},           // invalid Host
      {"GET  /hello HTTP/1.1\r\nHost: t\r\n\r\n", bad},            // double space
      {"GET /hello  HTTP/1.1\r\nHost: t\r\n\r\n", bad},
      {"GET /hello HTTP/1.1 \r\nHost: t\r\n\r\n", bad},
      {"G(T /hello HTTP/1.1\r\nHost: t\r\n\r\n", bad},  // method not a token
      {"GET /hello\r\nHost: t\r\n\r\n", bad},           // no version
      {"GET /hello HTTP/1.1\nHost: t\r\n\r\n", bad},    // bare LF
      {"GET /hello HTTP/1.1\r\nHost: t\n\r\n", bad},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX: a\rb\r\n\r\n", bad},                   // bare CR
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX: a\x01\r\n\r\n", bad},                  // control byte
      {std::string("GET /hello HTTP/1.1\r\nHost: t\r\nX: a\0b\r\n\r\n", 37), bad},  // NUL
      {"GET /hello HTTP/1.1\r\nHost: t\r\nNoColon\r\n\r\n", bad},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX : 1\r\n\r\n", bad},            // space before colon
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX: 1\r\n folded\r\n\r\n", bad},  // obs-fold
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX[y]: 1\r\n\r\n", bad},          // name not a token
      {"GET /hello HTTP/1.1\r\nHost: t\r\n: 1\r\n\r\n", bad},              // empty name
      {"GET /he\x7fllo HTTP/1.1\r\nHost: t\r\n\r\n", bad},                 // DEL in target
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", bad},                       // bad escape
      {"GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", bad},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: +1\r\n\r\n", bad},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 1 2\r\n\r\n", bad},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 0x10\r\n\r\n", bad},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: \r\n\r\n", bad},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999\r\n\r\n", bad},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 3, 4\r\n\r\nabcd", bad},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 3, 3\r\n\r\nabc", bad},  // even equal values
      {"GET /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", bad},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", bad},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", bad},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", bad},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", bad},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n", bad},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: \r\n\r\n", bad},
      {"POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", bad},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", not_impl},
      {"GET /hello HTTP/2.0\r\nHost: t\r\n\r\n", version},
      {"GET /hello HTTP/3\r\nHost: t\r\n\r\n", bad},
      {"GET /hello HTTP/1.10\r\nHost: t\r\n\r\n", bad},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", bad},
      {"\r\n\n", bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client cl(port_);
    cl.send(c.request + get("/hello"));  // nothing after the bad request may be answered
    EXPECT_EQ(undated(cl.read_all()), c.answer);
  }
  EXPECT_EQ(handler_.calls.load(), 0);
}

TEST_F(ServerTest, LeadingEmptyLinesAreSkipped) {
  auto r = fetch("\r\n\r\n" + get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

// ---- failures and log lines ----

class LogCapture {
 public:
  LogCapture() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    logging::set_output_fd(fds_[1]);
  }
  ~LogCapture() {
    logging::set_output_fd(2);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string text() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
    return text_;
  }

 private:
  int fds_[2];
  std::string text_;
};

TEST_F(ServerTest, HandlerExceptionIsLoggedAndClosesConnection) {
  LogCapture log;
  Client c(port_);
  c.send(get("/hello") + get("/throw") + get("/hello"));
  auto r = c.read_response();  // the answer before the failing request still arrives
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(c.closed_by_peer());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len);
  std::string expected = "http: panic serving 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + ": boom\n";
  EXPECT_TRUE(wait_until([&] { return log.text().find(expected) != std::string::npos; })) << log.text();
}

TEST(ServerListen, AddressInUse) {
  TestHandler h;
  http::Server a("127.0.0.1:0", h, {1});
  ASSERT_FALSE(a.listen());
  std::string addr = "127.0.0.1:" + std::to_string(a.port());
  http::Server b(addr, h, {1});
  http::ServerError taken = b.listen();
  EXPECT_EQ(taken.code, std::errc::address_in_use);
  EXPECT_EQ(taken.message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(b.serve().message(), "listen tcp " + addr + ": bind: address already in use");
  http::Server bad("127.0.0.1", h, {1});
  http::ServerError no_port = bad.listen();
  EXPECT_TRUE(no_port);
  EXPECT_EQ(no_port.message(), "listen tcp: address 127.0.0.1: missing port in address");
}

// An address that no interface holds (from the documentation ranges; nothing is sent to it) is
// refused unless free_bind asks for it, and free_bind still refuses a port that is taken.
TEST(ServerListen, FreeBindTakesAnAddressNotUpYet) {
  TestHandler h;
  const struct {
    std::string addr;
    bool free_bind;
    std::string error;  // "" when it listens
  } cases[] = {
      {"192.0.2.1:0", false, "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
      {"192.0.2.1:0", true, ""},
      {"[2001:db8::1]:0", false, "listen tcp [2001:db8::1]:0: bind: cannot assign requested address"},
      {"[2001:db8::1]:0", true, ""},
  };
  const bool has_v6 = base::UniqueFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)).get() >= 0;
  for (const auto& c : cases) {
    if (c.addr.front() == '[' && !has_v6) continue;
    http::Server s(c.addr, h, {.threads = 1, .free_bind = c.free_bind});
    EXPECT_EQ(s.listen().message(), c.error) << c.addr << " free_bind=" << c.free_bind;
  }
  http::Server a("127.0.0.1:0", h, {1});
  ASSERT_FALSE(a.listen());
  const std::string addr = "127.0.0.1:" + std::to_string(a.port());
  http::Server b(addr, h, {.threads = 1, .free_bind = true});
  EXPECT_EQ(b.listen().code, std::errc::address_in_use);
}

TEST(ServerListen, ShutdownBeforeServe) {
  TestHandler h;
  http::Server s("127.0.0.1:0", h, {1});
  EXPECT_FALSE(s.shutdown(std::chrono::steady_clock::now() + 1s));
  EXPECT_EQ(s.serve().code, http::errc::server_closed);
}

// Lowering the descriptor limit in a child process makes accept fail with EMFILE. The server makes
// room by closing the connections idle longest; when none is idle it closes each waiting connection
// with its reserve, so the client sees a close, logs and retries with a growing delay, and serves
// again once descriptors are free. Every failed accept is counted. One descriptor is left free, so
// the first connection is accepted and must not need any more of them.
struct OutOfDescriptors {
  bool idle;  // whether the connections already open are idle (or each in the middle of a request)
};

class ServerAccept : public ::testing::TestWithParam<OutOfDescriptors> {};

TEST_P(ServerAccept, OutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors of their own (to check that memory is readable before
  // they report on it), and this test takes every descriptor away; the end-to-end test of the
  // built binary covers the same path.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime would take";
#endif
  const bool idle = GetParam().idle;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    LogCapture log;
    TestHandler h;
    http::Server s("127.0.0.1:0", h, {3});
    if (s.listen()) ::_exit(2);
    std::thread t([&] { s.serve(); });
    // Once an answer comes, serve() has made every descriptor it needs; the connection stays open.
    Client warm(s.port());
    warm.send(get("/hello"));
    auto r0 = warm.read_response();
    // Sockets made now; connected once the descriptors below a lowered limit are used up.
    Client first(Client::Deferred{}), second(Client::Deferred{}), third(Client::Deferred{});
    // The server may take a connection made just after a refusal in the same round of refusals, so
    // a few are kept ready for the second failure in a row.
    std::deque<Client> again;
    for (int i = 0; i < 4; ++i) again.emplace_back(Client::Deferred{});
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t saved = lim.rlim_cur;
    int lowest = ::open("/dev/null", O_RDONLY);
    ::close(lowest);
    lim.rlim_cur = static_cast<rlim_t>(lowest) + 4;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    ::close(held.back());
    held.pop_back();
    if (!first.connect(s.port())) ::_exit(4);
    first.send(get("/hello"));
    auto r1 = first.read_response();
    std::string partial = get("/hello");
    partial.pop_back();
    if (!idle) {
      // In the middle of a request each: nothing may close them.
      warm.send(partial);
      first.send(partial);
    }
    if (!second.connect(s.port())) ::_exit(5);
    bool ok = r0 && r0->body == "hello" && r1 && r1->body == "hello";
    if (idle) {
      // The connection idle longest makes room for the new one, which is served at once.
      second.send(get("/hello"));
      auto r2 = second.read_response();
      ok = ok && r2 && r2->body == "hello" && warm.closed_by_peer();
      ok = ok && log.text().find("retrying in") == std::string::npos;
    } else {
      // A new connection is closed rather than left waiting, and each failure in a row backs off
      // further.
      ok = ok && second.closed_by_peer();
      bool backed_off = false;
      for (Client& c : again) {
        ok = ok && c.connect(s.port()) && c.closed_by_peer();
        backed_off = ok && wait_until([&] { return log.text().find("; retrying in 10ms\n") != std::string::npos; }, 2s);
        if (backed_off || !ok) break;
      }
      ok = ok && backed_off;
    }
    ok = ok && s.accept_errors().descriptors > 0 && s.accept_errors().memory == 0;
    for (int fd : held) ::close(fd);
    lim.rlim_cur = saved;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    if (!third.connect(s.port())) ::_exit(7);
    third.send(get("/hello"));
    auto r3 = third.read_response();
    ok = ok && r3 && r3->body == "hello";
    if (!idle) {
      // The requests held up all along are answered.
      warm.send("\n");
      first.send("\n");
      auto w = warm.read_response();
      auto f = first.read_response();
      ok = ok && w && w->body == "hello" && f && f->body == "hello";
    }
    s.shutdown(std::chrono::steady_clock::now() + 1s);
    t.join();
    std::string text = log.text();
    if (::write(out[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(6);
    ::_exit(ok ? 0 : 3);
  }
  ::close(out[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  if (!idle) {
    EXPECT_NE(text.find("http: Accept error: accept tcp 127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find(": accept4: too many open files; retrying in 5ms\n"), std::string::npos) << text;
    EXPECT_NE(text.find("; retrying in 10ms\n"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Connections, ServerAccept, ::testing::Values(OutOfDescriptors{true}, OutOfDescriptors{false}),
                         [](const auto& p) { return p.param.idle ? "Idle" : "Busy"; });

// ---- graceful shutdown ----

TEST_F(ServerTest, ShutdownClosesIdleAndFinishesBusy) {
  Client idle(port_);
  idle.send(get("/hello"));
  ASSERT_TRUE(idle.read_response());
  Client busy(port_);
  busy.send(get("/held"));
  ASSERT_TRUE(wait_until([&] { return handler_.in_flight.load() == 1; }));

  http::ServerError result;
  std::thread stopper([&] { result = server_->shutdown(std::chrono::steady_clock::now() + 10s); });
  // The idle connection is closed, and the listener before it, while the busy request goes on.
  EXPECT_TRUE(idle.closed_by_peer());
  Client refused(port_);
  EXPECT_FALSE(refused.connected());
  EXPECT_EQ(handler_.in_flight.load(), 1);
  handler_.let_go = true;
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "held done");
  EXPECT_EQ(r->get("Connection"), "close");
  EXPECT_TRUE(busy.closed_by_peer());
  stopper.join();
  EXPECT_FALSE(result) << result.message();  // done once the busy connection closed, not at the deadline
  serve_thread_.join();
  EXPECT_EQ(serve_result_.code, http::errc::server_closed);
  server_.reset();
}

TEST_F(ServerTest, ShutdownDeadline) {
  Client busy(port_);
  busy.send(get("/held"));
  ASSERT_TRUE(wait_until([&] { return handler_.in_flight.load() == 1; }));
  http::ServerError late = server_->shutdown(std::chrono::steady_clock::now() + 100ms);
  EXPECT_EQ(late.code, http::errc::deadline_exceeded);
  EXPECT_EQ(late.message(), "context deadline exceeded");
  handler_.let_go = true;
  auto r = busy.read_response();  // the request still completes while the server lives
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "held done");
  serve_thread_.join();
  server_.reset();
}

// A connection whose answer has gone owes nothing while it reads the rest of the body its handler
// left: the stop closes it at once, as it does one that waits for its next request. One whose
// handler is still at work with a rest to come is answered first, saying close.
TEST_F(ServerTest, ShutdownDoesNotWaitForABodyRestOnceAnswered) {
  Client length(port_);
  length.send("POST /noread HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  ASSERT_TRUE(length.read_response());
  Client chunked(port_);
  chunked.send("POST /noread HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
  ASSERT_TRUE(chunked.read_response());
  Client held(port_);
  held.send("POST /held HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n");
  ASSERT_TRUE(wait_until([&] { return handler_.in_flight.load() == 1; }));

  auto t0 = std::chrono::steady_clock::now();
  http::ServerError result;
  std::thread stopper([&] { result = server_->shutdown(std::chrono::steady_clock::now() + 10s); });
  EXPECT_TRUE(length.closed_by_peer());
  EXPECT_TRUE(chunked.closed_by_peer());
  handler_.let_go = true;
  auto r = held.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "held done");
  EXPECT_EQ(r->get("Connection"), "close");
  EXPECT_TRUE(held.closed_by_peer());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "held for the five seconds of a silent connection";
  EXPECT_FALSE(result) << result.message();
  serve_thread_.join();
  server_.reset();
}

// Empty lines before a request are no request: a new connection that sent only them is silent to
// the stop, and a kept-alive one that sent them after its answer is idle.
TEST_F(ServerTest, ShutdownTakesEmptyLinesForNothingSent) {
  Client fresh(port_, 10000);
  fresh.send("\r\n");
  Client kept(port_);
  kept.send(get("/hello"));
  ASSERT_TRUE(kept.read_response());
  kept.send("\r\n\r\n\r");
  ASSERT_TRUE(wait_until([&] { return accept_queue(port_) == 0; })) << "the connection is not accepted";
  auto t0 = std::chrono::steady_clock::now();
  http::ServerError result;
  std::thread stopper([&] { result = server_->shutdown(std::chrono::steady_clock::now() + 10s); });
  EXPECT_TRUE(kept.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_TRUE(fresh.closed_by_peer());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(took, 4s);
  EXPECT_LT(took, 9s);
  stopper.join();
  EXPECT_FALSE(result) << result.message();
  serve_thread_.join();
  server_.reset();
}

// A connection that has sent nothing may be a request on its way: the stop waits 5 s from its accept
// before it closes it, within the deadline.
TEST_F(ServerTest, ShutdownWaitsForSilentNewConnection) {
  Client silent(port_);
  ASSERT_TRUE(wait_until([&] { return accept_queue(port_) == 0; })) << "the connection is not accepted";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop(10s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(took, 4s);
  EXPECT_LT(took, 9s);
  EXPECT_TRUE(silent.closed_by_peer());
}

}  // namespace
