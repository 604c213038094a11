/*
 * Checks how a Range header is parsed against a file size, as a status plus a list of ranges. One
 * table covers syntax, clamping, dropped ranges and the rule on their sum; a second test builds
 * long headers with range_set to probe the limit on their number. Malformed syntax wins over the
 * other outcomes for the bytes unit: a bad element spoils the header even after valid ranges, for
 * an empty file or past the limit.
 */
#include "fileserver/range.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace fileserver {
namespace {

// The largest possible size: two ranges of kHuge - 1 bytes each cannot be added in 64 signed bits,
// so the sum rule has to hold without overflowing.
constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();

TEST(ParseRange, AgainstSize) {
  using S = RangeStatus;
  struct Case {
    const char* header;
    std::int64_t size;
    RangeStatus status;
    // Each expected range is a start and a length, not a first and last offset: "bytes=3-" against
    // size 10 gives {3, 7}.
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"", 10, S::none, {}},
      {"  ", 10, S::none, {}},
      {"bytes=0-4", 10, S::ok, {{0, 5}}},
      {"bytes=0-0", 10, S::ok, {{0, 1}}},
      {"bytes=9-9", 10, S::ok, {{9, 1}}},
      {"bytes=3-", 10, S::ok, {{3, 7}}},
      {"bytes=5-100", 10, S::ok, {{5, 5}}},  // last clamped
      {"bytes=-3", 10, S::ok, {{7, 3}}},     // suffix
      {"bytes=-10", 10, S::ok, {{0, 10}}},
      {"bytes=-100", 10, S::ok, {{0, 10}}},  // suffix longer than the file
      {"Bytes=0-1", 10, S::ok, {{0, 2}}},    // unit is case-insensitive
      {"bytes=0-1,4-5", 10, S::ok, {{0, 2}, {4, 2}}},
      {"bytes=0-1 , 4-5,\t7-7", 10, S::ok, {{0, 2}, {4, 2}, {7, 1}}},
      {"bytes=4-5,0-1", 10, S::ok, {{4, 2}, {0, 2}}},    // order kept
      {"bytes=0-1,,4-5,", 10, S::ok, {{0, 2}, {4, 2}}},  // empty list elements
      {"bytes=20-30,0-1", 10, S::ok, {{0, 2}}},          // the range past the end is dropped
      {"bytes=-0,0-1", 10, S::ok, {{0, 2}}},
      {"bytes=0-99999999999999999999999", 10, S::ok, {{0, 10}}},
      {"bytes=-99999999999999999999999", 10, S::ok, {{0, 10}}},
      // Nothing overlaps.
      {"bytes=10-", 10, S::no_overlap, {}},
      {"bytes=10-20", 10, S::no_overlap, {}},
      {"bytes=-0", 10, S::no_overlap, {}},
      {"bytes=99999999999999999999999-", 10, S::no_overlap, {}},
      {"bytes=0-", 0, S::no_overlap, {}},
      {"bytes=-5", 0, S::no_overlap, {}},
      // The ranges add up to more than the file.
      {"bytes=0-5,3-9", 10, S::ignored, {}},
      {"bytes=0-,0-", 10, S::ignored, {}},
      {"bytes=0-9,-1", 10, S::ignored, {}},
      {"bytes=1-,1-", kHuge, S::ignored, {}},  // the sum would overflow
      {"bytes=1-", kHuge, S::ok, {{1, kHuge - 1}}},
      // Malformed.
      {"bytes=5-4", 10, S::malformed, {}},
      {"bytes=0-1,5-4", 10, S::malformed, {}},
      {"bytes=5-4", 0, S::malformed, {}},
      {"bytes=", 10, S::malformed, {}},
      {"bytes=,", 10, S::malformed, {}},
      {"bytes=-", 10, S::malformed, {}},
      {"bytes=1", 10, S::malformed, {}},
      {"bytes=a-b", 10, S::malformed, {}},
      {"bytes=1-2-3", 10, S::malformed, {}},
      {"bytes=--1", 10, S::malformed, {}},
      {"bytes=+1-2", 10, S::malformed, {}},
      {"bytes=1 -2", 10, S::malformed, {}},
      {"bytes=0x1-2", 10, S::malformed, {}},
      {"bytes = 0-1", 10, S::malformed, {}},
      {"=0-1", 10, S::malformed, {}},
      {"by tes=0-1", 10, S::malformed, {}},
      // A unit other than bytes: the header does not apply, whatever its ranges look like.
      {"items=0-1", 10, S::other_unit, {}},
      {"x-pages=5-4,zz", 10, S::other_unit, {}},
      {"bytesx=0-1", 10, S::other_unit, {}},
      {"BYTES=0-1", 10, S::ok, {{0, 2}}},
      {"0-1", 10, S::malformed, {}},
      {"bytes=0-1;x", 10, S::malformed, {}},
  };
  for (const Case& c : cases) {
    // The size is part of the trace because a header can occur with more than one size, as
    // "bytes=5-4" does with 10 and 0.
    SCOPED_TRACE(testing::Message() << '"' << c.header << "\" size " << c.size);
    RangeResult got = parse_range(c.header, c.size);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(std::vector<ByteRange>(got.ranges.begin(), got.ranges.end()), c.ranges);
  }
}

