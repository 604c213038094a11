#include "metrics/observed.h"

#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <exception>

namespace metrics {

// Passes everything to the real writer, noting the status and the body bytes on the way.
class Observed::Recorder final : public http::ResponseWriter {
 public:
  explicit Recorder(http::ResponseWriter& w) : w_(w) {}

  http::Header& header() override { return w_.header(); }
  void write_header(int status) override {
    if (status_ == 0) status_ = status;
    w_.write_header(status);
  }
  http::Task<http::IoResult> write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    bytes_ += data.size();
    return w_.write(data);
  }
  http::Task<http::IoResult> send_file(const http::FileBody& file, std::uint64_t offset, std::uint64_t count) override {
    if (status_ == 0) status_ = 200;
    bytes_ += count;
    return w_.send_file(file, offset, count);
  }
  void stamp_receives() override { w_.stamp_receives(); }

  // The status as the client gets it (200 when the handler wrote none).
  int status() const { return status_ == 0 ? 200 : status_; }
  // Body bytes as sent: none for HEAD and for statuses without a body.
  std::uint64_t body_bytes(const http::Request& r) const {
    const int s = status();
    if (r.method == "HEAD" || s < 200 || s == 204 || s == 304) return 0;
    return bytes_;
  }

 private:
  http::ResponseWriter& w_;
  int status_ = 0;
  std::uint64_t bytes_ = 0;
};

// Lives in the request's frame and records the request as the frame goes, however it goes.
class Observed::Finish {
 public:
  Finish(const Observed& o, const http::Request& r, const Recorder& rec)
      : o_(o), r_(r), rec_(rec), exceptions_(std::uncaught_exceptions()) {
    if (o_.log_ != nullptr) {
      wall_ = std::chrono::system_clock::now();
      if (r.peer != nullptr) {
        std::memcpy(&peer_, r.peer, r.peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        has_peer_ = true;
      }
    }
    start_ = std::chrono::steady_clock::now();
  }
  Finish(const Finish&) = delete;
  Finish& operator=(const Finish&) = delete;

  ~Finish() {
    try {
      record();
    } catch (...) {  // out of memory for a thread's first counters or for a line: those are lost, the answer is not
    }
  }

 private:
  void record() {
    const auto duration = std::chrono::steady_clock::now() - start_;
    const bool failed = std::uncaught_exceptions() > exceptions_;
    const int status = failed ? 500 : rec_.status();
    if (o_.metrics_ != nullptr) o_.metrics_->record(o_.metrics_->slot(r_.route), status, duration);
    if (o_.log_ == nullptr) return;
    accesslog::Entry e;
    e.time = wall_;
    e.peer = has_peer_ ? &peer_ : nullptr;
    e.method = r_.method;
    e.target = r_.target;
    e.major = r_.major;
    e.minor = r_.minor;
    e.status = status;
    e.bytes = failed ? 0 : rec_.body_bytes(r_);
    e.duration = duration;
    if (r_.header != nullptr && r_.header->has("User-Agent")) {
      e.user_agent = r_.header->get("User-Agent");
      e.has_user_agent = true;
    }
    o_.log_->add(e);
  }

  const Observed& o_;
  const http::Request& r_;
  const Recorder& rec_;
  const int exceptions_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::system_clock::time_point wall_;
  sockaddr_storage peer_{};
  bool has_peer_ = false;
};

http::Task<void> Observed::serve(http::ResponseWriter& w, http::Request& r) {
  Recorder rec(w);
  Finish finish(*this, r, rec);
  co_await inner_.serve(rec, r);
}

}  // namespace metrics
