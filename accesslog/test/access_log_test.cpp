#include "accesslog/access_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/wait_until.h"

namespace {

using namespace std::chrono_literals;

// The address as accept(2) would give it, through its sockaddr form.
base::Address v4(const char* addr, unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  return base::Address::from(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

base::Address v6(const char* addr, unsigned short port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, addr, &a.sin6_addr);
  return base::Address::from(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// 2026-12-20T12:05:22Z and a given number of milliseconds.
std::chrono::system_clock::time_point at(int ms) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1797768322) + std::chrono::milliseconds(ms));
}

TEST(AccessLine, Table) {
  const base::Address a4 = v4("192.0.2.7", 51234);
  const base::Address a6 = v6("2001:db8::1", 443);
  const base::Address mapped = v6("::ffff:10.1.2.3", 8);
  const struct {
    const char* what;
    accesslog::Entry e;
    const char* line;
  } rows[] = {
      {"typical",
       {at(123), a4, "GET", "/app/", 1, 1, 200, 853, 81234ns, "curl/7.88.1", true},
       R"({"time":"2026-12-20T12:05:22.123Z","client":"192.0.2.7","client_port":51234,"method":"GET",)"
       R"("target":"/app/","proto":"HTTP/1.1","status":200,"bytes":853,"duration_ms":0.081,"user_agent":"curl/7.88.1",)"
       R"("referer":null,"forwarded_for":null,"proxy":null})"},
      {"IPv6, HTTP/1.0, no User-Agent, whole milliseconds",
       {at(5), a6, "HEAD", "/api/healthz", 1, 0, 200, 0, 12345678912ns, "", false},
       R"({"time":"2026-12-20T12:05:22.005Z","client":"2001:db8::1","client_port":443,"method":"HEAD",)"
       R"("target":"/api/healthz","proto":"HTTP/1.0","status":200,"bytes":0,"duration_ms":12345.678,"user_agent":null,)"
       R"("referer":null,"forwarded_for":null,"proxy":null})"},
      {"an IPv4 client on a dual-stack socket; an empty User-Agent is not a missing one",
       {at(999), mapped, "POST", "/x", 1, 1, 404, 19, 999ns, "", true},
       R"({"time":"2026-12-20T12:05:22.999Z","client":"10.1.2.3","client_port":8,"method":"POST",)"
       R"("target":"/x","proto":"HTTP/1.1","status":404,"bytes":19,"duration_ms":0.000,"user_agent":"",)"
       R"("referer":null,"forwarded_for":null,"proxy":null})"},
      {"texts that need escaping, and no peer",
       {at(0), {}, "GET", "/a\"b\\c?<x>", 1, 1, 500, 0, 1500us, "b\xff\x01\"", true},
       R"({"time":"2026-12-20T12:05:22.000Z","client":null,"client_port":null,"method":"GET",)"
       R"("target":"/a\"b\\c?\u003cx\u003e","proto":"HTTP/1.1","status":500,"bytes":0,"duration_ms":1.500,)"
       R"("user_agent":"b\ufffd\u0001\"","referer":null,"forwarded_for":null,"proxy":null})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string out = "kept";
    accesslog::append_line(out, row.e);
    EXPECT_EQ(out, std::string("kept") + row.line + "\n");
  }
}

