#include "fleet/fleet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace {

using fleet::Server;

// As HAProxy 2.6 prints it: q2 on IPv6, q3 named by a host name and disabled in the configuration.
constexpr const char* kColumns =
    "# be_id be_name srv_id srv_name srv_addr srv_op_state srv_admin_state srv_uweight srv_iweight "
    "srv_time_since_last_change srv_check_status srv_check_result srv_check_health srv_check_state "
    "srv_agent_state bk_f_forced_id srv_f_forced_id srv_fqdn srv_port srvrecord srv_use_ssl srv_check_port "
    "srv_check_addr srv_agent_addr srv_agent_port\n";
const std::string kDump = std::string("1\n") + kColumns +
                          "3 quorpy 1 q1 10.0.0.11 2 0 1 1 12 15 3 4 6 0 0 0 - 8080 - 0 0 - - 0\n"
                          "3 quorpy 2 q2 fd00::12 2 0 1 1 12 15 3 4 6 0 0 0 - 8080 - 0 0 - - 0\n"
                          "3 quorpy 3 q3 10.0.0.13 0 5 1 1 1 1 0 0 8 0 0 0 q3.internal 8081 - 0 0 - - 0\n\n";

// A server whose checks go to its own address and no port of their own.
Server server(const char* name, const char* addr, std::uint16_t port, std::uint16_t check_port = 0) {
  return {name, addr, port, addr, check_port};
}

TEST(FleetServersState, Dumps) {
  struct Case {
    const char* what;
    std::string dump;
    std::string backend;
    std::vector<Server> want;
    const char* error;  // a part of the error text, or nullptr for none
  };
  const std::vector<Server> all = {server("q1", "10.0.0.11", 8080), server("q2", "fd00::12", 8080),
                                   server("q3", "10.0.0.13", 8081)};
  const Case cases[] = {
      {"every server, whatever its state", kDump, "quorpy", all, nullptr},
      {"lines of another backend left out",
       std::string("1\n") + kColumns + "4 other 1 o1 10.9.9.9 2 0 1 1 1 1 0 2 0 0 0 0 - 80 - 0 0 - - 0\n" +
           "3 quorpy 1 q1 10.0.0.11 2 0 1 1 12 15 3 4 6 0 0 0 - 8080 - 0 0 - - 0\n",
       "quorpy",
       {all[0]},
       nullptr},
      {"the check port and address of each server (\"port 9464\", \"addr\")",
       std::string("1\n") + kColumns + "3 quorpy 1 q1 10.0.0.11 2 0 1 1 12 15 3 4 6 0 0 0 - 8080 - 0 9464 - - 9464\n" +
           "3 quorpy 2 q2 fd00::12 2 0 1 1 12 15 3 4 6 0 0 0 - 8080 - 0 9500 fd00::99 - 0\n",
       "quorpy",
       {server("q1", "10.0.0.11", 8080, 9464), {"q2", "fd00::12", 8080, "fd00::99", 9500}},
       nullptr},
      {"columns found by name, not by place; no check columns",
       "1\n# srv_port srv_addr srv_name be_name\n8080 10.0.0.11 q1 quorpy\n",
       "quorpy",
       {all[0]},
       nullptr},
      {"an unknown backend", "Can't find backend.\n\n", "nope", {}, "Can't find backend."},
      {"a refused command", "Permission denied\n\n", "quorpy", {}, "Permission denied"},
      {"another format", "2\n# be_name srv_name\nquorpy q1\n", "quorpy", {}, "format 2"},
      {"a server without a port",
       std::string("1\n") + kColumns + "3 quorpy 1 q1 10.0.0.11 2 0 1 1 12 15 3 4 6 0 0 0 - 0 - 0 0 - - 0\n",
       "quorpy",
       {},
       "q1 has no port"},
      {"a check port that is no port",
       std::string("1\n") + kColumns + "3 quorpy 1 q1 10.0.0.11 2 0 1 1 12 15 3 4 6 0 0 0 - 8080 - 0 x - - 0\n",
       "quorpy",
       {},
       "q1: check port x"},
      {"a line cut short", std::string("1\n") + kColumns + "3 quorpy 1 q1 10.0.0.11 2 0\n", "quorpy", {}, "fields"},
      {"no server", std::string("1\n") + kColumns + "\n", "quorpy", {}, "no servers"},
      {"nothing", "", "quorpy", {}, "empty"},
  };
  for (const Case& c : cases) {
    const auto got = fleet::parse_servers_state(c.dump, c.backend);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(got.error(), "") << c.what;
      EXPECT_EQ(*got, c.want) << c.what;
    } else {
      EXPECT_FALSE(got) << c.what;
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.what << ": " << got.error();
    }
  }
}

