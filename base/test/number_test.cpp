/*
 * Checks that decimal output stays within kMaxNumberSize bytes at the extremes of several integer
 * types, and that appending leaves earlier text in place.
 */
#include "base/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Every integer type's extremes fit the buffer that write_number is given, to the byte, and come out
// as std::to_string writes them.
TEST(Number, ExtremesFitTheBuffer) {
  struct Case {
    std::string written;
    std::string expected;
  };
  auto write = [](auto v) {
    // The one spare byte keeps its '#' unless the writer overruns. Two cases fill the other 20
    // exactly: the int64_t minimum (a sign and 19 digits) and the uint64_t maximum (20 digits).
    char buf[base::kMaxNumberSize + 1];
    std::memset(buf, '#', sizeof buf);
    std::size_t n = base::write_number(buf, v);
    EXPECT_EQ(buf[base::kMaxNumberSize], '#') << "wrote past the buffer";
    // The length must be passed, since write_number puts no terminator after the digits.
    return std::string(buf, n);
  };
  Case cases[] = {
      {write(0), "0"},
      {write(-1), "-1"},
      {write(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {write(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {write(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {write(std::numeric_limits<std::int8_t>::min()), "-128"},
      {write(std::numeric_limits<std::uint8_t>::max()), "255"},
      {write(std::numeric_limits<int>::min()), std::to_string(std::numeric_limits<int>::min())},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(Number, AppendKeepsWhatIsThere) {
  std::string out = "Content-Length: ";
  base::append_number(out, std::uint64_t{1234567});
  // No separator is added, so the sign lands right after the 7.
  base::append_number(out, -7);
  EXPECT_EQ(out, "Content-Length: 1234567-7");
}

}  // namespace
