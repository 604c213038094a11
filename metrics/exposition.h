#pragma once
// Prometheus's text exposition format, version 0.0.4: "# HELP" and "# TYPE" lines for each metric
// family, then its samples, one a line: name, optional {label="value",...}, a space, the value.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace metrics {

// The Content-Type of a page in this format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Appends families and samples to a page. Names and label names are the caller's (they must match
// [a-zA-Z_:][a-zA-Z0-9_:]*); label values and help texts may hold any bytes and are escaped.
class Exposition {
 public:
  explicit Exposition(std::string& out) : out_(out) {}

  // type: "counter", "gauge" or "histogram". A family's samples follow it, before the next family.
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  void sample(std::string_view name, Labels labels, std::int64_t value);
  void sample(std::string_view name, Labels labels, double value);

 private:
  void begin(std::string_view name, Labels labels);

  std::string& out_;
};

// The shortest decimal text that reads back as v ("0.25", "1e-05", "+Inf", "NaN").
std::string format_double(double v);

}  // namespace metrics
