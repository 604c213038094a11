#include "metrics/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "base/unique_fd.h"

namespace {

// When this test program began, as near as its own code can tell: before main, at static
// initialisation.
const double kProgramBegan = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

TEST(ProcessStat, FieldsCountFromTheLastParenthesis) {
  // A command name with spaces and parentheses of its own; fields 14, 15, 22, 23 and 24.
  const char* text =
      "4242 (a) b (c)) S 1 4242 4242 0 -1 4194560 100 0 0 0 "
      "250 75 0 0 20 0 3 0 123456 104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  std::optional<metrics::StatFields> f = metrics::parse_stat(text);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->utime_ticks, 250u);
  EXPECT_EQ(f->stime_ticks, 75u);
  EXPECT_EQ(f->start_ticks, 123456u);
  EXPECT_EQ(f->vsize_bytes, 104857600u);
  EXPECT_EQ(f->rss_pages, 2560u);

  for (const char* bad : {"", "4242 (x", "4242 (x) S 1 2 3", "4242 (x) S 1 4242 4242 0 -1 4194560 100 0 0 0 2x0 75"}) {
    EXPECT_FALSE(metrics::parse_stat(bad)) << bad;
  }
}

TEST(ProcessStats, FollowTheProcess) {
  std::optional<metrics::ProcessStats> before = metrics::read_process_stats();
  ASSERT_TRUE(before);
  // Started at most a clock tick or two before the program's first code ran.
  EXPECT_NEAR(before->start_time_seconds, kProgramBegan, 0.5);
  EXPECT_GT(before->max_fds, before->open_fds);

  std::vector<base::UniqueFd> fds;
  fds.reserve(3);
  for (int i = 0; i < 3; ++i) fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  constexpr std::size_t kTouched = 64u << 20;
  std::unique_ptr<char[]> block(new char[kTouched]);
  std::memset(block.get(), 1, kTouched);
  for (int i = 0; i < 50000000; ++i) asm volatile("" ::: "memory");  // some CPU time

  std::optional<metrics::ProcessStats> after = metrics::read_process_stats();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->open_fds, before->open_fds + 3);
  EXPECT_GE(after->resident_bytes, before->resident_bytes + kTouched * 3 / 4);
  EXPECT_GE(after->virtual_bytes, after->resident_bytes);
  EXPECT_GT(after->cpu_seconds, before->cpu_seconds);
  EXPECT_NEAR(after->start_time_seconds, before->start_time_seconds, 0.05);
  EXPECT_EQ(block[kTouched - 1], 1);
}

}  // namespace
