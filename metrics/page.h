#pragma once
// The metrics page, GET /metrics on the metrics listener: the request metrics, the visit count,
// the open connections, the build and the process (README.md lists every name).

#include <cstdint>
#include <functional>
#include <string>

#include "accesslog/access_log.h"
#include "http/handler.h"
#include "http/server.h"
#include "metrics/requests.h"

namespace metrics {

struct PageSources {
  std::string version;                                // quorpy_build_info's label
  std::function<std::int64_t()> visits;               // the count as the admin page shows it
  std::string visits_route;                           // the route whose requests are the visits
  std::function<std::int64_t()> open_connections;     // on the service's port
  std::function<http::AcceptErrors()> accept_errors;  // on the service's port
  const accesslog::Log* access_log = nullptr;         // when the access log is on
};

class Page final : public http::Handler {
 public:
  // requests must outlive the page.
  Page(const RequestMetrics& requests, PageSources sources) : requests_(requests), sources_(std::move(sources)) {}

  // The page's text, read from every source now.
  std::string render() const;
  // Answers 200 with the page.
  http::Task<void> serve(http::ResponseWriter& w, http::Request& r) override;

 private:
  const RequestMetrics& requests_;
  PageSources sources_;
};

}  // namespace metrics
