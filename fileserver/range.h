#pragma once
// The "Range" request header (RFC 9110 section 14.2) read against a representation's size. Pure and
// thread-safe; never holds more than kMaxRanges ranges, so its work is linear in the header and
// its result is bounded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fileserver {

struct ByteRange {
  std::int64_t start = 0;   // first byte, 0 <= start < size
  std::int64_t length = 0;  // at least 1; start + length <= size
  bool operator==(const ByteRange&) const = default;
};

using RangeList = std::vector<ByteRange>;

// The most ranges one answer is cut into. Browsers and download tools ask for one range, media
// players and document viewers for a few; a set with more satisfiable ranges than this is answered
// with the whole representation, so a short header cannot ask for an answer of thousands of parts.
inline constexpr std::size_t kMaxRanges = 64;

enum class RangeStatus {
  none,        // no header: the whole representation
  ok,          // ranges holds the satisfiable ranges, in the order asked for
  malformed,   // not a byte range set, or a range whose last byte comes before its first
  no_overlap,  // well formed, but no range overlaps the representation
  ignored,     // well formed, but the ranges add up to more than the whole: send the whole
  other_unit,  // a range unit other than bytes: the header is to be ignored
  too_many,    // well formed, but more than kMaxRanges satisfiable ranges: send the whole
};

struct RangeResult {
  RangeStatus status = RangeStatus::none;
  RangeList ranges;
};

// Reads a Range field value: "bytes=" (unit case-insensitive) and a comma-separated list of
//   first-last   last clamped to size - 1
//   first-       to the end
//   -n           the last n bytes (all of them when n >= size)
// with optional white space around the commas and empty list elements allowed. A range that starts
// at or after the end, and a suffix of 0 bytes, is dropped as unsatisfiable; on an empty
// representation nothing is satisfiable. Numbers of any length are read (too large ones saturate).
// An empty or all-white-space value is RangeStatus::none; a token other than "bytes" before the
// "=" is RangeStatus::other_unit, whatever follows. The whole list is checked for malformed
// elements even past kMaxRanges. size must be >= 0.
RangeResult parse_range(std::string_view header, std::int64_t size);

// "first-last/size", what a Content-Range value holds after "bytes " for the range br.
void append_range_of_size(std::string& out, const ByteRange& br, std::int64_t size);

}  // namespace fileserver
