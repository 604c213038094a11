#include "metrics/exposition.h"

#include <charconv>
#include <cmath>

#include "base/number.h"

namespace metrics {

namespace {

// Help texts escape backslash and newline; label values also the double quote.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

std::string format_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, end);
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_.push_back(' ');
  append_escaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_.push_back(' ');
  out_ += type;
  out_.push_back('\n');
}

void Exposition::begin(std::string_view name, Labels labels) {
  out_ += name;
  if (labels.size() != 0) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out_.push_back(',');
      first = false;
      out_ += k;
      out_ += "=\"";
      append_escaped(out_, v, true);
      out_.push_back('"');
    }
    out_.push_back('}');
  }
  out_.push_back(' ');
}

void Exposition::sample(std::string_view name, Labels labels, std::uint64_t value) {
  begin(name, labels);
  base::append_number(out_, value);
  out_.push_back('\n');
}

void Exposition::sample(std::string_view name, Labels labels, std::int64_t value) {
  begin(name, labels);
  base::append_number(out_, value);
  out_.push_back('\n');
}

void Exposition::sample(std::string_view name, Labels labels, double value) {
  begin(name, labels);
  out_ += format_double(value);
  out_.push_back('\n');
}

}  // namespace metrics
