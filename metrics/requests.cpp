#include "metrics/requests.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace metrics {

RequestMetrics::RequestMetrics(std::vector<std::string> routes)
    : routes_(std::move(routes)), counters_((routes_.size() + 1) * kStride) {
  for (std::size_t i = 0; i < kBucketText.size(); ++i) {
    double seconds = 0;
    std::string_view t = kBucketText[i];
    std::from_chars(t.data(), t.data() + t.size(), seconds);
    bounds_ns_[i] = std::llround(seconds * 1e9);
  }
}

void RequestMetrics::record(std::size_t slot, int status, std::chrono::nanoseconds duration) {
  const std::size_t base = slot * kStride;
  const auto cls = static_cast<std::size_t>(std::clamp(status / 100, 1, 5) - 1);
  const std::int64_t ns = std::max<std::int64_t>(duration.count(), 0);
  // The first bucket whose bound is at least the duration ("le"); past the last, +Inf.
  const auto bucket =
      static_cast<std::size_t>(std::lower_bound(bounds_ns_.begin(), bounds_ns_.end(), ns) - bounds_ns_.begin());
  counters_.add(base + cls);
  counters_.add(base + kClasses + bucket);
  counters_.add(base + kClasses + kBuckets, static_cast<std::uint64_t>(ns));
}

std::uint64_t RequestMetrics::requests(std::string_view route) const {
  const std::size_t s = slot(route);
  if (s == routes_.size() && route != kNoRoute) return 0;
  std::vector<std::uint64_t> v = counters_.sum();
  std::uint64_t n = 0;
  for (std::size_t c = 0; c < kClasses; ++c) n += v[s * kStride + c];
  return n;
}

void RequestMetrics::write(Exposition& out) const {
  static constexpr std::string_view kClassText[kClasses] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  const std::vector<std::uint64_t> v = counters_.sum();
  auto label = [&](std::size_t s) -> std::string_view { return s < routes_.size() ? routes_[s] : kNoRoute; };

  out.family("quorpy_requests_total", "counter",
             "Requests answered, by the router's route pattern (\"none\": the router's own answers) and status "
             "class.");
  for (std::size_t s = 0; s <= routes_.size(); ++s) {
    for (std::size_t c = 0; c < kClasses; ++c) {
      out.sample("quorpy_requests_total", {{"route", label(s)}, {"code", kClassText[c]}}, v[s * kStride + c]);
    }
  }

  out.family("quorpy_request_duration_seconds", "histogram",
             "Time from the router's call until the handler had handed over its whole answer, by route.");
  for (std::size_t s = 0; s <= routes_.size(); ++s) {
    const std::size_t base = s * kStride;
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      cumulative += v[base + kClasses + b];
      out.sample("quorpy_request_duration_seconds_bucket",
                 {{"route", label(s)}, {"le", b < kBucketText.size() ? kBucketText[b] : "+Inf"}}, cumulative);
    }
    out.sample("quorpy_request_duration_seconds_sum", {{"route", label(s)}},
               static_cast<double>(v[base + kClasses + kBuckets]) / 1e9);
    out.sample("quorpy_request_duration_seconds_count", {{"route", label(s)}}, cumulative);
  }
}

}  // namespace metrics
