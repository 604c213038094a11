#pragma once
// What the service counts of the requests it answers: requests by route and status code, a
// histogram of their durations by route, the requests in flight and the connections accepted.
// Kept per thread (metrics/thread_counters.h), so recording writes only the recording thread's own
// cache lines; the in-flight gauge is each thread's requests begun less those finished, summed when
// read.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/thread_counters.h"

namespace metrics {

class RequestMetrics {
 public:
  // The status codes the service answers with, each a `code` label of its own; any other code is
  // counted under kOtherCode.
  static constexpr std::array<int, 19> kCodes = {200, 204, 206, 301, 304, 307, 308, 400, 403, 404,
                                                 405, 412, 413, 416, 431, 500, 501, 503, 505};
  static constexpr std::string_view kOtherCode = "other";
  // Upper bounds of the duration buckets in nanoseconds: 10 us to 10 s, ten to a decade at steps
  // of at most a third, so that a quantile read from them is off by less than that; +Inf follows.
  static constexpr std::size_t kBounds = 61;
  static const std::array<std::int64_t, kBounds>& bounds_ns();
  // The route label of requests the router answers by itself (redirects, 404, 405, 400).
  static constexpr std::string_view kNoRoute = "none";
  // The route label of requests the HTTP server answers by itself, which never reach the router
  // (a refused head: 400, 413, 431, 501, 505; "OPTIONS *").
  static constexpr std::string_view kServerRoute = "-";

  // routes: the router's patterns; each is a route label.
  explicit RequestMetrics(std::vector<std::string> routes);

  // The slot of a request's route (http::Request::route): its index among the patterns, or that
  // of kNoRoute for "" and for a pattern not given at construction.
  std::size_t slot(std::string_view route) const {
    // Patterns are looked at only among those of the route's length, usually one.
    if (route.size() < by_size_.size() - 1) {
      for (std::uint32_t k = by_size_[route.size()]; k < by_size_[route.size() + 1]; ++k) {
        if (routes_[sized_[k]] == route) return sized_[k];
      }
    }
    return routes_.size();
  }
  std::size_t server_slot() const { return routes_.size() + 1; }

  // On the thread that serves the request: once as it begins, once as its answer ends.
  void started() { counters_.add(gauges_ + kStarted); }
  void record(std::size_t slot, int status, std::chrono::nanoseconds duration);
  void connection_accepted() { counters_.add(gauges_ + kAccepted); }

  // Requests of a route (a pattern given at construction, or kNoRoute) so far, whatever their status.
  std::uint64_t requests(std::string_view route) const;

  // quorpy_requests_total, quorpy_request_duration_seconds, quorpy_requests_in_flight and
  // quorpy_connections_accepted_total.
  void write(Exposition& out) const;

 private:
  static constexpr std::size_t kCodeCells = kCodes.size() + 1;  // and "other"
  static constexpr std::size_t kBuckets = kBounds + 1;
  // Per route: requests by code, bucket counts (each bucket alone; summed when written), and the
  // sum of durations in nanoseconds.
  static constexpr std::size_t kStride = kCodeCells + kBuckets + 1;
  // After the routes: requests begun, requests finished, connections accepted.
  static constexpr std::size_t kStarted = 0, kFinished = 1, kAccepted = 2;

  static std::size_t code_cell(int status);

  std::vector<std::string> routes_;
  // The patterns' indices ordered by length; those of length n are sized_[by_size_[n]] up to
  // sized_[by_size_[n + 1]].
  std::vector<std::uint32_t> sized_;
  std::vector<std::uint32_t> by_size_;
  std::size_t gauges_;  // the first cell after the routes'
  ThreadCounters counters_;
};

}  // namespace metrics
