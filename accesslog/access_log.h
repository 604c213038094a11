#pragma once
// The access log: one JSON object a line per request, buffered by the thread that served the
// request and written out by a thread of the log's own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "accesslog/proxies.h"
#include "base/address.h"
#include "base/per_thread.h"

namespace accesslog {

// Texts from the request are cut to kMaxText bytes (the method to kMaxMethod), with kCutMark after
// what is kept, so that a line stays within about 22 KiB however long the head was.
inline constexpr std::size_t kMaxText = 1024;
inline constexpr std::size_t kMaxMethod = 64;
inline constexpr std::string_view kCutMark = "\u2026[cut]";

// What one line tells.
struct Entry {
  std::chrono::system_clock::time_point time;  // when the request's first bytes arrived
  base::Address peer;                          // the connection's peer; unknown: written as null
  std::string_view method;
  std::string_view target;
  int major = 1;  // 0.0: the request line gave no version
  int minor = 1;
  int status = 0;
  std::uint64_t bytes = 0;  // body bytes of the answer
  std::chrono::nanoseconds duration{0};
  std::string_view user_agent;  // the first User-Agent field
  bool has_user_agent = false;  // false: written as null
  std::string_view referer{};   // the first Referer field
  bool has_referer = false;
  // The X-Forwarded-For field values in the order they came; none: written as null.
  std::vector<std::string_view> forwarded_for{};
};

// Appends e as one line, newline included, with the fields always in this order (see README.md):
//   {"time":"2026-12-20T12:05:22.123Z","client":"192.0.2.7","client_port":51234,"method":"GET",
//    "target":"/app/","proto":"HTTP/1.1","status":200,"bytes":853,"duration_ms":0.081,
//    "user_agent":"curl/7.88.1","referer":null,"forwarded_for":null,"proxy":null}
// Texts go through the service's JSON string writer, so
// any bytes make a valid line (bytes that do not form UTF-8 come out as U+FFFD). With the peer one
// of proxies, the client is the one X-Forwarded-For names (TrustedProxies::client) and the peer is
// the line's "proxy".
void append_line(std::string& out, const Entry& e, const TrustedProxies& proxies = TrustedProxies());

// Lines are buffered by the thread that served the request and written by a thread of the log's
// own every `interval` (100 ms), or sooner when a thread has much buffered, and on flush(). A
// serving thread never writes to the output itself, so a slow reader of standard error cannot hold
// up a loop; it only appends to its own buffer, under a lock that is taken by no one else but the
// writer, for as long as a swap of two strings. Lines that the sink does not take (its output
// failed, or its deadline passed) are counted as dropped, like those that find a buffer full.
class Log {
 public:
  // Writes whole lines and returns how many of their bytes it took: all of them, or fewer when the
  // output failed or gave up.
  using Sink = std::function<std::size_t(std::string_view)>;
  struct Options {
    std::chrono::milliseconds interval{100};
    // A thread's buffer this full wakes the writer at once.
    std::size_t wake_bytes = 64 * 1024;
    // Lines that would take a thread's buffer past this are dropped and counted: the writer is
    // stuck (standard error not read), and the memory is better kept.
    std::size_t max_buffered = 64 * 1024 * 1024;
    // The peers whose X-Forwarded-For names the client.
    TrustedProxies proxies{};
  };

  // Starts the writer thread; sink receives whole lines, at most about 64 KiB at a time.
  explicit Log(Sink sink);
  Log(Sink sink, Options opts);
  // Stops the writer and writes what is left.
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // On any thread: buffers e's line in the calling thread's buffer.
  void add(const Entry& e);
  // Writes every thread's buffered lines, and returns once they are written (also those that the
  // writer thread had taken just before).
  void flush();
  // Lines dropped so far: a buffer was full, or the sink did not take them whole.
  std::uint64_t dropped() const;

 private:
  struct Buffer {
    std::mutex mu;
    std::string text;           // guarded by mu
    bool woke = false;          // guarded by mu: the writer was woken for this fill
    std::uint64_t dropped = 0;  // guarded by mu
  };

  Buffer& buffer() {
    return buffers_.local([] { return std::make_unique<Buffer>(); });
  }
  void run();
  void write_out(std::string_view text);

  const Sink sink_;
  const Options opts_;
  std::mutex flush_mu_;  // one flush at a time, so lines of a thread go out in order
  std::string spare_;    // guarded by flush_mu_
  base::PerThread<Buffer> buffers_;
  std::mutex wake_mu_;
  std::condition_variable wake_;
  bool stop_ = false;                        // guarded by wake_mu_
  bool kick_ = false;                        // guarded by wake_mu_
  std::atomic<std::uint64_t> unwritten_{0};  // lines the sink did not take whole
  std::thread writer_;
};

}  // namespace accesslog
