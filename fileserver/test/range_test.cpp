#include "fileserver/range.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace fileserver {
namespace {

constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();

TEST(ParseRange, AgainstSize) {
  using S = RangeStatus;
  struct Case {
    const char* header;
    std::int64_t size;
    RangeStatus status;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"", 10, S::none, {}},
      {"  ", 10, S::none, {}},
      {"bytes=0-4", 10, S::ok, {{0, 5}}},
      {"bytes=0-0", 10, S::ok, {{0, 1}}},
      {"bytes=9-9", 10, S::ok, {{9, 1}}},
      {"bytes=3-", 10, S::ok, {{3, 7}}},
      {"bytes=5-100", 10, S::ok, {{5, 5}}},               // last clamped
      {"bytes=-3", 10, S::ok, {{7, 3}}},                  // suffix
      {"bytes=-10", 10, S::ok, {{0, 10}}},
      {"bytes=-100", 10, S::ok, {{0, 10}}},               // suffix longer than the file
      {"Bytes=0-1", 10, S::ok, {{0, 2}}},                 // unit is case-insensitive
      {"bytes=0-1,4-5", 10, S::ok, {{0, 2}, {4, 2}}},
      {"bytes=0-1 , 4-5,\t7-7", 10, S::ok, {{0, 2}, {4, 2}, {7, 1}}},
      {"bytes=4-5,0-1", 10, S::ok, {{4, 2}, {0, 2}}},     // order kept
      {"bytes=0-1,,4-5,", 10, S::ok, {{0, 2}, {4, 2}}},   // empty list elements
      {"bytes=20-30,0-1", 10, S::ok, {{0, 2}}},           // the range past the end is dropped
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
      {"items=0-1", 10, S::malformed, {}},
      {"0-1", 10, S::malformed, {}},
      {"bytes=0-1;x", 10, S::malformed, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.header << "\" size " << c.size);
    RangeResult got = parse_range(c.header, c.size);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(std::vector<ByteRange>(got.ranges.begin(), got.ranges.end()), c.ranges);
  }
}

}  // namespace
}  // namespace fileserver
