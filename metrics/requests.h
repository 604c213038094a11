#pragma once
// What the service counts of the requests its router dispatches: requests by route and status
// class, and a histogram of their durations by route. Kept per thread (metrics/thread_counters.h),
// so recording a request writes only the recording thread's own cache lines.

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
  // Upper bounds of the duration buckets, in seconds (and their label text); +Inf follows.
  static constexpr std::array<std::string_view, 16> kBucketText = {
      "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025",
      "0.05",   "0.1",     "0.25",   "0.5",   "1",      "2.5",   "5",    "10"};
  // The route label of requests the router answers by itself (redirects, 404, 405, 400).
  static constexpr std::string_view kNoRoute = "none";

  // routes: the router's patterns; each is a route label.
  explicit RequestMetrics(std::vector<std::string> routes);

  // The slot of a request's route (http::Request::route): its index among the patterns, or that
  // of kNoRoute for "" and for a pattern not given at construction.
  std::size_t slot(std::string_view route) const {
    for (std::size_t i = 0; i < routes_.size(); ++i) {
      if (routes_[i] == route) return i;
    }
    return routes_.size();
  }

  // On the thread that served the request.
  void record(std::size_t slot, int status, std::chrono::nanoseconds duration);

  // Requests of a route (a pattern given at construction) so far, whatever their status.
  std::uint64_t requests(std::string_view route) const;

  // quorpy_requests_total and quorpy_request_duration_seconds.
  void write(Exposition& out) const;

 private:
  static constexpr std::size_t kClasses = 5;  // 1xx .. 5xx
  static constexpr std::size_t kBuckets = kBucketText.size() + 1;
  // Per route: requests by class, bucket counts (each bucket alone; summed when written), and the
  // sum of durations in nanoseconds.
  static constexpr std::size_t kStride = kClasses + kBuckets + 1;

  std::vector<std::string> routes_;
  std::array<std::int64_t, kBucketText.size()> bounds_ns_{};
  ThreadCounters counters_;
};

}  // namespace metrics
