#pragma once
// What the HTTP server tells of each answer as its last byte leaves (http::Observer), passed on to
// the request metrics, the access log, or both. It reads the answer's own record (status, body
// bytes sent, receive and finish times), so the server's own answers to refused heads count as the
// handlers' do. Per request it costs a few additions on the serving thread's own counters (with the
// access log, also a formatted line).

#include "accesslog/access_log.h"
#include "http/handler.h"
#include "metrics/requests.h"

namespace metrics {

class Observed final : public http::Observer {
 public:
  // Either of metrics and log may be nullptr; both must outlive the server that reports here.
  Observed(RequestMetrics* metrics, accesslog::Log* log) : metrics_(metrics), log_(log) {}

  void connection_accepted() noexcept override;
  void request_started() noexcept override;
  void answer_finished(const http::Request& r, const http::AnswerRecord& a) noexcept override;

 private:
  void log_line(const http::Request& r, const http::AnswerRecord& a, std::chrono::nanoseconds duration);

  RequestMetrics* const metrics_;
  accesslog::Log* const log_;
};

}  // namespace metrics
