/*
 * Checks timestamp parsing and formatting with tables of texts and instants. Expected instants
 * come from calendar arithmetic in a helper, independent of the parser under test. Accepted and
 * rejected forms have a table each, and a third table formats instants and then parses the
 * expected text back.
 */
#include "sql/time_text.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

// Midnight UTC of the date plus time_of_day, summed in microseconds before the cast to the clock's
// own tick.
sql::Time at(int y, unsigned mo, unsigned d, microseconds time_of_day = {}) {
  return sql::Time(duration_cast<sql::Time::duration>(sys_days{year{y} / mo / d}.time_since_epoch() + time_of_day));
}

TEST(TimeText, ParsesTheServersForms) {
  struct Case {
    const char* text;
    sql::Time want;
  } cases[] = {
      {"2024-02-29 13:45:10+00", at(2024, 2, 29, 13h + 45min + 10s)},
      {"2024-02-29 13:45:10.5+00", at(2024, 2, 29, 13h + 45min + 10s + 500ms)},
      {"2024-02-29 13:45:10.123456+00", at(2024, 2, 29, 13h + 45min + 10s + 123456us)},
      {"2024-02-29 13:45:10.1234569", at(2024, 2, 29, 13h + 45min + 10s + 123456us)},  // cut, not rounded
      {"2024-02-29 13:45:10", at(2024, 2, 29, 13h + 45min + 10s)},                     // timestamp without zone
      {"2024-02-29T13:45:10Z", at(2024, 2, 29, 13h + 45min + 10s)},
      {"2024-03-01 02:15:10+05:30", at(2024, 2, 29, 20h + 45min + 10s)},
      {"2024-03-01 02:15:10+0530", at(2024, 2, 29, 20h + 45min + 10s)},
      {"2024-02-29 10:45:10-03", at(2024, 2, 29, 13h + 45min + 10s)},
      {"1900-01-01 00:00:00+00:00:30", at(1899, 12, 31, 23h + 59min + 30s)},
      {"1969-12-31 23:59:59.999999+00", at(1969, 12, 31, 23h + 59min + 59s + 999999us)},
      {"2024-02-29", at(2024, 2, 29)},
  };
  for (const auto& c : cases) {
    auto got = sql::parse_timestamp(c.text);
    // Ends the test on a failed parse, because the next line dereferences the optional.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// "12024-01-01" fails because four digits are read and the fifth stands where "-" must be. Year
// 3000 is rejected only where the clock's range ends sooner, as with 64-bit nanoseconds, which end
// in 2262.
TEST(TimeText, RejectsWhatIsNotATimestamp) {
  for (const char* text :
       {"", "infinity", "-infinity", "2023-02-29 00:00:00+00", "2024-13-01", "2024-1-01", "2024-01-01 24:00:00",
        "2024-01-01 12:60:00", "2024-01-01 12:00", "2024-01-01 12:00:00.", "2024-01-01 12:00:00+5",
        "2024-01-01 12:00:00+053", "2024-01-01 12:00:00+16", "0044-03-15 00:00:00+00 BC", "2024-01-01 12:00:00 ",
        "3000-01-01 00:00:00+00", "12024-01-01 00:00:00+00"}) {
    EXPECT_FALSE(sql::parse_timestamp(text)) << text;
  }
}

TEST(TimeText, FormatsInUtcToTheMicrosecondAndReadsBack) {
  struct Case {
    sql::Time t;
    const char* want;
  } cases[] = {
      {at(2024, 2, 29, 13h + 45min + 10s + 123456us), "2024-02-29 13:45:10.123456+00"},
      {at(1970, 1, 1), "1970-01-01 00:00:00.000000+00"},
      {at(1969, 12, 31, 23h + 59min + 59s) + 999999999ns, "1969-12-31 23:59:59.999999+00"},  // toward the past
      {at(1800, 1, 1), "1800-01-01 00:00:00.000000+00"},
  };
  for (const auto& c : cases) {
    // Existing content must survive the append.
    std::string out = "x";
    sql::append_timestamp(out, c.t);
    EXPECT_EQ(out, std::string("x") + c.want);
    // The text has no nanoseconds, so the instant is floored before comparing.
    EXPECT_EQ(sql::parse_timestamp(c.want), floor<microseconds>(c.t));
  }
}

}  // namespace