// The client and proxy fields with trusted proxies: a peer trusted as IPv4 is trusted when it comes
// IPv4-mapped through a dual-stack socket, its port goes with the forwarded client, and a peer
// that is not trusted is the client whatever it forwards.
TEST(AccessLine, TrustedProxies) {
  std::string problem;
  const std::optional<accesslog::TrustedProxies> proxies =
      accesslog::TrustedProxies::parse("10.0.0.0/8, 2001:db8::/32", problem);
  ASSERT_TRUE(proxies) << problem;
  const struct {
    const char* what;
    base::Address peer;
    const char* forwarded;
    const char* fields;  // from "client" to "method", and "proxy"
  } rows[] = {
      {"IPv4 proxy", v4("10.1.2.3", 40000), "192.0.2.7:5555",
       R"("client":"192.0.2.7","client_port":null,"forwarded_for":"192.0.2.7:5555","proxy":"10.1.2.3")"},
      {"IPv4 proxy through a dual-stack socket", v6("::ffff:10.1.2.3", 40000), "[2001:db9::1]:443",
       R"("client":"2001:db9::1","client_port":null,"forwarded_for":"[2001:db9::1]:443","proxy":"10.1.2.3")"},
      {"IPv6 proxy, a chain of trusted hops", v6("2001:db8::5", 1), "198.51.100.1, 10.9.9.9, 2001:db8::6",
       R"("client":"198.51.100.1","client_port":null,"forwarded_for":"198.51.100.1, 10.9.9.9, 2001:db8::6",)"
       R"("proxy":"2001:db8::5")"},
      {"untrusted peer", v4("192.0.2.1", 7), "10.1.1.1",
       R"("client":"192.0.2.1","client_port":7,"forwarded_for":"10.1.1.1","proxy":null)"},
      {"mapped untrusted peer", v6("::ffff:11.0.0.1", 7), "10.1.1.1",
       R"("client":"11.0.0.1","client_port":7,"forwarded_for":"10.1.1.1","proxy":null)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    accesslog::Entry e{at(0), row.peer, "GET", "/", 1, 1, 200, 0, 0ns, "", false};
    e.forwarded_for = {row.forwarded};
    std::string out;
    accesslog::append_line(out, e, *proxies);
    // The fields compared: client and client_port, forwarded_for and proxy.
    const std::size_t client = out.find("\"client\"");
    const std::size_t method = out.find(",\"method\"");
    const std::size_t forwarded = out.find("\"forwarded_for\"");
    ASSERT_NE(method, std::string::npos);
    ASSERT_NE(forwarded, std::string::npos);
    EXPECT_EQ(out.substr(client, method - client) + "," + out.substr(forwarded, out.size() - 2 - forwarded),
              row.fields);
  }
}

// What a sink received, with the threads that called it.
struct Captured {
  std::mutex mu;
  std::string text;
  std::set<std::thread::id> writers;
  accesslog::Log::Sink sink() {
    return [this](std::string_view t) {
      std::lock_guard lock(mu);
      EXPECT_FALSE(t.empty());
      EXPECT_EQ(t.back(), '\n');  // whole lines only
      text.append(t);
      writers.insert(std::this_thread::get_id());
      return t.size();
    };
  }
  std::size_t lines() {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

accesslog::Entry numbered(int thread, int n, std::string& target) {
  target = "/t" + std::to_string(thread) + "/" + std::to_string(n);
  accesslog::Entry e;
  e.time = at(0);
  e.method = "GET";
  e.target = target;
  e.status = 200;
  return e;
}

// Every line of every thread comes out once, each thread's in order, all of it by flush(), and
// none of it written by a thread that serves.
TEST(AccessLog, FlushWritesEveryThreadsLinesInOrderFromItsOwnThread) {
  Captured got;
  constexpr int kThreads = 4, kLines = 5000;
  std::set<std::thread::id> adders;
  {
    // A long interval: what comes out, comes out through the early wake-ups and flush().
    accesslog::Log log(got.sink(), accesslog::Log::Options{.interval = 1h, .wake_bytes = 4096});
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    std::mutex mu;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        {
          std::lock_guard lock(mu);
          adders.insert(std::this_thread::get_id());
        }
        std::string target;
        for (int n = 0; n < kLines; ++n) log.add(numbered(t, n, target));
      });
    }
    for (auto& th : threads) th.join();
    log.flush();
    EXPECT_EQ(got.lines(), std::size_t{kThreads * kLines});
    EXPECT_EQ(log.dropped(), 0u);
  }
  std::map<int, int> next;
  std::istringstream in(got.text);
  for (std::string line; std::getline(in, line);) {
    auto p = line.find("\"target\":\"/t");
    ASSERT_NE(p, std::string::npos) << line;
    int t = 0, n = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + p, "\"target\":\"/t%d/%d\"", &t, &n), 2) << line;
    EXPECT_EQ(n, next[t]++) << "thread " << t;
  }
  EXPECT_EQ(next.size(), std::size_t{kThreads});
  for (auto id : got.writers) EXPECT_EQ(adders.count(id), 0u);
}

TEST(AccessLog, WritesWithinTheIntervalWithoutAFlush) {
  Captured got;
  accesslog::Log log(got.sink(), accesslog::Log::Options{.interval = 20ms});
  std::string target;
  log.add(numbered(0, 0, target));
  EXPECT_TRUE(tests::wait_until([&] { return got.lines() == 1; }));
}

// A sink that does not return (standard error not read) holds up neither add() nor the lines
// already taken; past max_buffered, lines are dropped and counted, and the rest still come out.
TEST(AccessLog, StuckOutputNeverHoldsUpAddingThreads) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  std::string text;
  auto sink = [&](std::string_view t) {
    std::unique_lock lock(mu);
    text.append(t);
    ++calls;
    cv.wait(lock, [&] { return release; });
    return t.size();
  };
  accesslog::Log log(sink, accesslog::Log::Options{.interval = 1ms, .wake_bytes = 1024, .max_buffered = 64 * 1024});
  std::string target;
  log.add(numbered(0, 0, target));
  ASSERT_TRUE(tests::wait_until([&] { return calls.load() == 1; }));  // the writer is stuck in the sink
  std::atomic<bool> added{false};
  std::thread adder([&] {
    std::string t;
    for (int n = 1; n <= 20000; ++n) log.add(numbered(0, n, t));
    added = true;
  });
  EXPECT_TRUE(tests::wait_until([&] { return added.load(); }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  adder.join();
  log.flush();
  const std::uint64_t dropped = log.dropped();
  EXPECT_GT(dropped, 0u);
  std::lock_guard lock(mu);
  const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(lines + dropped, 20001u);
  EXPECT_NE(text.find("\"target\":\"/t0/1\""), std::string::npos);  // the lines before the limit came out
}

// Lines that the sink does not take whole (its output gave up at a deadline) are counted as
// dropped: a line cut short among them, and every line of the pieces after it.
TEST(AccessLog, LinesTheSinkDoesNotTakeAreCountedAsDropped) {
  std::string text;
  bool refusing = false;
  auto sink = [&](std::string_view t) -> std::size_t {
    if (refusing) return 0;
    refusing = true;
    const std::size_t taken = t.find('\n', t.size() / 2) + 5;  // whole lines and part of one
    text.append(t.substr(0, taken));
    return taken;
  };
  constexpr int kLines = 3000;  // more than one piece of the sink's
  accesslog::Log log(sink, accesslog::Log::Options{.interval = 1h});
  std::string target;
  for (int n = 0; n < kLines; ++n) log.add(numbered(0, n, target));
  log.flush();
  const auto whole = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_GT(whole, 0u);
  EXPECT_EQ(log.dropped(), kLines - whole);
}

}  // namespace
