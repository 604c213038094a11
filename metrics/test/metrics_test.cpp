#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "accesslog/access_log.h"
#include "base/unique_fd.h"
#include "http/server.h"
#include "http/test/test_client.h"
#include "http/test/testing.h"
#include "metrics/exposition.h"
#include "metrics/observed.h"
#include "metrics/page.h"
#include "metrics/requests.h"
#include "metrics/thread_counters.h"
#include "router/router.h"
#include "tests/wait_until.h"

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

TEST(RequestMetrics, CountsByRouteAndCodeWithCumulativeBuckets) {
  metrics::RequestMetrics m({"/app/", "GET /api/healthz"});
  const struct {
    std::string_view route;
    int status;
    std::chrono::nanoseconds d;
  } requests[] = {
      {"/app/", 200, 1ms},              // on a bound: counts in le="0.001"
      {"/app/", 304, 1ms + 1ns},        // just past it: le="0.00125"
      {"/app/", 404, 11s},              // past the last bound
      {"/app/", 200, 10us},             // the first bound
      {"GET /api/healthz", 200, 9us},   // below it
      {"", 307, 0ns},                   // the router's own answer
      {"GET /elsewhere", 101, 100us},   // a pattern it was not told of, a code not listed
      {"GET /api/healthz", 599, 10s},   //
      {"GET /api/healthz", 700, -5ns},  // out of range: "other", no time
  };
  for (const auto& r : requests) m.record(m.slot(r.route), r.status, r.d);
  m.record(m.server_slot(), 431, 30us);
  auto s = samples(written(m));
  const std::map<std::string, std::string> want = {
      {R"(quorpy_requests_total{route="/app/",code="200"})", "2"},
      {R"(quorpy_requests_total{route="/app/",code="304"})", "1"},
      {R"(quorpy_requests_total{route="/app/",code="404"})", "1"},
      {R"(quorpy_requests_total{route="/app/",code="500"})", "0"},
      {R"(quorpy_requests_total{route="GET /api/healthz",code="200"})", "1"},
      {R"(quorpy_requests_total{route="GET /api/healthz",code="other"})", "2"},
      {R"(quorpy_requests_total{route="none",code="307"})", "1"},
      {R"(quorpy_requests_total{route="none",code="other"})", "1"},
      {R"(quorpy_requests_total{route="-",code="431"})", "1"},
      {R"(quorpy_request_duration_seconds_bucket{route="/app/",le="0.00001"})", "1"},
      {R"(quorpy_request_duration_seconds_bucket{route="/app/",le="0.0008"})", "1"},
      {R"(quorpy_request_duration_seconds_bucket{route="/app/",le="0.001"})", "2"},
      {R"(quorpy_request_duration_seconds_bucket{route="/app/",le="0.00125"})", "3"},
      {R"(quorpy_request_duration_seconds_bucket{route="/app/",le="10"})", "3"},
      {R"(quorpy_request_duration_seconds_bucket{route="/app/",le="+Inf"})", "4"},
      {R"(quorpy_request_duration_seconds_count{route="/app/"})", "4"},
      {R"(quorpy_request_duration_seconds_sum{route="/app/"})", "11.002010001"},
      {R"(quorpy_request_duration_seconds_bucket{route="GET /api/healthz",le="0.00001"})", "2"},
      {R"(quorpy_request_duration_seconds_bucket{route="GET /api/healthz",le="10"})", "3"},
      {R"(quorpy_request_duration_seconds_sum{route="GET /api/healthz"})", "10.000009"},
      {R"(quorpy_request_duration_seconds_bucket{route="none",le="0.0001"})", "2"},
      {R"(quorpy_request_duration_seconds_bucket{route="-",le="0.000025"})", "0"},
      {R"(quorpy_request_duration_seconds_bucket{route="-",le="0.00003"})", "1"},
      {"quorpy_requests_in_flight", "0"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(s[k], v) << k;
  EXPECT_EQ(m.requests("/app/"), 4u);
  EXPECT_EQ(m.requests("none"), 2u);
  EXPECT_EQ(m.requests("GET /nowhere"), 0u);
}

// Bounds rise, from 10 us to 10 s, each at most a third above the one before, so that a quantile
// read from the buckets is never off by more than that.
TEST(RequestMetrics, BucketsResolveTenMicrosecondsToTenSeconds) {
  const auto& b = metrics::RequestMetrics::bounds_ns();
  EXPECT_EQ(b.front(), 10'000);
  EXPECT_EQ(b.back(), 10'000'000'000);
  for (std::size_t i = 1; i < b.size(); ++i) {
    EXPECT_GT(b[i], b[i - 1]);
    EXPECT_LE(3 * b[i], 4 * b[i - 1]) << b[i];
  }
}

// The in-flight gauge is begun less finished over every thread.
TEST(RequestMetrics, InFlightAndAcceptedSumOverThreads) {
  metrics::RequestMetrics m({"/app/"});
  std::thread([&] {
    for (int i = 0; i < 3; ++i) m.started();
    m.record(m.slot("/app/"), 200, 1ms);
    m.connection_accepted();
  }).join();
  m.started();
  m.connection_accepted();
  auto s = samples(written(m));
  EXPECT_EQ(s["quorpy_requests_in_flight"], "3");
  EXPECT_EQ(s["quorpy_connections_accepted_total"], "2");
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
    mux.handle_func("GET /cut", [](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      w.header().add("Content-Length", "4");
      co_await w.write("0123456789");  // all but four cut off
    });
    mux.handle_func("GET /teapot", [](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      w.write_header(418);
      co_await w.write("short and stout");
    });
    mux.handle_func("POST /boom", [](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      w.write_header(200);
      co_await w.write("partial");
      throw std::runtime_error("boom");
    });
  }
  router::Mux mux;
};

// The access lines, one a string.
struct Lines {
  accesslog::Log::Sink sink() {
    return [this](std::string_view t) {
      std::lock_guard lock(mu);
      text.append(t);
      return t.size();
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::mutex mu;
  std::string text;
};

// Through a real server: what the client got is what is counted and logged, the server's own
// answers to refused heads and "OPTIONS *" included, with each pipelined request on its own.
TEST(Observed, CountsAndLogsEveryAnswerAsTheClientGetsIt) {
  Routes routes;
  metrics::RequestMetrics m(routes.mux.patterns());
  Lines lines;
  std::optional<accesslog::Log> log;
  log.emplace(lines.sink());
  metrics::Observed observed(&m, &*log);
  http::Server server("127.0.0.1:0", routes.mux, http::ServerOptions{.threads = 2, .observer = &observed});
  ASSERT_FALSE(server.listen());
  std::thread serving([&] { server.serve(); });

  const struct {
    std::string raw;  // one connection's bytes; each case is a connection of its own
    int answers;      // answers the client reads
    // The lines' fields from "method" to "bytes", in order.
    std::vector<std::string> logged;
  } rows[] = {
      {"GET /app/x HTTP/1.1\r\nHost: a\r\nUser-Agent: probe/1\r\n\r\n",
       1,
       {R"("method":"GET","target":"/app/x","proto":"HTTP/1.1","status":200,"bytes":11)"}},
      {"HEAD /app/x HTTP/1.1\r\nHost: a\r\n\r\n",
       1,
       {R"("method":"HEAD","target":"/app/x","proto":"HTTP/1.1","status":200,"bytes":0)"}},
      // pipelined: both in one send
      {"GET /api/healthz HTTP/1.1\r\nHost: a\r\n\r\nGET /nope HTTP/1.1\r\nHost: a\r\n\r\n",
       2,
       {R"("method":"GET","target":"/api/healthz","proto":"HTTP/1.1","status":204,"bytes":0)",
        R"("method":"GET","target":"/nope","proto":"HTTP/1.1","status":404,"bytes":19)"}},
      {"GET /cut HTTP/1.1\r\nHost: a\r\n\r\n",
       1,
       {R"("method":"GET","target":"/cut","proto":"HTTP/1.1","status":200,"bytes":4)"}},
      {"GET /teapot HTTP/1.1\r\nHost: a\r\n\r\n",
       1,
       {R"("method":"GET","target":"/teapot","proto":"HTTP/1.1","status":418,"bytes":15)"}},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
       1,
       {R"("method":"OPTIONS","target":"*","proto":"HTTP/1.1","status":200,"bytes":0)"}},
      {"POST /boom HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
       0,
       {R"("method":"POST","target":"/boom","proto":"HTTP/1.1","status":500,"bytes":0)"}},
      {"GET / HTTP/2.0\r\n\r\n", 1, {R"("method":"GET","target":"/","proto":"HTTP/2.0","status":505,"bytes":30)"}},
      {"\r\nBAD\r\n\r\n", 1, {R"("method":"BAD","target":"","proto":null,"status":400,"bytes":15)"}},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       1,
       {R"("method":"GET","target":"/","proto":"HTTP/1.1","status":501,"bytes":19)"}},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(1100 * 1024, 'x') + "\r\n\r\n",
       1,
       {R"("method":"GET","target":"/","proto":"HTTP/1.1","status":431,"bytes":35)"}},
  };
  std::size_t want_lines = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.logged.front());
    http::testing::Client c(server.port());
    c.send(row.raw);
    for (int i = 0; i < row.answers; ++i) ASSERT_TRUE(c.read_response(row.raw.starts_with("HEAD")));
    want_lines += row.logged.size();
    // Each answer is reported once its bytes are out, which may come after the client has them.
    ASSERT_TRUE(tests::wait_until([&] {
      log->flush();
      return lines.get().size() == want_lines;
    }));
  }
  std::vector<std::string> got = lines.get();
  std::size_t at = 0;
  for (const auto& row : rows) {
    for (const std::string& want : row.logged) {
      SCOPED_TRACE(got[at]);
      EXPECT_NE(got[at].find(R"("client":"127.0.0.1","client_port":)"), std::string::npos);
      EXPECT_NE(got[at].find(want + ","), std::string::npos);
      ++at;
    }
  }
  EXPECT_NE(got[0].find(R"("user_agent":"probe/1",)"), std::string::npos);

  auto s = samples(written(m));
  const std::map<std::string, std::string> want = {
      {R"(quorpy_requests_total{route="/app/",code="200"})", "2"},
      {R"(quorpy_requests_total{route="GET /api/healthz",code="204"})", "1"},
      {R"(quorpy_requests_total{route="none",code="404"})", "1"},
      {R"(quorpy_requests_total{route="GET /cut",code="200"})", "1"},
      {R"(quorpy_requests_total{route="GET /teapot",code="other"})", "1"},
      {R"(quorpy_requests_total{route="POST /boom",code="500"})", "1"},
      {R"(quorpy_requests_total{route="-",code="200"})", "1"},
      {R"(quorpy_requests_total{route="-",code="400"})", "1"},
      {R"(quorpy_requests_total{route="-",code="431"})", "1"},
      {R"(quorpy_requests_total{route="-",code="501"})", "1"},
      {R"(quorpy_requests_total{route="-",code="505"})", "1"},
      {R"(quorpy_request_duration_seconds_count{route="/app/"})", "2"},
      {R"(quorpy_request_duration_seconds_count{route="-"})", "5"},
      {"quorpy_requests_in_flight", "0"},
      {"quorpy_connections_accepted_total", std::to_string(std::size(rows))},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(s[k], v) << k;
  server.shutdown(std::chrono::steady_clock::now() + 3s);
  serving.join();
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
  for (const char* f : {"quorpy_build_info", "quorpy_visits_since_reset", "quorpy_visits_total",
                        "quorpy_requests_total", "quorpy_request_duration_seconds", "quorpy_requests_in_flight",
                        "quorpy_connections_accepted_total", "quorpy_open_connections", "quorpy_accept_errors_total",
                        "process_start_time_seconds", "process_open_fds", "process_resident_memory_bytes"}) {
    EXPECT_EQ(families.count(f), 1u) << f;
  }
  auto s = samples(text);
  EXPECT_EQ(s[R"(quorpy_build_info{version="9.8.7"})"], "1");
  EXPECT_EQ(s["quorpy_visits_since_reset"], "5");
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
  EXPECT_EQ(s["quorpy_visits_since_reset"], "0");
  EXPECT_EQ(s["quorpy_visits_total"], "3");
  EXPECT_EQ(s["quorpy_open_connections"], "7");
  EXPECT_EQ(s[R"(quorpy_accept_errors_total{kind="descriptors"})"], "40");
}

}  // namespace
