#include "metrics/page.h"

#include <optional>

#include "metrics/exposition.h"
#include "metrics/process.h"

namespace metrics {

std::string Page::render() const {
  std::string out;
  out.reserve(16 * 1024);
  Exposition x(out);

  x.family("quorpy_build_info", "gauge", "Always 1; the version of the running build is its label.");
  x.sample("quorpy_build_info", {{"version", sources_.version}}, std::int64_t{1});

  x.family("quorpy_visits_since_reset", "gauge",
           "Visits to /app/ as the admin page shows them: from 0 at start, back to 0 on POST /admin/reset.");
  x.sample("quorpy_visits_since_reset", {}, sources_.visits ? sources_.visits() : std::int64_t{0});

  x.family("quorpy_visits_total", "counter",
           "Visits to /app/ since start, counted as each answer ends; a reset leaves it as it is.");
  x.sample("quorpy_visits_total", {}, requests_.requests(sources_.visits_route));

  requests_.write(x);

  x.family("quorpy_open_connections", "gauge", "Client connections open on the service's port.");
  x.sample("quorpy_open_connections", {}, sources_.open_connections ? sources_.open_connections() : std::int64_t{0});

  const http::AcceptErrors accepts = sources_.accept_errors ? sources_.accept_errors() : http::AcceptErrors{};
  x.family("quorpy_accept_errors_total", "counter",
           "Connections on the service's port that accept failed to take, by kind: descriptors (the process or "
           "the system at its limit), memory (memory or buffers), other.");
  x.sample("quorpy_accept_errors_total", {{"kind", "descriptors"}}, accepts.descriptors);
  x.sample("quorpy_accept_errors_total", {{"kind", "memory"}}, accepts.memory);
  x.sample("quorpy_accept_errors_total", {{"kind", "other"}}, accepts.other);

  if (sources_.access_log != nullptr) {
    x.family("quorpy_access_log_dropped_lines_total", "counter",
             "Access log lines dropped because standard error was not read fast enough.");
    x.sample("quorpy_access_log_dropped_lines_total", {}, sources_.access_log->dropped());
  }

  if (std::optional<ProcessStats> p = read_process_stats()) {
    x.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    x.sample("process_cpu_seconds_total", {}, p->cpu_seconds);
    x.family("process_open_fds", "gauge", "Number of open file descriptors.");
    x.sample("process_open_fds", {}, p->open_fds);
    x.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    x.sample("process_max_fds", {}, p->max_fds);
    x.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    x.sample("process_virtual_memory_bytes", {}, p->virtual_bytes);
    x.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    x.sample("process_resident_memory_bytes", {}, p->resident_bytes);
    x.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    x.sample("process_start_time_seconds", {}, p->start_time_seconds);
  }
  return out;
}

http::Task<void> Page::serve(http::ResponseWriter& w, http::Request&) {
  std::string page = render();
  w.header().add("Content-Type", kContentType);
  w.header().add("Content-Length", std::to_string(page.size()));
  w.write_header(200);
  co_await w.write(page);
}

}  // namespace metrics
