#pragma once
// The process-wide logger: "YYYY/MM/DD HH:MM:SS message\n" in local time on standard error, one
// write per line under a lock, exactly one trailing newline.

#include <string>
#include <string_view>

namespace logging {

// Writes message as one line.
void print(std::string_view message);
// Formats like printf and writes the result as one line.
void printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes message as one line and ends the process with exit status 1 at once; no clean-up runs.
[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes text as it is (whole lines of another format, each ending in a newline), all of it under
// the lock that log lines take, so that neither splits the other.
void write_lines(std::string_view text);

// The line that print(message) writes at the given time (seconds since the epoch).
std::string format_line(long long unix_seconds, std::string_view message);

// Where lines go (standard error by default); for tests.
void set_output_fd(int fd);

}  // namespace logging
