#include "metrics/requests.h"

#include <algorithm>
#include <cmath>

namespace metrics {

namespace {

constexpr std::size_t kRouteSlots = 2;  // kNoRoute and kServerRoute after the patterns

std::array<std::int64_t, RequestMetrics::kBounds> make_bounds() {
  static constexpr std::int64_t steps[] = {100, 125, 150, 200, 250, 300, 400, 500, 600, 800};
  std::array<std::int64_t, RequestMetrics::kBounds> b{};
  std::size_t i = 0;
  for (std::int64_t scale = 100; i + 1 < b.size(); scale *= 10) {  // 100 ns * 100 = 10 us
    for (std::int64_t s : steps) b[i++] = s * scale;
  }
  b[i] = 10'000'000'000;
  return b;
}

// ns as seconds in plain decimal, exactly: 800000 is "0.0008", 2500000000 is "2.5".
std::string seconds_text(std::int64_t ns) {
  std::string frac = std::to_string(ns % 1'000'000'000);
  frac.insert(0, 9 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string out = std::to_string(ns / 1'000'000'000);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

const std::array<std::int64_t, RequestMetrics::kBounds>& RequestMetrics::bounds_ns() {
  static const std::array<std::int64_t, kBounds> b = make_bounds();
  return b;
}

RequestMetrics::RequestMetrics(std::vector<std::string> routes)
    : routes_(std::move(routes)),
      gauges_((routes_.size() + kRouteSlots) * kStride),
      counters_(gauges_ + kAccepted + 1) {
  std::size_t longest = 0;
  for (const std::string& r : routes_) longest = std::max(longest, r.size());
  by_size_.assign(longest + 2, 0);
  for (const std::string& r : routes_) ++by_size_[r.size() + 1];
  for (std::size_t n = 1; n < by_size_.size(); ++n) by_size_[n] += by_size_[n - 1];
  sized_.resize(routes_.size());
  std::vector<std::uint32_t> next(by_size_.begin(), by_size_.end() - 1);
  for (std::size_t i = 0; i < routes_.size(); ++i) sized_[next[routes_[i].size()]++] = static_cast<std::uint32_t>(i);
}

namespace {

// The cell of each status from 0 to 599: its index in kCodes, or that of "other".
constexpr std::size_t kStatusTable = 600;
constexpr auto kCellOfStatus = [] {
  std::array<std::uint8_t, kStatusTable> t{};
  for (std::size_t s = 0; s < kStatusTable; ++s) {
    std::size_t c = 0;
    while (c < RequestMetrics::kCodes.size() && RequestMetrics::kCodes[c] != static_cast<int>(s)) ++c;
    t[s] = static_cast<std::uint8_t>(c);
  }
  return t;
}();

}  // namespace

std::size_t RequestMetrics::code_cell(int status) {
  if (status < 0 || status >= static_cast<int>(kStatusTable)) return kCodes.size();
  return kCellOfStatus[static_cast<std::size_t>(status)];
}

void RequestMetrics::record(std::size_t slot, int status, std::chrono::nanoseconds duration) {
  const std::size_t base = slot * kStride;
  const std::int64_t ns = std::max<std::int64_t>(duration.count(), 0);
  const auto& bounds = bounds_ns();
  // The first bucket whose bound is at least the duration ("le"); past the last, +Inf.
  const auto bucket = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), ns) - bounds.begin());
  const ThreadCounters::Cells cells = counters_.local();
  cells.add(base + code_cell(status));
  cells.add(base + kCodeCells + bucket);
  cells.add(base + kCodeCells + kBuckets, static_cast<std::uint64_t>(ns));
  cells.add(gauges_ + kFinished);
}

std::uint64_t RequestMetrics::requests(std::string_view route) const {
  const std::size_t s = slot(route);
  if (s == routes_.size() && route != kNoRoute) return 0;
  std::vector<std::uint64_t> v = counters_.sum();
  std::uint64_t n = 0;
  for (std::size_t c = 0; c < kCodeCells; ++c) n += v[s * kStride + c];
  return n;
}

void RequestMetrics::write(Exposition& out) const {
  const std::vector<std::uint64_t> v = counters_.sum();
  const std::size_t slots = routes_.size() + kRouteSlots;
  auto label = [&](std::size_t s) -> std::string_view {
    return s < routes_.size() ? routes_[s] : s == routes_.size() ? kNoRoute : kServerRoute;
  };
  std::array<std::string, kCodes.size()> code_text;
  for (std::size_t c = 0; c < kCodes.size(); ++c) code_text[c] = std::to_string(kCodes[c]);

  out.family("quorpy_requests_total", "counter",
             "Requests answered, by the router's route pattern (\"none\": the router's own answers; \"-\": the "
             "HTTP server's own, which never reach the router) and status code (\"other\": a code not listed).");
  for (std::size_t s = 0; s < slots; ++s) {
    for (std::size_t c = 0; c < kCodeCells; ++c) {
      out.sample("quorpy_requests_total",
                 {{"route", label(s)}, {"code", c < kCodes.size() ? std::string_view(code_text[c]) : kOtherCode}},
                 v[s * kStride + c]);
    }
  }

  std::array<std::string, kBounds> le;
  for (std::size_t b = 0; b < kBounds; ++b) le[b] = seconds_text(bounds_ns()[b]);
  out.family("quorpy_request_duration_seconds", "histogram",
             "Time from the kernel's receipt of a request's first bytes until the last byte of its answer was "
             "handed to the kernel, by route.");
  for (std::size_t s = 0; s < slots; ++s) {
    const std::size_t base = s * kStride;
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      cumulative += v[base + kCodeCells + b];
      out.sample("quorpy_request_duration_seconds_bucket",
                 {{"route", label(s)}, {"le", b < kBounds ? std::string_view(le[b]) : "+Inf"}}, cumulative);
    }
    out.sample("quorpy_request_duration_seconds_sum", {{"route", label(s)}},
               static_cast<double>(v[base + kCodeCells + kBuckets]) / 1e9);
    out.sample("quorpy_request_duration_seconds_count", {{"route", label(s)}}, cumulative);
  }

  // Each thread finishes only what it began, so the sums never go below 0; a read may catch a
  // thread's finish before its start, which clamps.
  const std::uint64_t started = v[gauges_ + kStarted], finished = v[gauges_ + kFinished];
  out.family("quorpy_requests_in_flight", "gauge", "Requests whose head was read and whose answer has not ended.");
  out.sample("quorpy_requests_in_flight", {}, static_cast<std::int64_t>(started > finished ? started - finished : 0));
  out.family("quorpy_connections_accepted_total", "counter", "Connections accepted on the service's port.");
  out.sample("quorpy_connections_accepted_total", {}, v[gauges_ + kAccepted]);
}

}  // namespace metrics
