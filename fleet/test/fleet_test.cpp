#include "fleet/fleet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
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

TEST(FleetServersState, Dumps) {
  struct Case {
    const char* what;
    std::string dump;
    std::string backend;
    std::vector<Server> want;
    const char* error;  // a part of the error text, or nullptr for none
  };
  const std::vector<Server> all = {{"q1", "10.0.0.11", 8080}, {"q2", "fd00::12", 8080}, {"q3", "10.0.0.13", 8081}};
  const Case cases[] = {
      {"every server, whatever its state", kDump, "quorpy", all, nullptr},
      {"lines of another backend left out",
       std::string("1\n") + kColumns + "4 other 1 o1 10.9.9.9 2 0 1 1 1 1 0 2 0 0 0 0 - 80 - 0 0 - - 0\n" +
           "3 quorpy 1 q1 10.0.0.11 2 0 1 1 12 15 3 4 6 0 0 0 - 8080 - 0 0 - - 0\n",
       "quorpy",
       {all[0]},
       nullptr},
      {"columns found by name, not by place",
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
      {"a line cut short", std::string("1\n") + kColumns + "3 quorpy 1 q1 10.0.0.11 2 0\n", "quorpy", {}, "fields"},
      {"no server", std::string("1\n") + kColumns + "\n", "quorpy", {}, "no servers"},
      {"nothing", "", "quorpy", {}, "empty"},
  };
  for (const Case& c : cases) {
    const fleet::Servers got = fleet::parse_servers_state(c.dump, c.backend);
    if (c.error == nullptr) {
      EXPECT_EQ(got.error, "") << c.what;
      EXPECT_EQ(got.servers, c.want) << c.what;
    } else {
      EXPECT_NE(got.error.find(c.error), std::string::npos) << c.what << ": " << got.error;
    }
  }
}

TEST(FleetServersState, BackendNamesThatCannotRunAnotherCommand) {
  for (const char* ok : {"quorpy", "be-2", "my_backend.v2"}) EXPECT_TRUE(fleet::safe_argument(ok)) << ok;
  for (const char* bad : {"", "quorpy; disable server quorpy/q1", "a b", "a\nshutdown sessions", "#x"}) {
    EXPECT_FALSE(fleet::safe_argument(bad)) << bad;
  }
}

TEST(FleetAnswers, Framing) {
  struct Case {
    const char* what;
    std::string raw;
    int status;  // 0: an error is expected
    std::string body;
  };
  const Case cases[] = {
      {"by Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: x\r\n\r\nOK", 200, "OK"},
      {"header names in any case", "HTTP/1.1 200 OK\r\ncontent-length:2\r\n\r\nOKjunk", 200, "OK"},
      {"by the close", "HTTP/1.1 404 Not Found\r\n\r\nnope", 404, "nope"},
      {"status without a reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, ""},
      {"cut short of its Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 117\r\n\r\n\n\t<html>", 0, ""},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", 0, ""},
      {"nothing", "", 0, ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nOK\r\n0\r\n\r\n", 0, ""},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", 0, ""},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nOK", 0, ""},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto got = fleet::parse_answer(c.raw, error);
    if (c.status == 0) {
      EXPECT_FALSE(got) << c.what;
      EXPECT_NE(error, "") << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << error;
      EXPECT_EQ(got->status, c.status) << c.what;
      EXPECT_EQ(got->body, c.body) << c.what;
    }
  }
}

std::string page(const std::string& count) {
  return "\n\t<html>\n\t  <body>\n\t\t  <h1>Welcome, Quorpy Admin</h1>\n\t\t\t<p>Quorpy has been visited " + count +
         " times!</p>\n\t\t</body>\n\t</html>\n\t";
}

TEST(FleetVisits, FromTheAdminPage) {
  EXPECT_EQ(fleet::parse_visits(page("0")), 0);
  EXPECT_EQ(fleet::parse_visits(page("1")), 1);
  EXPECT_EQ(fleet::parse_visits(page("2147483647")), 2147483647);
  // a count that wrapped is shown negative, and summed as it is shown
  EXPECT_EQ(fleet::parse_visits(page("-2147483648")), -2147483647 - 1);
  for (const char* bad : {"", "2147483648", "+3", " 3", "3x", "x"}) {
    EXPECT_EQ(fleet::parse_visits(page(bad)), std::nullopt) << bad;
  }
  EXPECT_EQ(fleet::parse_visits("404 page not found\n"), std::nullopt);
}

TEST(FleetRequests, NameTheInstanceAndCloseTheConnection) {
  const Server v6{"q2", "fd00::12", 8080};
  EXPECT_EQ(fleet::metrics_request(v6),
            "GET /admin/metrics HTTP/1.1\r\nHost: [fd00::12]:8080\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(fleet::reset_request({"q1", "10.0.0.11", 8080}),
            "POST /admin/reset HTTP/1.1\r\nHost: 10.0.0.11:8080\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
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

TEST(FleetExchange, AnInstanceThatNeverAnswersIsGivenUpOn) {
  Listener silent;  // the kernel completes the connection; nobody reads or answers
  std::string error;
  const auto got = fleet::exchange_tcp({"q1", "127.0.0.1", silent.port}, "GET / HTTP/1.1\r\n\r\n",
                                       std::chrono::milliseconds(200), error);
  EXPECT_FALSE(got);
  EXPECT_EQ(error, "receive: timed out");

  const std::uint16_t closed = silent.port;
  silent.fd.reset();
  const auto refused = fleet::exchange_tcp({"q1", "127.0.0.1", closed}, "x", std::chrono::milliseconds(1000), error);
  EXPECT_FALSE(refused);
  EXPECT_EQ(error, "connect: Connection refused");
}

}  // namespace