// "bytes=" followed by n ranges made by range(i).
template <class F>
std::string range_set(std::size_t n, F range) {
  std::string h = "bytes=";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) h += ',';
    h += range(i);
  }
  return h;
}

TEST(ParseRange, BoundOnTheNumberOfRanges) {
  // Gives "0-0", "2-2", "4-4" and so on: single bytes with a gap between them, so the ranges
  // neither overlap nor touch.
  auto one_byte = [](std::size_t i) { return std::to_string(2 * i) + "-" + std::to_string(2 * i); };
  // At 1,048,576 bytes the size exceeds the sum of the 262,000 one-byte ranges below, so the count
  // alone refuses them. It also puts 2000000- and 9999999- past the end, where they do not count
  // towards the limit.
  constexpr std::int64_t kSize = 1 << 20;
  using S = RangeStatus;

  RangeResult at_bound = parse_range(range_set(kMaxRanges, one_byte), kSize);
  EXPECT_EQ(at_bound.status, S::ok);
  ASSERT_EQ(at_bound.ranges.size(), kMaxRanges);
  // The last index is kMaxRanges - 1, and one_byte doubles it to get the offset. Finding it at the
  // back shows that the list was not cut short.
  EXPECT_EQ(at_bound.ranges.back(), (ByteRange{2 * (kMaxRanges - 1), 1}));

  struct Case {
    const char* why;
    std::string header;
    RangeStatus status;
  } cases[] = {
      {"one past the bound", range_set(kMaxRanges + 1, one_byte), S::too_many},
      // 262,000 one-byte ranges: a header of about 1 MiB asking for an answer of 262,000 parts.
      {"a header full of ranges", range_set(262000, [](std::size_t) { return "0-0"; }), S::too_many},
      {"unsatisfiable ones do not count", range_set(kMaxRanges, one_byte) + ",2000000-,-0,9999999-", S::ok},
      {"a malformed element past the bound still counts", range_set(kMaxRanges + 5, one_byte) + ",9-1", S::malformed},
      // The sum rule still applies within the bound.
      {"overlapping, more than the whole", "bytes=0-,0-", S::ignored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RangeResult got = parse_range(c.header, kSize);
    EXPECT_EQ(got.status, c.status);
    // Ranges accepted before the parser gave up must not leak out with a failing status.
    if (c.status != S::ok) {
      EXPECT_TRUE(got.ranges.empty());
    }
    // The limit must hold for the returned list whatever the status.
    EXPECT_LE(got.ranges.size(), kMaxRanges);
  }
}

}  // namespace
}  // namespace fileserver
