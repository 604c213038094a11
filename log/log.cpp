#include "log/log.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace logging {

namespace {

std::mutex g_mu;
int g_fd = STDERR_FILENO;

// The first pass formats into the stack buffer and also yields the full length: 511 bytes still
// fit beside the terminator, while 512 need the second pass into an exactly sized string. The
// first pass consumes a copy, because a va_list cannot be reused once vsnprintf has read it. A
// formatting error gives an empty string.
std::string vformat(const char* format, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, ap);
  return out;
}

// The deadline of every write, in steady-clock nanoseconds; kNoDeadline until set_deadline().
constexpr std::int64_t kNoDeadline = INT64_MAX;
std::atomic<std::int64_t> g_deadline{kNoDeadline};

// Whether g_fd is a regular file, which poll(2) always finds writable and which is written whole;
// found at the first write to each descriptor. Guarded by g_mu.
enum class Kind { unknown, file, other };
Kind g_kind = Kind::unknown;

std::int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until fd has room for a write; false when the deadline passed first. A writer that waits
// with no deadline set looks again every second, so that a deadline set meanwhile reaches it.
bool wait_for_room(int fd) {
  for (;;) {
    const std::int64_t deadline = g_deadline.load(std::memory_order_acquire);
    int timeout_ms = 1000;
    if (deadline != kNoDeadline) {
      const std::int64_t left = deadline - steady_now();
      // Rounded up, so that the wait never ends before the deadline; past it, one look.
      timeout_ms = left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, 1000));
    }
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;  // room, or an error that the write then reports
    if (r < 0 && errno != EINTR) return true;
    if (r == 0 && deadline != kNoDeadline && timeout_ms == 0) return false;
  }
}

// The first bytes of s to write at once to a descriptor that is no regular file: at most PIPE_BUF,
// ending after the last newline within them when there is one.
std::size_t piece_length(std::string_view s) {
  if (s.size() <= PIPE_BUF) return s.size();
  const std::size_t nl = s.rfind('\n', PIPE_BUF - 1);
  return nl == std::string_view::npos ? PIPE_BUF : nl + 1;
}

// Writes s to fd and returns how many bytes went out. Called under g_mu.
std::size_t write_all(int fd, std::string_view s) {
  if (g_kind == Kind::unknown) {
    struct stat st {};
    g_kind = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? Kind::file : Kind::other;
  }
  std::size_t done = 0;
  while (done < s.size()) {
    std::string_view rest = s.substr(done);
    std::size_t n = rest.size();
    if (g_kind == Kind::other) {
      if (!wait_for_room(fd)) return done;
      n = piece_length(rest);
    }
    const ssize_t w = ::write(fd, rest.data(), n);
    if (w < 0) {
      // EAGAIN: a descriptor that someone made non-blocking; the next wait_for_room waits for room.
      if (errno == EINTR || (errno == EAGAIN && g_kind == Kind::other)) continue;
      return done;
    }
    done += static_cast<std::size_t>(w);
  }
  return done;
}

}  // namespace

std::string format_line(long long unix_seconds, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  line.append(prefix, static_cast<std::size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void print(std::string_view message) {
  std::string line = format_line(static_cast<long long>(std::time(nullptr)), message);
  std::lock_guard lock(g_mu);
  write_all(g_fd, line);
}

std::size_t write_lines(std::string_view text) {
  std::lock_guard lock(g_mu);
  return write_all(g_fd, text);
}

void set_deadline(std::chrono::steady_clock::time_point deadline) {
  g_deadline.store(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count(),
                   std::memory_order_release);
}

void printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = vformat(format, ap);
  va_end(ap);
  print(msg);
}

void fatal(std::string_view message) {
  print(message);
  // Nothing is left to flush here, since the line went out through write rather than a stdio
  // buffer.
  std::_Exit(1);
}

void fatalf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = vformat(format, ap);
  va_end(ap);
  fatal(msg);
}

void set_output_fd(int fd) {
  std::lock_guard lock(g_mu);
  g_fd = fd;
  g_kind = Kind::unknown;
}

}  // namespace logging
