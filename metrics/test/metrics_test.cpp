#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "accesslog/access_log.h"
#include "base/unique_fd.h"
#include "http/test/testing.h"
#include "metrics/exposition.h"
#include "metrics/observed.h"
#include "metrics/page.h"
#include "metrics/requests.h"
#include "metrics/thread_counters.h"
#include "router/router.h"

namespace {

using namespace std::chrono_literals;

TEST(ThreadCounters, SumsEveryThreadAlsoAfterItEnded) {
  metrics::ThreadCounters c(11);  // more cells than one cache line holds
  constexpr int kThreads = 6, kAdds = 20000;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c, t] {
      for (int n = 0; n < kAdds; ++n) {
        c.add(0);
        c.add(10, 3);
        c.add(static_cast<std::size_t>(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  c.add(7, 5);  // and the reading thread's own block
  std::vector<std::uint64_t> want(11, 0);
  want[0] = kThreads * kAdds;
  want[10] = 3u * kThreads * kAdds;
  for (int t = 0; t < kThreads; ++t) want[static_cast<std::size_t>(t)] += kAdds;
  want[7] += 5;
  EXPECT_EQ(c.sum(), want);
}

// Each set is apart from the others, also from one made where another has gone: a thread's
// blocks are found by the set's id, never by an address that may come back.
TEST(ThreadCounters, SetsNeverShareBlocks) {
  std::thread([] {
    auto a = std::make_unique<metrics::ThreadCounters>(2);
    metrics::ThreadCounters b(2);
    a->add(0, 4);
    b.add(1, 9);
    EXPECT_EQ(a->sum(), (std::vector<std::uint64_t>{4, 0}));
    EXPECT_EQ(b.sum(), (std::vector<std::uint64_t>{0, 9}));
    a.reset();
    metrics::ThreadCounters c(2);
    EXPECT_EQ(c.sum(), (std::vector<std::uint64_t>{0, 0}));
    c.add(0);
    EXPECT_EQ(c.sum(), (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ(b.sum(), (std::vector<std::uint64_t>{0, 9}));
  }).join();
}

TEST(Exposition, EscapesLabelValuesAndHelpTexts) {
  std::string out;
  metrics::Exposition x(out);
  x.family("m", "gauge", "a \\ b\nc \"d\"");
  x.sample("m", {{"a", "x\"y"}, {"b", "1\\2\n3"}}, std::int64_t{-2});
  x.sample("m", {}, 0.5);
  EXPECT_EQ(out,
            "# HELP m a \\\\ b\\nc \"d\"\n# TYPE m gauge\n"
            "m{a=\"x\\\"y\",b=\"1\\\\2\\n3\"} -2\n"
            "m 0.5\n");
}

TEST(Exposition, DoublesReadBackExactly) {
  const struct {
    double v;
    const char* text;
  } rows[] = {{0, "0"},
              {0.25, "0.25"},
              {1e-05, "1e-05"},
              {1234567.5, "1234567.5"},
              {1.0 / 0.0, "+Inf"},
              {-1.0 / 0.0, "-Inf"},
              {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& row : rows) EXPECT_EQ(metrics::format_double(row.v), row.text);
}

// Sample lines of a page, name{labels} -> value.
std::map<std::string, std::string> samples(const std::string& page) {
  std::map<std::string, std::string> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

std::string written(const metrics::RequestMetrics& m) {
  std::string out;
  metrics::Exposition x(out);
  m.write(x);
  return out;
}

TEST(RequestMetrics, CountsByRouteAndClassWithCumulativeBuckets) {
  metrics::RequestMetrics m({"/app/", "GET /api/healthz"});
  const struct {
    std::string_view route;
    int status;
    std::chrono::nanoseconds d;
  } requests[] = {
      {"/app/", 200, 1ms},              // on a bound: counts in le="0.001"
      {"/app/", 304, 1ms + 1ns},        // just past it
      {"/app/", 404, 11s},              // past the last bound
      {"GET /api/healthz", 200, 50us},  //
      {"", 307, 0ns},                   // the router's own answer
      {"GET /elsewhere", 101, 100us},   // a pattern it was not told of
      {"GET /api/healthz", 599, 10s},   //
      {"GET /api/healthz", 700, -5ns},  // out of range: the nearest class, no time
  };
  for (const auto& r : requests) m.record(m.slot(r.route), r.status, r.d);
  auto s = samples(written(m));
  const std::map<std::string, std::string> want = {
      {R"(quorpy_requests_total{route="/app/",code="2xx"})", "1"},
      {R"(quorpy_requests_total{route="/app/",code="3xx"})", "1"},
      {R"(quorpy_requests_total{route="/app/",code="4xx"})", "1"},
      {R"(quorpy_requests_total{route="/app/",code="5xx"})", "0"},
      {R"(quorpy_requests_total{route="GET /api/healthz",code="2xx"})", "1"},
      {R"(quorpy_requests_total{route="GET /api/healthz",code="5xx"})", "2"},
      {R"(quorpy_requests_total{route="none",code="3xx"})", "1"},
      {R"(quorpy_requests_total{route="none",code="1xx"})", "1"},
      {R"(quorpy_request_duration_seconds_bucket{route="/app/",le="0.0005"})", "0"},
      {R"(quorpy_request_duration_seconds_bucket{route="/app/",le="0.001"})", "1"},
      {R"(quorpy_request_duration_seconds_bucket{route="/app/",le="0.0025"})", "2"},
      {R"(quorpy_request_duration_seconds_bucket{route="/app/",le="10"})", "2"},
      {R"(quorpy_request_duration_seconds_bucket{route="/app/",le="+Inf"})", "3"},
      {R"(quorpy_request_duration_seconds_count{route="/app/"})", "3"},
      {R"(quorpy_request_duration_seconds_sum{route="/app/"})", "11.002000001"},
      {R"(quorpy_request_duration_seconds_bucket{route="GET /api/healthz",le="0.0001"})", "2"},
      {R"(quorpy_request_duration_seconds_bucket{route="GET /api/healthz",le="10"})", "3"},
      {R"(quorpy_request_duration_seconds_sum{route="GET /api/healthz"})", "10.00005"},
      {R"(quorpy_request_duration_seconds_bucket{route="none",le="0.0001"})", "2"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(s[k], v) << k;
  EXPECT_EQ(m.requests("/app/"), 3u);
  EXPECT_EQ(m.requests("none"), 2u);
  EXPECT_EQ(m.requests("GET /nowhere"), 0u);
}

// The router's table of the service, with handlers that answer in the ways that matter here.
struct Routes {
  Routes() {
    mux.handle_func("/app/", [](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      w.header().add("Content-Type", "text/plain");
      co_await w.write("hello");  // no status written: 200
      co_await w.write(" world");
    });
    mux.handle_func("GET /api/healthz", [](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      w.write_header(204);
      w.write_header(500);  // only the first counts
      co_return;
    });
    mux.handle_func("POST /boom", [](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      w.write_header(200);
      co_await w.write("partial");
      throw std::runtime_error("boom");
    });
  }
  router::Mux mux;
};

// A connected loopback pair: the client's address is what a request's peer is.
struct Pair {
  Pair() {
    base::UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(l.get(), 1), 0);
    ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len);
    client = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    server = base::UniqueFd(::accept(l.get(), nullptr, nullptr));
    len = sizeof client_addr;
    ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&client_addr), &len);
    client_port = ntohs(client_addr.sin_port);
  }
  base::UniqueFd client, server;
  sockaddr_in client_addr{};
  unsigned client_port = 0;
};

TEST(Observed, MeasuresWhatTheClientGetsAndPassesTheAnswerThrough) {
  Routes routes;
  metrics::RequestMetrics m(routes.mux.patterns());
  std::string lines;
  std::mutex mu;
  accesslog::Log log([&](std::string_view t) {
    std::lock_guard lock(mu);
    lines.append(t);
  });
  metrics::Observed observed(routes.mux, &m, &log);
  Pair pair;

  const struct {
    const char* method;
    const char* target;
    const char* user_agent;  // nullptr: none sent
    bool throws;
    int code;            // as the recorder below saw it
    std::string body;    //
    const char* logged;  // the line's fields from "method" to "bytes"
  } rows[] = {
      {"GET", "/app/x", "probe/1", false, 200, "hello world",
       R"("method":"GET","target":"/app/x","proto":"HTTP/1.1","status":200,"bytes":11,)"},
      {"HEAD", "/app/x", nullptr, false, 200, "hello world",  // the recorder keeps what a server would not send
       R"("method":"HEAD","target":"/app/x","proto":"HTTP/1.1","status":200,"bytes":0,)"},
      {"GET", "/api/healthz", "", false, 204, "",
       R"("method":"GET","target":"/api/healthz","proto":"HTTP/1.1","status":204,"bytes":0,)"},
      {"GET", "/nope", nullptr, false, 404, "404 page not found\n",
       R"("method":"GET","target":"/nope","proto":"HTTP/1.1","status":404,"bytes":19,)"},
      {"POST", "/boom", nullptr, true, 200, "partial",
       R"("method":"POST","target":"/boom","proto":"HTTP/1.1","status":500,"bytes":0,)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    http::testing::OwnedRequest req(row.method, row.target);
    if (row.user_agent != nullptr) req.header.add("User-Agent", row.user_agent);
    req.req.peer = reinterpret_cast<const sockaddr*>(&pair.client_addr);
    http::testing::ResponseRecorder rec;
    if (row.throws) {
      EXPECT_THROW(http::testing::serve(observed, rec, req.req), std::runtime_error);
    } else {
      http::testing::serve(observed, rec, req.req);
    }
    EXPECT_EQ(rec.code, row.code);
    EXPECT_EQ(rec.body, row.body);
  }
  log.flush();

  std::istringstream in(lines);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  ASSERT_EQ(got.size(), std::size(rows));
  const std::string client = R"("client":"127.0.0.1","client_port":)" + std::to_string(pair.client_port) + ",";
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i]);
    EXPECT_NE(got[i].find(client), std::string::npos);
    EXPECT_NE(got[i].find(rows[i].logged), std::string::npos);
    const char* ua = rows[i].user_agent;
    EXPECT_NE(got[i].find(ua == nullptr ? "\"user_agent\":null}" : "\"user_agent\":\"" + std::string(ua) + "\"}"),
              std::string::npos);
  }

  auto s = samples(written(m));
  EXPECT_EQ(s[R"(quorpy_requests_total{route="/app/",code="2xx"})"], "2");
  EXPECT_EQ(s[R"(quorpy_requests_total{route="GET /api/healthz",code="2xx"})"], "1");
  EXPECT_EQ(s[R"(quorpy_requests_total{route="none",code="4xx"})"], "1");
  EXPECT_EQ(s[R"(quorpy_requests_total{route="POST /boom",code="5xx"})"], "1");
  EXPECT_EQ(s[R"(quorpy_request_duration_seconds_count{route="/app/"})"], "2");
}

// Every sample belongs to the family declared last, every family is declared once with a type,
// counters end in _total, and the figures come from their sources as they are now.
TEST(Page, IsWellFormedAndReadsItsSourcesAtEachRender) {
  metrics::RequestMetrics m({"/app/", "GET /api/healthz"});
  std::int64_t visits = 5, connections = 2;
  http::AcceptErrors accepts{3, 0, 1};
  metrics::Page page(m, metrics::PageSources{"9.8.7", [&] { return visits; }, "/app/", [&] { return connections; },
                                             [&] { return accepts; }});
  m.record(m.slot("/app/"), 200, 1ms);
  m.record(m.slot("/app/"), 404, 1ms);
  std::string text = page.render();

  std::set<std::string> families;
  std::string family, type;
  std::istringstream in(text);
  const std::regex sample_line(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-z_]+="[^"\\]*"(,[a-z_]+="[^"\\]*")*\})? \S+)");
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    if (line.rfind("# HELP ", 0) == 0) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream t(line.substr(7));
      t >> family >> type;
      EXPECT_TRUE(families.insert(family).second);
      EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram");
      if (type == "counter") {
        EXPECT_TRUE(family.ends_with("_total"));
      }
      continue;
    }
    std::smatch sm;
    ASSERT_TRUE(std::regex_match(line, sm, sample_line));
    std::string name = sm[1];
    if (type == "histogram") {
      EXPECT_TRUE(name == family + "_bucket" || name == family + "_sum" || name == family + "_count");
    } else {
      EXPECT_EQ(name, family);
    }
  }
  for (const char* f : {"quorpy_build_info", "quorpy_visits", "quorpy_visits_total", "quorpy_requests_total",
                        "quorpy_request_duration_seconds", "quorpy_open_connections", "quorpy_accept_errors_total",
                        "process_start_time_seconds", "process_open_fds", "process_resident_memory_bytes"}) {
    EXPECT_EQ(families.count(f), 1u) << f;
  }
  auto s = samples(text);
  EXPECT_EQ(s[R"(quorpy_build_info{version="9.8.7"})"], "1");
  EXPECT_EQ(s["quorpy_visits"], "5");
  EXPECT_EQ(s["quorpy_visits_total"], "2");
  EXPECT_EQ(s["quorpy_open_connections"], "2");
  EXPECT_EQ(s[R"(quorpy_accept_errors_total{kind="descriptors"})"], "3");
  EXPECT_EQ(s[R"(quorpy_accept_errors_total{kind="memory"})"], "0");
  EXPECT_EQ(s[R"(quorpy_accept_errors_total{kind="other"})"], "1");

  visits = 0;  // a reset: the gauge follows, the counter does not
  connections = 7;
  accepts.descriptors = 40;
  m.record(m.slot("/app/"), 200, 1ms);
  s = samples(page.render());
  EXPECT_EQ(s["quorpy_visits"], "0");
  EXPECT_EQ(s["quorpy_visits_total"], "3");
  EXPECT_EQ(s["quorpy_open_connections"], "7");
  EXPECT_EQ(s[R"(quorpy_accept_errors_total{kind="descriptors"})"], "40");
}

}  // namespace
