/*
 * Checks the line format in a fixed time zone, and the logger's output in forked children whose
 * descriptor is redirected to a pipe. The parent reads the pipe to its end, reaps the child and
 * examines the text. Forking keeps both the exit caused by a fatal message and the redirected
 * descriptor out of the test process.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Paris", 1);
    // localtime_r is not required to reread TZ by itself, so the change is applied explicitly,
    // here and again after the variable is removed.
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

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(Logger, FatalWritesOneLineAndExitsWithOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    logging::set_output_fd(fds[1]);
    logging::fatalf("HTTP Server error: %s", "boom");
  }
  // The parent's copy of the write end must go first, or read_all would never see end of file.
  close(fds[1]);
  std::string out = read_all(fds[0]);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  ASSERT_GE(out.size(), 20u);
  // The timestamp takes 19 characters, so offset 19 is the space before the message; offsets 4 and
  // 13 are the first slash and the first colon.
  EXPECT_EQ(out.substr(19), " HTTP Server error: boom\n");
  EXPECT_EQ(out[4], '/');
  EXPECT_EQ(out[13], ':');
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    logging::set_output_fd(fds[1]);
    std::thread ta([] { for (int i = 0; i < 200; ++i) logging::print(std::string(300, 'a')); });
    std::thread tb([] { for (int i = 0; i < 200; ++i) logging::print(std::string(300, 'b')); });
    ta.join();
    tb.join();
    std::_Exit(0);
  }
  close(fds[1]);
  // Read before waiting: 400 lines of 321 bytes make 128400 bytes, which can exceed what a pipe
  // holds, and a child blocked on a full pipe would never exit.
  std::string out = read_all(fds[0]);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  std::size_t lines = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    // Skips the 20-byte prefix; a line mixed from both threads would match neither expected body.
    std::string body = out.substr(pos + 20, nl - pos - 20);
    EXPECT_TRUE(body == std::string(300, 'a') || body == std::string(300, 'b'));
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 400u);
}

}  // namespace
