#pragma once
// A handler in front of another (the router) that measures each request it passes on: its route,
// status, answer size and duration go to the request metrics, the access log, or both. The inner
// handler's answer goes through unchanged; what it costs a request is a coroutine frame, two clock
// readings and a few additions on the serving thread's own counters (with the access log, also a
// copy of the peer's address, which the request carries, and a formatted line).

#include <sys/socket.h>

#include "accesslog/access_log.h"
#include "http/handler.h"
#include "metrics/requests.h"

namespace metrics {

class Observed final : public http::Handler {
 public:
  // Either of metrics and log may be nullptr; both must outlive every request served.
  Observed(http::Handler& inner, RequestMetrics* metrics, accesslog::Log* log)
      : inner_(inner), metrics_(metrics), log_(log) {}

  // A request counts once the inner handler's task has ended, also when it ended with an exception
  // (status 500: the server closes the connection without an answer) or was destroyed unfinished
  // (its connection was cut off; with the status written so far).
  http::Task<void> serve(http::ResponseWriter& w, http::Request& r) override;

 private:
  class Recorder;
  class Finish;

  http::Handler& inner_;
  RequestMetrics* const metrics_;
  accesslog::Log* const log_;
};

}  // namespace metrics
