#pragma once
// The process's own figures, read from /proc/self at scrape time: what Prometheus's process_*
// metrics report.

#include <cstdint>
#include <optional>
#include <string_view>

namespace metrics {

struct ProcessStats {
  double start_time_seconds = 0;  // since the Unix epoch, to the clock tick (1/100 s)
  double cpu_seconds = 0;         // user and system time
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;  // the soft limit
};

// The fields of /proc/PID/stat that ProcessStats needs, as the kernel writes them.
struct StatFields {
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // since boot
  std::uint64_t vsize_bytes = 0;
  std::uint64_t rss_pages = 0;
};

// Parses the text of /proc/PID/stat. The command name (field 2) is in parentheses and may hold
// spaces and parentheses itself, so fields are counted from the last ")". Empty when the text is
// cut short or a field is not a number.
std::optional<StatFields> parse_stat(std::string_view text);

// Reads the calling process's figures; empty when /proc/self cannot be read.
std::optional<ProcessStats> read_process_stats();

}  // namespace metrics