TEST(FleetServersState, BackendNamesThatCannotRunAnotherCommand) {
  for (const char* ok : {"quorpy", "be-2", "my_backend.v2"}) EXPECT_TRUE(fleet::safe_argument(ok)) << ok;
  for (const char* bad : {"", "quorpy; disable server quorpy/q1", "a b", "a\nshutdown sessions", "#x"}) {
    EXPECT_FALSE(fleet::safe_argument(bad)) << bad;
  }
}

TEST(FleetSample, FromTheMetricsPage) {
  constexpr const char* kHead =
      "# HELP quorpy_visits_since_reset Visits to /app/ as the admin page shows them.\n"
      "# TYPE quorpy_visits_since_reset gauge\n";
  constexpr const char* kOthers =
      "# HELP quorpy_visits_total Visits since start; quorpy_visits_since_reset 5 is the other.\n"
      "# TYPE quorpy_visits_total counter\n"
      "quorpy_visits_total 99\n"
      "quorpy_visits_since_reset_seconds 7\n";
  struct Case {
    const char* what;
    std::string page;
    std::optional<std::int64_t> want;  // nullopt: an error holding `error`
    const char* error = "";
  };
  const Case cases[] = {
      {"the sample among others", std::string(kHead) + "quorpy_visits_since_reset 42\n" + kOthers, 42},
      {"the sample last, without a line end", std::string(kOthers) + kHead + "quorpy_visits_since_reset 42", 42},
      {"0", "quorpy_visits_since_reset 0\n", 0},
      {"a count that wrapped, shown negative and summed as shown", "quorpy_visits_since_reset -2147483648\n",
       -2147483647 - 1},
      {"labels", "quorpy_visits_since_reset{instance=\"q1\"} 42\n", 42},
      {"a label value holding a brace, a quote and a space",
       "quorpy_visits_since_reset{path=\"/a} \\\" b\",x=\"\"} 42\n", 42},
      {"a timestamp", "quorpy_visits_since_reset 42 1767225600000\n", 42},
      {"labels and a timestamp, tabs and CR LF", "quorpy_visits_since_reset{a=\"b\"}\t42\t-5\r\n", 42},
      {"a float with no fraction", "quorpy_visits_since_reset 4.2e+01\n", 42},
      {"absent", std::string(kHead) + kOthers, std::nullopt, "no sample of quorpy_visits_since_reset"},
      {"named by HELP and TYPE alone", kHead, std::nullopt, "no sample"},
      {"nothing", "", std::nullopt, "no sample"},
      {"a value that is no number", "quorpy_visits_since_reset 4x2\n", std::nullopt, "no whole number: 4x2"},
      {"a fraction", "quorpy_visits_since_reset 4.5\n", std::nullopt, "no whole number"},
      {"not a number", "quorpy_visits_since_reset NaN\n", std::nullopt, "no whole number"},
      {"infinite", "quorpy_visits_since_reset +Inf\n", std::nullopt, "no whole number"},
      {"past the range", "quorpy_visits_since_reset 9223372036854775808\n", std::nullopt, "no whole number"},
      {"no value", "quorpy_visits_since_reset\n", std::nullopt, "not \"value [timestamp]\""},
      {"a bad timestamp", "quorpy_visits_since_reset 42 soon\n", std::nullopt, "not \"value [timestamp]\""},
      {"labels that do not end", "quorpy_visits_since_reset{a=\"}\" 42\n", std::nullopt, "do not end"},
      {"two samples", "quorpy_visits_since_reset{a=\"1\"} 1\nquorpy_visits_since_reset{a=\"2\"} 2\n", std::nullopt,
       "more than one"},
  };
  for (const Case& c : cases) {
    const auto got = fleet::parse_sample(c.page, "quorpy_visits_since_reset");
    if (c.want) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      EXPECT_FALSE(got) << c.what;
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.what << ": " << got.error();
    }
  }
}

