#include "metrics/observed.h"

#include <chrono>

namespace metrics {

namespace {

std::chrono::nanoseconds since_epoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

// A thread's first count makes its counter block; without the memory for it the count is lost, the
// answer is not.
void Observed::connection_accepted() noexcept {
  try {
    if (metrics_ != nullptr) metrics_->connection_accepted();
  } catch (...) {
  }
}

void Observed::request_started() noexcept {
  try {
    if (metrics_ != nullptr) metrics_->started();
  } catch (...) {
  }
}

void Observed::answer_finished(const http::Request& r, const http::AnswerRecord& a) noexcept {
  // The receive time and the finish time are both the realtime clock's; a step of that clock in
  // between may make the difference negative, which counts as 0.
  const std::chrono::nanoseconds duration =
      std::max(since_epoch(a.finished) - since_epoch(a.received), std::chrono::nanoseconds(0));
  try {
    if (metrics_ != nullptr) {
      metrics_->record(a.server_answered ? metrics_->server_slot() : metrics_->slot(r.route), a.status, duration);
    }
    if (log_ != nullptr) log_line(r, a, duration);
  } catch (...) {  // out of memory for a thread's first counters or for a line: those are lost
  }
}

void Observed::log_line(const http::Request& r, const http::AnswerRecord& a, std::chrono::nanoseconds duration) {
  accesslog::Entry e;
  e.time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch(a.received)));
  if (r.peer != nullptr) e.peer = *r.peer;
  e.method = r.method;
  e.target = r.target;
  e.major = r.major;
  e.minor = r.minor;
  e.status = a.status;
  e.bytes = a.body_bytes;
  e.duration = duration;
  if (r.header != nullptr) {
    if (r.header->has("User-Agent")) {
      e.user_agent = r.header->get("User-Agent");
      e.has_user_agent = true;
    }
    if (r.header->has("Referer")) {
      e.referer = r.header->get("Referer");
      e.has_referer = true;
    }
    if (r.header->has("X-Forwarded-For")) e.forwarded_for = r.header->values("X-Forwarded-For");
  }
  log_->add(e);
}

}  // namespace metrics
