#pragma once
// A test helper for permission checks, which root would pass whatever the permission bits say.

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace fileserver::testing {

// Runs check in a process that has no power to override permission bits (a child that gives up root
// when the tests run as root). check returns "" or what went wrong.
template <class Check>
inline void expect_unprivileged(Check check) {
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), "");
    return;
  }
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    std::string err = check();
    ssize_t ignored = ::write(pipefd[1], err.data(), err.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string err;
  char buf[256];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop root";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(err, "");
}

}  // namespace fileserver::testing
