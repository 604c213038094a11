#pragma once
// The process-wide logger: "YYYY/MM/DD HH:MM:SS message\n" in local time on standard error, one
// line at a time under a lock, exactly one trailing newline.

#include <chrono>
#include <cstddef>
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
// the lock that log lines take, so that neither splits the other. Returns how many of its bytes
// were written: all of them, unless the output failed or the deadline passed first.
std::size_t write_lines(std::string_view text);

// Bounds every write from now on, those already waiting included, by deadline. Any thread; a later
// call replaces the deadline.
//
// Output that nobody reads (a full pipe) holds a writer up for as long as it stays full, until
// set_deadline() is called: from then on every write waits for room only until that moment, and
// what cannot be written by then is lost rather than waited for. Anything but a regular file is
// written at most PIPE_BUF bytes at a time, cut after a newline where there is one, and only once
// poll(2) finds room: a pipe takes such a write whole or not at all, so a write given up on leaves
// no torn line behind (a line longer than PIPE_BUF aside), and no write blocks for long. A terminal
// stopped by flow control may still hold a write up past the deadline.
void set_deadline(std::chrono::steady_clock::time_point deadline);

// The line that print(message) writes at the given time (seconds since the epoch).
std::string format_line(long long unix_seconds, std::string_view message);

// Where lines go (standard error by default); for tests.
void set_output_fd(int fd);

}  // namespace logging
