#include "metrics/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <charconv>
#include <ctime>
#include <string>

#include "base/unique_fd.h"

namespace metrics {

namespace {

bool read_small_file(const char* path, std::string& out) {
  base::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::uint64_t> open_descriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

}  // namespace

std::optional<StatFields> parse_stat(std::string_view text) {
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Fields from 3 on, separated by single spaces: field k is at index k - 3.
  std::string_view rest = text.substr(close + 1);
  StatFields f;
  struct Want {
    int field;
    std::uint64_t StatFields::*member;
  };
  constexpr Want wants[] = {{14, &StatFields::utime_ticks},
                            {15, &StatFields::stime_ticks},
                            {22, &StatFields::start_ticks},
                            {23, &StatFields::vsize_bytes},
                            {24, &StatFields::rss_pages}};
  int field = 2;
  std::size_t w = 0;
  std::size_t i = 0;
  while (w < std::size(wants)) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i == rest.size()) return std::nullopt;
    std::size_t j = rest.find(' ', i);
    if (j == std::string_view::npos) j = rest.size();
    ++field;
    if (field == wants[w].field) {
      std::string_view v = rest.substr(i, j - i);
      while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc{} || end != v.data() + v.size() || v.empty()) return std::nullopt;
      f.*(wants[w].member) = n;
      ++w;
    }
    i = j;
  }
  return f;
}

std::optional<ProcessStats> read_process_stats() {
  std::string text;
  if (!read_small_file("/proc/self/stat", text)) return std::nullopt;
  std::optional<StatFields> f = parse_stat(text);
  if (!f) return std::nullopt;
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  ProcessStats s;
  // The start is counted in ticks since boot (suspended time included): the epoch time of the
  // boot is now less the boot-time clock, which counts the same way. Neither /proc/stat nor
  // /proc/uptime is needed, so this works where /proc shows only the process directories.
  timespec real{}, boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  s.start_time_seconds = seconds(real) - seconds(boot) + static_cast<double>(f->start_ticks) / ticks;
  s.cpu_seconds = static_cast<double>(f->utime_ticks + f->stime_ticks) / ticks;
  s.resident_bytes = f->rss_pages * page;
  s.virtual_bytes = f->vsize_bytes;
  std::optional<std::uint64_t> fds = open_descriptors();
  if (!fds) return std::nullopt;
  s.open_fds = *fds;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) s.max_fds = lim.rlim_cur;
  return s;
}

}  // namespace metrics
