#include "notify/notify.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "tests/temp_dir.h"

namespace {

// A datagram socket standing in for the service manager's, in a fresh directory (or the abstract
// namespace), with NOTIFY_SOCKET saved and restored around each test.
class NotifySocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("NOTIFY_SOCKET")) saved_ = old;
    ::unsetenv("NOTIFY_SOCKET");
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("NOTIFY_SOCKET", saved_->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }

  // Binds the listening socket at name ("@..." for the abstract namespace).
  void listen_at(const std::string& name) {
    sock_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sock_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(name.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      len += 1;
    }
    ASSERT_EQ(::bind(sock_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }

  // The next datagram, waiting up to a generous deadline; nullopt when none came.
  std::optional<std::string> receive(int timeout_ms = 10000) {
    pollfd p{sock_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    char buf[256];
    ssize_t n = ::recv(sock_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // Whether a datagram is queued now: a send on a local datagram socket is queued before it returns.
  bool pending() {
    char c;
    return ::recv(sock_.get(), &c, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

  std::optional<std::string> saved_;
  // Under /tmp itself, whatever TMPDIR says: a socket's path must fit in sun_path.
  tests::TempDir dir_{"quorpy-notify", "/tmp"};
  base::UniqueFd sock_;
};

TEST_F(NotifySocket, ReadySendsOneDatagramToAPathOrAnAbstractName) {
  const std::string abstract = "@quorpy-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {dir_ / "notify", abstract}) {
    SCOPED_TRACE(name);
    listen_at(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_EQ(notify::ready(), 1);
    EXPECT_EQ(receive(), "READY=1");
    EXPECT_FALSE(pending());
    // left for the next notification
    EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), name.c_str());
    EXPECT_EQ(notify::send("STATUS=serving\nMAINPID=1"), 1);
    EXPECT_EQ(receive(), "STATUS=serving\nMAINPID=1");
  }
}

TEST_F(NotifySocket, WithoutTheVariableNothingIsSent) {
  listen_at(dir_ / "notify");
  EXPECT_EQ(notify::ready(), 0);
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_EQ(notify::ready(), 0);
  EXPECT_FALSE(pending());
}

TEST_F(NotifySocket, AnUnusableSocketIsReportedAndNothingElseHappens) {
  listen_at(dir_ / "notify");
  std::ofstream(dir_ / "file") << "not a socket";
  struct Case {
    std::string name;
    int result;
  };
  const Case cases[] = {
      {dir_ / "missing", -ENOENT},
      {dir_ / "file", -ECONNREFUSED},
      {"notify", -EAFNOSUPPORT},  // relative paths are not accepted
      {"/" + std::string(sizeof(sockaddr_un::sun_path), 'x'), -ENAMETOOLONG},
      {"@" + std::string(sizeof(sockaddr_un::sun_path), 'x'), -ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("NOTIFY_SOCKET", c.name.c_str(), 1);
    EXPECT_EQ(notify::ready(), c.result);
  }
  EXPECT_FALSE(pending());
}

}  // namespace
