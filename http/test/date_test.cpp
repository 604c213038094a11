/*
 * Checks HTTP date reading and writing against fixed tables, then against each other. Reading
 * takes the text and a current year, which matters for two-digit years, and yields seconds since
 * the epoch or nothing. Writing appends one fixed form to a string. The last test joins the two by
 * writing a time and reading it back.
 */
#include "http/date.h"

#include <gtest/gtest.h>

#include <limits>

namespace http {
namespace {

constexpr std::time_t kExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, ReadsTheThreeForms) {
  struct Case {
    const char* text;
    // An optional is needed because -1 is a real result, the second before the epoch, and so
    // cannot stand for failure.
    std::optional<std::time_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
      {"Sun Nov  6 08:49:37 1994", kExample},
      {"Sun Nov 06 08:49:37 1994", kExample},  // asctime day as two digits
      {"Wed Nov 16 08:49:37 1994", kExample + 10 * 86400},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Sat, 01 Jan 0000 00:00:00 GMT", -62167219200},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Mon, 06 Nov 1994 08:49:37 GMT", kExample},        // day name checked for form only
      {"Sun, 06 Nov 1994 08:59:60 GMT", kExample + 623},  // leap second: the next minute
      // Not dates.
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun,06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMTX", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37.5 GMT", std::nullopt},
      {"Sun, 06 Nov +994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"784111777", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The year 2025 settles the two-digit form: 94 as 2094 would be 69 years ahead, so it reads as
    // 1994.
    EXPECT_EQ(parse_http_date(c.text, 2025), c.want);
  }
}

TEST(HttpDate, TwoDigitYearIsTheLatestNotMoreThanFiftyYearsAhead) {
  struct Case {
    const char* text;
    // The rows sit on both sides of the limit. From 2025 the furthest year allowed is 2075, so 75
    // stays 2075 while 76 falls back to 1976. From 2099, 00 means 2100, so the century may also be
    // later than the current one.
    int now_year;
    int want_year;
  } cases[] = {
      {"Sunday, 06-Nov-94 08:49:37 GMT", 2025, 1994}, {"Monday, 06-Nov-06 08:49:37 GMT", 2025, 2006},
      {"Monday, 06-Nov-75 08:49:37 GMT", 2025, 2075}, {"Monday, 06-Nov-76 08:49:37 GMT", 2025, 1976},
      {"Monday, 06-Nov-00 08:49:37 GMT", 2099, 2100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_http_date(c.text, c.now_year);
    // Stops the test here on a failed parse, before the empty optional is dereferenced below.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, unix_time(c.want_year, 11, 6, 8, 49, 37));
  }
}

TEST(HttpDate, WritesImfFixdate) {
  struct Case {
    // Times outside years 0000 to 9999 are clamped to the nearest end, which keeps the year at
    // four digits even for the extreme values of time_t.
    std::time_t t;
    const char* want;
  } cases[] = {
      {kExample, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {1709208000, "Thu, 29 Feb 2024 12:00:00 GMT"},
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-62167219201, "Sat, 01 Jan 0000 00:00:00 GMT"},  // clamped
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},  // clamped
      {std::numeric_limits<std::time_t>::min(), "Sat, 01 Jan 0000 00:00:00 GMT"},
      {std::numeric_limits<std::time_t>::max(), "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The existing "x" must remain in front, since the date is appended.
    std::string out = "x";
    append_http_date(out, c.t);
    EXPECT_EQ(out, std::string("x") + c.want);
  }
}

TEST(HttpDate, WrittenDatesReadBack) {
  // Every day of four centuries at a varying time of day, across the epoch.
  for (std::int64_t day = -73000; day < 73000; ++day) {
    // The remainder takes the sign of day, so it is negated for negative days to keep the offset
    // within 0 to 86399. For day -1 it is -7919, giving -86400 + 7919 = -78481, which is 02:11:59
    // on 31 Dec 1969.
    std::time_t t = day * 86400 + (day * 7919) % 86400 * (day < 0 ? -1 : 1);
    std::string s;
    append_http_date(s, t);
    // Ends the loop at the first mismatch, so one fault does not report thousands of days.
    ASSERT_EQ(parse_http_date(s, 2025), t) << s;
  }
}

}  // namespace
}  // namespace http
