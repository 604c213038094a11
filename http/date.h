#pragma once
// HTTP dates (RFC 9110 section 5.6.7): reading the three forms a recipient must accept, and writing
// the one form a sender uses, IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT". Pure functions with no
// locale or time-zone dependence; thread-safe.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// Length of an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
inline constexpr std::size_t kHttpDateSize = 29;

// Reads an HTTP date in any of its three forms, exactly as written (no surrounding white space):
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime      "Sun Nov  6 08:49:37 1994"
// Day and month names are case-sensitive; the day name is checked for form only; the day must
// exist in its month; seconds run to 60 (a leap second counts as the next minute's 0). A two-digit
// year is the year with those last two digits that is at most 50 years ahead of `now_year`.
// Returns seconds since the Unix epoch, or nullopt when the text is not a date.
std::optional<std::time_t> parse_http_date(std::string_view text, int now_year);
// The same, taking the current year from the clock.
std::optional<std::time_t> parse_http_date(std::string_view text);

// Writes t as an IMF-fixdate in UTC into out (kHttpDateSize bytes, no terminator). Times before
// year 0 or after year 9999 are clamped to the first or last second of that range, so the result
// is always a well-formed date.
void format_http_date(std::time_t t, char* out);
// Appends t as an IMF-fixdate in UTC.
void append_http_date(std::string& out, std::time_t t);

// The current time as an IMF-fixdate. Formatted once per second per thread; the view stays valid on
// this thread until the next call.
std::string_view http_date_now();

// Seconds since the epoch of a UTC calendar date, for any year (proleptic Gregorian calendar).
// month is 1-12, day 1-31.
std::int64_t unix_time(int year, int month, int day, int hour, int minute, int second);

}  // namespace http
