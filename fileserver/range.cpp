// Byte-range parsing by hand: the satisfiability rules below (dropping ranges past the end, the
// whole-representation fallback when the ranges add up to more than it) are this server's own.

#include "fileserver/range.h"

#include <limits>

#include "base/number.h"
#include "http/header.h"

namespace fileserver {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// 1*DIGIT, saturating at kMax.
bool read_number(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // The test comes before the multiplication: v * 10 + d fits only while v is at most (kMax - d)
    // / 10. Once v is kMax it fails that test for every further digit and stays there.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  out = v;
  return true;
}

enum class PartResult { range, unsatisfiable, malformed };

// Resolves one list element against size. Syntax is judged before satisfiability, so "9-5" on 3
// bytes is malformed, not unsatisfiable.
PartResult read_part(std::string_view part, std::int64_t size, ByteRange& out) {
  auto dash = part.find('-');
  if (dash == std::string_view::npos) return PartResult::malformed;
  std::string_view first = part.substr(0, dash);
  std::string_view last = part.substr(dash + 1);

  if (first.empty()) {
    // suffix-range: the last n bytes
    std::int64_t n = 0;
    if (!read_number(last, n)) return PartResult::malformed;
    if (n == 0 || size == 0) return PartResult::unsatisfiable;
    // With size 10, "-3" gives start 7 and length 3, and "-50" is cut to the whole 10 bytes.
    if (n > size) n = size;
    out = {size - n, n};
    return PartResult::range;
  }

  std::int64_t a = 0;
  std::int64_t b = kMax;
  if (!read_number(first, a)) return PartResult::malformed;
  if (!last.empty()) {
    if (!read_number(last, b)) return PartResult::malformed;
    if (a > b) return PartResult::malformed;
  }
  // This also catches size 0 for any start, so size - 1 below is never negative.
  if (a >= size) return PartResult::unsatisfiable;
  // Must precede the length: for "0-" b is still kMax, and b - a + 1 would overflow. With size 10,
  // "4-" gives start 4 and length 6.
  if (b > size - 1) b = size - 1;
  out = {a, b - a + 1};
  return PartResult::range;
}

}  // namespace

// Reduces the header to one status; ranges is filled only when that status is ok.
RangeResult parse_range(std::string_view header, std::int64_t size) {
  RangeResult result;
  header = http::trim_ows(header);
  if (header.empty()) return result;
  auto eq = header.find('=');
  std::string_view unit = header.substr(0, eq);
  if (eq == std::string_view::npos || !http::is_token(unit)) {
    result.status = RangeStatus::malformed;
    return result;
  }
  if (!http::iequals(unit, "bytes")) {
    result.status = RangeStatus::other_unit;
    return result;
  }

  std::string_view rest = header.substr(eq + 1);
  bool any = false;
  std::size_t satisfiable = 0;  // may exceed what ranges holds
  while (true) {
    auto comma = rest.find(',');
    std::string_view part = http::trim_ows(rest.substr(0, comma));
    if (!part.empty()) {
      any = true;
      ByteRange r;
      switch (read_part(part, size, r)) {
        case PartResult::range:
          // Counting goes on after storing stops, which tells a set of exactly kMaxRanges from a
          // larger one.
          if (++satisfiable <= kMaxRanges) result.ranges.push_back(r);
          break;
        case PartResult::unsatisfiable: break;
        case PartResult::malformed:
          result.ranges.clear();
          result.status = RangeStatus::malformed;
          return result;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  // Only empty elements were found, as in "bytes=,".
  if (!any) {
    result.status = RangeStatus::malformed;
  } else if (result.ranges.empty()) {
    result.status = RangeStatus::no_overlap;
  } else if (satisfiable > kMaxRanges) {
    result.status = RangeStatus::too_many;
    result.ranges.clear();
  } else {
    // total stays at most size, so size - total cannot overflow where total + length could.
    std::int64_t total = 0;
    result.status = RangeStatus::ok;
    for (const ByteRange& r : result.ranges) {
      // With size 10, "0-5,4-9" takes 6, then 6 exceeds the 4 left and the set is ignored;
      // "0-4,5-9" fits exactly.
      if (r.length > size - total) {
        result.status = RangeStatus::ignored;
        break;
      }
      total += r.length;
    }
    if (result.status == RangeStatus::ignored) result.ranges.clear();
  }
  return result;
}

void append_range_of_size(std::string& out, const ByteRange& br, std::int64_t size) {
  base::append_number(out, br.start);
  out.push_back('-');
  base::append_number(out, br.start + br.length - 1);
  out.push_back('/');
  base::append_number(out, size);
}

}  // namespace fileserver
