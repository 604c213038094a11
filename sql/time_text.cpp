/*
 * Converts between time points and timestamp text by way of a count of microseconds since the Unix
 * epoch. Formatting splits the count into a day and the time within it. Parsing moves a cursor
 * from left to right, then checks field, calendar and clock ranges before it builds a time point.
 */
#include "sql/time_text.h"

#include <cstdint>
#include <cstdio>

namespace sql {

namespace {

using std::chrono::microseconds;

constexpr std::int64_t us_per_second = 1'000'000;
constexpr std::int64_t us_per_minute = 60 * us_per_second;
constexpr std::int64_t us_per_hour = 60 * us_per_minute;
constexpr std::int64_t us_per_day = 24 * us_per_hour;

// A cursor over the text being read.
struct Reader {
  std::string_view s;
  std::size_t i = 0;

  bool at_end() const { return i == s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  // Reads between min and max decimal digits.
  bool digits(std::size_t min, std::size_t max, std::int64_t& v) {
    // Stops at max and leaves further digits to the next step. After a failure the cursor has
    // already moved, so callers give up instead of trying another form.
    std::size_t start = i;
    v = 0;
    while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    return i - start >= min;
  }
  // Reads an optional two-digit part of a zone offset, with or without its leading colon.
  bool optional_part(std::int64_t& v) {
    // A colon or digit commits to two digits, so "+053" fails at the lone 3; an absent part leaves
    // v as the caller set it.
    if (take(':') || (i < s.size() && s[i] >= '0' && s[i] <= '9')) return digits(2, 2, v);
    return true;
  }
};

}  // namespace

void append_timestamp(std::string& out, Time t) {
  using namespace std::chrono;
  // Flooring keeps r from 0 to just under a day even before 1970: -1 us becomes day -1 with r =
  // 86399999999, printed as 23:59:59.999999.
  auto us = floor<microseconds>(t.time_since_epoch());
  auto day = floor<days>(us);
  year_month_day ymd{sys_days{day}};
  std::int64_t r = (us - day).count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06d+00", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(r / us_per_hour), static_cast<int>(r / us_per_minute % 60),
                        static_cast<int>(r / us_per_second % 60), static_cast<int>(r % us_per_second));
  out.append(buf, static_cast<std::size_t>(n));
}

std::optional<Time> parse_timestamp(std::string_view text) {
  using namespace std::chrono;
  Reader in{text};
  std::int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, frac = 0;
  if (!in.digits(4, 4, y) || !in.take('-') || !in.digits(2, 2, mo) || !in.take('-') || !in.digits(2, 2, d)) {
    return std::nullopt;
  }
  if (in.take(' ') || in.take('T')) {
    if (!in.digits(2, 2, h) || !in.take(':') || !in.digits(2, 2, mi) || !in.take(':') || !in.digits(2, 2, sec)) {
      return std::nullopt;
    }
    if (in.take('.')) {
      std::size_t start = in.i;
      if (!in.digits(1, 6, frac)) return std::nullopt;
      // Scales short fractions to microseconds: ".5" reads 5, then five rounds give 500000.
      for (std::size_t n = in.i - start; n < 6; ++n) frac *= 10;
      std::int64_t ignored;
      in.digits(0, text.size(), ignored);
    }
  }
  std::int64_t offset = 0;  // seconds east of UTC
  if (!in.take('Z') && (in.peek('+') || in.peek('-'))) {
    int sign = in.take('-') ? -1 : 1;
    in.take('+');
    std::int64_t oh = 0, om = 0, os = 0;
    if (!in.digits(2, 2, oh) || !in.optional_part(om) || !in.optional_part(os)) return std::nullopt;
    if (oh > 15 || om > 59 || os > 59) return std::nullopt;
    // The sign covers minutes and seconds too, so "-03:30" is -12600.
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  if (!in.at_end() || h > 23 || mi > 59 || sec > 59) return std::nullopt;

  year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Two digits allow month 13 or February 30; this rejects them.
  if (!ymd.ok()) return std::nullopt;
  // Local time minus the eastward offset is UTC: 02:15:10+05:30 on March 1 becomes 20:45:10 on
  // February 29.
  std::int64_t us = sys_days{ymd}.time_since_epoch().count() * us_per_day + h * us_per_hour + mi * us_per_minute +
                    sec * us_per_second + frac - offset * us_per_second;
  // Limits are rounded inward and tested before the cast, which could otherwise overflow the
  // clock's tick count.
  constexpr auto lo = ceil<microseconds>(Time::min().time_since_epoch()).count();
  constexpr auto hi = floor<microseconds>(Time::max().time_since_epoch()).count();
  if (us < lo || us > hi) return std::nullopt;
  return Time(duration_cast<Time::duration>(microseconds(us)));
}

}  // namespace sql