TEST(FleetHostPort, BracketsIPv6) {
  EXPECT_EQ(fleet::host_port("10.0.0.11", 80), "10.0.0.11:80");
  EXPECT_EQ(fleet::host_port("fd00::12", 9464), "[fd00::12]:9464");
}

// A loopback listener on a port of the kernel's choice.
struct Listener {
  base::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
};

// An instance that takes one connection, reads the request's head, writes `answer` and closes.
// The thread ends before the listener and the strings it uses go.
class OneAnswer {
 public:
  explicit OneAnswer(std::string answer) : answer_(std::move(answer)), thread_([this] { serve(); }) {}
  ~OneAnswer() { thread_.join(); }
  OneAnswer(const OneAnswer&) = delete;
  OneAnswer& operator=(const OneAnswer&) = delete;

  std::uint16_t port() const { return listener_.port; }
  // What the client sent; read once the exchange is over (the thread has written it by then).
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  void serve() {
    base::UniqueFd c(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) return;
    char buf[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    std::string_view rest = answer_;
    while (!rest.empty()) {
      const ssize_t n = ::send(c.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  Listener listener_;
  std::string answer_;
  std::string request_;
  std::thread thread_;  // last: it starts once the rest is made
};

constexpr std::chrono::milliseconds kWait{5000};

TEST(FleetHttp, SendsTheRequestAsItIsAndNoOtherHeader) {
  // a proxy named in the environment is not used: the requests go to the instance itself
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("all_proxy", "http://127.0.0.1:9", 1);
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";
  {
    OneAnswer instance(ok);
    const auto got = fleet::exchange_http(fleet::Method::kPost, "127.0.0.1", instance.port(), "/admin/reset", kWait);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(instance.request(), "POST /admin/reset HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(instance.port()) +
                                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  {
    OneAnswer instance(ok);
    const auto got = fleet::exchange_http(fleet::Method::kGet, "127.0.0.1", instance.port(), "/metrics", kWait);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(instance.request(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(instance.port()) +
                                      "\r\nConnection: close\r\n\r\n");
  }
  ::unsetenv("http_proxy");
  ::unsetenv("all_proxy");
}

TEST(FleetHttp, Answers) {
  struct Case {
    const char* what;
    std::string raw;
    int status;  // 0: an error holding `body` is expected
    std::string body;
  };
  const Case cases[] = {
      {"by Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: x\r\n\r\nOK", 200, "OK"},
      {"header names in any case", "HTTP/1.1 200 OK\r\ncontent-length:2\r\n\r\nOK", 200, "OK"},
      {"by the close", "HTTP/1.1 404 Not Found\r\n\r\nnope", 404, "nope"},
      {"status without a reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nOK\r\n0\r\n\r\n", 200, "OK"},
      {"cut short of its Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 117\r\n\r\n\n\t<html>", 0, ""},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", 0, ""},
      {"nothing", "", 0, "closed without an answer"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", 0, ""},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nOK", 0, ""},
      {"longer than 1 MiB", "HTTP/1.1 200 OK\r\n\r\n" + std::string((1 << 20) + 1, 'x'), 0,
       "answer longer than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    OneAnswer instance(c.raw);
    const auto got = fleet::exchange_http(fleet::Method::kGet, "127.0.0.1", instance.port(), "/metrics", kWait);
    if (c.status == 0) {
      EXPECT_FALSE(got) << c.what;
      EXPECT_NE(got.error(), "") << c.what;
      EXPECT_NE(got.error().find(c.body), std::string::npos) << c.what << ": " << got.error();
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(got->status, c.status) << c.what;
      EXPECT_EQ(got->body, c.body) << c.what;
    }
  }
}

TEST(FleetHttp, AnInstanceThatNeverAnswersIsGivenUpOn) {
  Listener silent;  // the kernel completes the connection; nobody reads or answers
  const auto got =
      fleet::exchange_http(fleet::Method::kGet, "127.0.0.1", silent.port, "/metrics", std::chrono::milliseconds(200));
  EXPECT_FALSE(got);
  EXPECT_EQ(got.error(), "receive: timed out");

  const std::uint16_t closed = silent.port;
  silent.fd.reset();
  const auto refused = fleet::exchange_http(fleet::Method::kPost, "127.0.0.1", closed, "/admin/reset", kWait);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error(), "connect: Connection refused");
}

}  // namespace
