#include "log/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

namespace {

class LocalZone : public ::testing::Test {
 protected:
  // Daylight saving is not in force in January, so the expected lines are one hour ahead of UTC.
  void SetUp() override {
    setenv("TZ", "Europe/Paris", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// 2031-01-31 08:05:07 UTC is 09:05:07 in Paris.
constexpr long long kWinter = 1927613107;

TEST_F(LocalZone, LineFormatUsesLocalTimeAndOneNewline) {
  struct Case {
    std::string message;
    std::string line;
  } cases[] = {
      {"Server started and listening on :8080\n", "2031/01/31 09:05:07 Server started and listening on :8080\n"},
      {"Graceful shutdown complete", "2031/01/31 09:05:07 Graceful shutdown complete\n"},
      {"", "2031/01/31 09:05:07 \n"},
      {"two\n\n", "2031/01/31 09:05:07 two\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::format_line(kWinter, c.message), c.line) << c.message;
}

struct ChildResult {
  // The raw value from waitpid, to be decoded with WIFEXITED and WEXITSTATUS; -1 when no pipe
  // could be created.
  int status = 0;
  std::string output;  // what the child logged
};

// Runs body in a child process whose log lines go to a pipe, and collects them.
template <typename Fn>
ChildResult log_in_child(Fn body) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, {}};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    logging::set_output_fd(fds[1]);
    body();
    // Reached only when body returns; a body that logs a fatal message ends the child earlier with
    // status 1. Leaving through _Exit also keeps the child from going on to run the remaining
    // tests.
    std::_Exit(0);
  }
  // End of file arrives only once every write end is closed, so the parent gives up its own before
  // reading. The output is drained before waitpid, so a child that logs more than the pipe holds
  // can still finish.
  close(fds[1]);
  ChildResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

TEST(Logger, FatalWritesOneLineAndExitsWithOne) {
  ChildResult r = log_in_child([] { logging::fatalf("HTTP Server error: %s", "boom"); });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  ASSERT_GE(r.output.size(), 20u);
  // Counting from zero, the date and time fill offsets 0 to 18, which leaves the separating space
  // at 19.
  EXPECT_EQ(r.output.substr(19), " HTTP Server error: boom\n");
  EXPECT_EQ(r.output[4], '/');
  EXPECT_EQ(r.output[13], ':');
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  ChildResult r = log_in_child([] {
    std::thread ta([] {
      for (int i = 0; i < 200; ++i) logging::print(std::string(300, 'a'));
    });
    std::thread tb([] {
      for (int i = 0; i < 200; ++i) logging::print(std::string(300, 'b'));
    });
    ta.join();
    tb.join();
  });
  const std::string& out = r.output;
  std::size_t lines = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string body = out.substr(pos + 20, nl - pos - 20);
    EXPECT_TRUE(body == std::string(300, 'a') || body == std::string(300, 'b'));
    pos = nl + 1;
    ++lines;
  }
  // Two threads with 200 messages each; the count catches lost lines, which the check of each body
  // alone would miss.
  EXPECT_EQ(lines, 400u);
}

// A writer held up by an output that nobody reads, and one that comes later, both give up once the
// deadline set meanwhile has passed, having written nothing; before the deadline, they wait.
TEST(Logger, AnUnreadOutputHoldsWritersOnlyUntilTheDeadline) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);  // a writer that never gives up ends the child by the signal
    close(fds[0]);
    const int flags = fcntl(fds[1], F_GETFL);
    fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (write(fds[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(fds[1], F_SETFL, flags);
    logging::set_output_fd(fds[1]);
    std::atomic<bool> returned{false};
    std::size_t written = 1;
    std::thread held([&] {
      written = logging::write_lines("held\n");
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (returned) std::_Exit(3);  // it did not wait for room
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    logging::set_deadline(deadline);
    held.join();
    if (written != 0) std::_Exit(4);
    if (std::chrono::steady_clock::now() < deadline) std::_Exit(5);  // gave up early
    if (logging::write_lines("later\n") != 0) std::_Exit(6);
    logging::print("lost");
    std::_Exit(0);
  }
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
