#include "accesslog/access_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "base/number.h"

#include "json/writer.h"

namespace accesslog {

namespace {

// "2026-12-20T12:05:22.123Z": UTC, to the millisecond. The text up to the seconds is kept per
// thread, made again only when the second changes.
void append_time(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  thread_local std::time_t cached = -1;
  thread_local char text[64];
  if (secs != cached) {
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached = secs;
  }
  out.append(text, 19);
  const auto frac = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  char f[6] = {'.',
               static_cast<char>('0' + frac / 100),
               static_cast<char>('0' + frac / 10 % 10),
               static_cast<char>('0' + frac % 10),
               'Z',
               '\0'};
  out.append(f, 5);
}

void append_address(std::string& out, const base::Address& a) {
  out.push_back('"');
  a.append_host(out);
  out.push_back('"');
}

// text as a JSON string, cut to `most` bytes with the mark after them. A cut never splits a UTF-8
// character that is whole in the text.
void append_cut(std::string& out, std::string_view text, std::size_t most) {
  if (text.size() <= most) {
    json::append_string(out, text);
    return;
  }
  std::size_t keep = most;
  for (std::size_t back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++back)
    --keep;
  if ((static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) keep = most;  // no character boundary near: bytes
  json::append_string(out, text.substr(0, keep));
  out.pop_back();  // the closing quote
  out.append(kCutMark);
  out.push_back('"');
}

}  // namespace

void append_line(std::string& out, const Entry& e, const TrustedProxies& proxies) {
  out += "{\"time\":\"";
  append_time(out, e.time);
  out += "\",\"client\":";
  const base::Address& peer = e.peer;
  bool forwarded = false;
  if (peer.known()) {
    const base::Address client =
        proxies.empty() || e.forwarded_for.empty() ? peer : proxies.client(peer, e.forwarded_for, forwarded);
    append_address(out, client);
    if (forwarded) {
      out += ",\"client_port\":null";
    } else {
      out += ",\"client_port\":";
      base::append_number(out, peer.port());
    }
  } else {
    out += "null,\"client_port\":null";
  }
  out += ",\"method\":";
  append_cut(out, e.method, kMaxMethod);
  out += ",\"target\":";
  append_cut(out, e.target, kMaxText);
  if (e.major == 0) {
    out += ",\"proto\":null";
  } else {
    out += ",\"proto\":\"HTTP/";
    base::append_number(out, e.major);
    out.push_back('.');
    base::append_number(out, e.minor);
    out.push_back('"');
  }
  out += ",\"status\":";
  base::append_number(out, e.status);
  out += ",\"bytes\":";
  base::append_number(out, e.bytes);
  // Milliseconds to the microsecond.
  const auto us = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(e.duration).count(), 0);
  out += ",\"duration_ms\":";
  base::append_number(out, us / 1000);
  const auto rest = static_cast<int>(us % 1000);
  char f[4] = {'.', static_cast<char>('0' + rest / 100), static_cast<char>('0' + rest / 10 % 10),
               static_cast<char>('0' + rest % 10)};
  out.append(f, 4);
  out += ",\"user_agent\":";
  if (e.has_user_agent) {
    append_cut(out, e.user_agent, kMaxText);
  } else {
    out += "null";
  }
  out += ",\"referer\":";
  if (e.has_referer) {
    append_cut(out, e.referer, kMaxText);
  } else {
    out += "null";
  }
  out += ",\"forwarded_for\":";
  if (e.forwarded_for.empty()) {
    out += "null";
  } else if (e.forwarded_for.size() == 1) {
    append_cut(out, e.forwarded_for.front(), kMaxText);
  } else {
    // Several fields are one list, as they would be joined.
    std::string joined;
    for (std::string_view v : e.forwarded_for) {
      if (!joined.empty()) joined += ", ";
      joined.append(v.substr(0, kMaxText + 1));
      if (joined.size() > kMaxText) break;
    }
    append_cut(out, joined, kMaxText);
  }
  out += ",\"proxy\":";
  if (forwarded) {
    append_address(out, peer);
  } else {
    out += "null";
  }
  out += "}\n";
}

Log::Log(Sink sink) : Log(std::move(sink), Options{}) {}

Log::Log(Sink sink, Options opts) : sink_(std::move(sink)), opts_(std::move(opts)) {
  writer_ = std::thread([this] { run(); });
}

Log::~Log() {
  {
    std::lock_guard lock(wake_mu_);
    stop_ = true;
  }
  wake_.notify_one();
  writer_.join();
  flush();
}

void Log::add(const Entry& e) {
  Buffer& b = buffer();
  bool wake = false;
  {
    std::lock_guard lock(b.mu);
    const std::size_t before = b.text.size();
    if (before >= opts_.max_buffered) {
      ++b.dropped;
      return;
    }
    append_line(b.text, e, opts_.proxies);
    if (b.text.size() >= opts_.wake_bytes && !b.woke) wake = b.woke = true;
  }
  if (wake) {
    {
      std::lock_guard lock(wake_mu_);
      kick_ = true;
    }
    wake_.notify_one();
  }
}

void Log::run() {
  std::unique_lock lock(wake_mu_);
  while (!stop_) {
    wake_.wait_for(lock, opts_.interval, [this] { return stop_ || kick_; });
    kick_ = false;
    lock.unlock();
    flush();
    lock.lock();
  }
}

void Log::flush() {
  std::lock_guard flushing(flush_mu_);
  std::vector<Buffer*> all;
  buffers_.for_each([&](Buffer& b) { all.push_back(&b); });
  for (Buffer* b : all) {
    {
      std::lock_guard lock(b->mu);
      if (b->text.empty()) continue;
      b->text.swap(spare_);
      b->woke = false;
    }
    write_out(spare_);
    spare_.clear();
    // A burst leaves a large buffer behind; it goes back to a thread's buffer at the next swap.
    if (spare_.capacity() > 4 * opts_.wake_bytes) spare_.shrink_to_fit();
  }
}

void Log::write_out(std::string_view text) {
  // Pieces of whole lines, so that the sink holds no lock for long and log lines fit in between.
  constexpr std::size_t kPiece = 64 * 1024;
  while (!text.empty()) {
    std::size_t n = text.size();
    if (n > kPiece) {
      std::size_t nl = text.rfind('\n', kPiece - 1);
      n = nl == std::string_view::npos ? text.find('\n') + 1 : nl + 1;
      if (n == 0) n = text.size();
    }
    const std::string_view piece = text.substr(0, n);
    const std::size_t taken = std::min(sink_(piece), n);
    if (taken < n) {
      // Every line not taken whole, a line cut short included: its newline is among the rest.
      const std::string_view rest = piece.substr(taken);
      unwritten_.fetch_add(static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n')),
                           std::memory_order_relaxed);
    }
    text.remove_prefix(n);
  }
}

std::uint64_t Log::dropped() const {
  std::uint64_t n = unwritten_.load(std::memory_order_relaxed);
  buffers_.for_each([&](Buffer& b) {
    std::lock_guard lock(b.mu);
    n += b.dropped;
  });
  return n;
}

}  // namespace accesslog
