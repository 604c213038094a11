// Opening the handle, and connecting to servers that are not there: none of it needs a database.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "sql/sql.h"
#include "tests/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback TCP socket on a free port: listening (connections complete, then nothing is ever
// said on them) or only bound (connections are refused).
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || (listening && ::listen(fd_, 16) != 0)) {
      throw std::runtime_error("cannot set up a loopback socket");
    }
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackPort() { ::close(fd_); }
  int port() const { return port_; }
  // Whether a client has connected (the connection waits, unaccepted, in the backlog).
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_;
  int port_ = 0;
};

TEST(Open, RecordsWithoutReadingOrConnecting) {
  LoopbackPort server(true);
  std::string at_server = "host=127.0.0.1 port=" + std::to_string(server.port()) + " user=u password=secret-xyz";
  for (const std::string& dsn :
       {std::string(), std::string("this is not a connection string ==="), std::string("postgres://u:p@[::1/%zz"),
        at_server, "postgres://u:secret-xyz@127.0.0.1:" + std::to_string(server.port()) + "/db"}) {
    auto [db, err] = sql::Open("postgres", dsn);
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->Stats().OpenConnections, 0);
    db->SetMaxOpenConns(3);
    db->SetMaxIdleConns(1);
    db.reset();  // closing makes no connection either
  }
  EXPECT_FALSE(server.connected());
}

TEST(Open, UnknownDriverIsTheOnlyFailure) {
  auto [db, err] = sql::Open("foo", "host=127.0.0.1");
  EXPECT_FALSE(db);
  EXPECT_EQ(err.code(), sql::errc::unknown_driver);
  EXPECT_EQ(err.message(), "sql: no driver registered under the name \"foo\"");
  EXPECT_STREQ(err.c_str(), err.message().c_str());
}

TEST(Open, DriverRegistry) {
  auto names = sql::driver::Drivers();
  EXPECT_NE(std::find(names.begin(), names.end(), "postgres"), names.end());
  EXPECT_THROW(sql::driver::Register("postgres", sql::driver::Lookup("postgres")), std::invalid_argument);
  EXPECT_EQ(sql::driver::Lookup("nope"), nullptr);
}

// A server that accepts the connection and never answers: the operation ends at its deadline.
TEST(Connect, SilentServerEndsAtTheDeadline) {
  LoopbackPort server(true);
  auto db = sql::Open("postgres", "host=127.0.0.1 port=" + std::to_string(server.port()) + " user=u").first;
  auto [ctx, cancel] = sql::WithTimeout(sql::Context::Background(), 200ms);
  auto start = Clock::now();
  auto [res, err] = db->ExecContext(ctx, "SELECT 1");
  auto took = Clock::now() - start;
  cancel();
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(server.connected());
  EXPECT_EQ(db->Stats().OpenConnections, 0);
}

TEST(Connect, SilentServerEndsAtConnectTimeout) {
  LoopbackPort server(true);
  auto db = sql::Open("postgres", "host=127.0.0.1 connect_timeout=1 port=" + std::to_string(server.port())).first;
  auto start = Clock::now();
  auto row = db->QueryRowContext(sql::Context::Background(), "SELECT 1");
  std::int64_t n = 0;
  sql::Error err = row.Scan(&n);
  EXPECT_EQ(err.code(), sql::errc::connection);
  EXPECT_NE(err.message().find("connect_timeout"), std::string::npos) << err.message();
  EXPECT_LT(Clock::now() - start, 5s);  // libpq's floor is 2 seconds
}

TEST(Connect, CancelStopsTheWait) {
  LoopbackPort server(true);
  auto db = sql::Open("postgres", "host=127.0.0.1 port=" + std::to_string(server.port())).first;
  auto [ctx, cancel] = sql::WithCancel(sql::Context::Background());
  // Cancelled once the connection attempt is under way: it waits, unanswered, in the backlog.
  std::thread canceller([cancel = cancel, &server] {
    tests::wait_until([&] { return server.connected(); });
    cancel();
  });
  auto [rows, err] = db->QueryContext(ctx, "SELECT 1");
  canceller.join();
  EXPECT_EQ(err.message(), "context canceled");
  EXPECT_TRUE(server.connected());
}

// Failed connects report why, from the operation, and never show the password.
TEST(Connect, FailuresNameTheCauseButNotThePassword) {
  LoopbackPort closed(false);
  std::string port = std::to_string(closed.port());
  struct Case {
    std::string dsn;
    const char* want;  // part of the message
  } cases[] = {
      {"host=127.0.0.1 port=" + port + " user=u password=secret-xyz", "Connection refused"},
      {"postgresql://u:secret-xyz@127.0.0.1:" + port + "/db", "Connection refused"},
      // libpq's own complaint would quote the password here.
      {"postgresql://u:secret-xyz%zz@127.0.0.1:" + port + "/db", "malformed connection string"},
      {"host=127.0.0.1 password='secret-xyz port=" + port, "malformed connection string"},
      {"host=127.0.0.1 sslmode=secret-xyz password=secret-xyz port=" + port, "sslmode"},
  };
  for (const auto& c : cases) {
    auto [db, open_err] = sql::Open("postgres", c.dsn);
    ASSERT_FALSE(open_err);
    auto [ctx, cancel] = sql::WithTimeout(sql::Context::Background(), 5s);
    auto [res, err] = db->ExecContext(ctx, "SELECT 1");
    cancel();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find("secret-xyz"), std::string::npos) << err.message();
  }
}

TEST(Connect, DoneContextFailsAtOnce) {
  LoopbackPort server(true);
  auto db = sql::Open("postgres", "host=127.0.0.1 port=" + std::to_string(server.port())).first;
  auto [ctx, cancel] = sql::WithCancel(sql::Context::Background());
  cancel();
  EXPECT_EQ(db->ExecContext(ctx, "SELECT 1").second.message(), "context canceled");
  EXPECT_EQ(db->BeginTx(ctx).second.message(), "context canceled");
  EXPECT_EQ(db->PrepareContext(ctx, "SELECT 1").second.message(), "context canceled");
  EXPECT_FALSE(server.connected());
}

TEST(Connect, ClosedHandleRefusesWork) {
  auto db = sql::Open("postgres", "host=127.0.0.1 port=1").first;
  db->Close();
  auto [res, err] = db->ExecContext(sql::Context::Background(), "SELECT 1");
  EXPECT_EQ(err.code(), sql::errc::closed);
}

}  // namespace
