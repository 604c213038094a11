// HTTP date reading and writing, by hand: the three accepted forms must be read strictly and without
// the C library's locale and time-zone state (strptime and timegm depend on both).

#include "http/date.h"

#include <array>

namespace http {

namespace {

// Ordered from Sunday because format_http_date indexes it with weekday(), where 0 is Sunday. The
// readers only test that some entry matches.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Index 0 is January, so readers add 1 to the index and the writer subtracts 1 from the month.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from 1 March, so January and February belong to the year before and a leap day
  // falls at the very end of a year.
  y -= m <= 2;
  // Floors rather than truncates, so that yoe stays in 0-399 for negative years: y = -1 gives era
  // -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. The 153/5 slope reproduces the 31 and 30 day month
  // pattern: 1 April gives (153 * 1 + 2) / 5 + 1 - 1 = 31, the length of March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. The constant moves day 0 from 0000-03-01 to 1970-01-01:
  // that date has era 4 and doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil, going through the same March-based eras.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399, where a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month slope: doy 31 gives mp 1, which is April, and the next line then yields day
  // 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1-12, since it indexes the table directly.
  return m == 2 && leap_year(y) ? 29 : kDaysIn[m - 1];
}

// A strict left-to-right reader over the date text.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool literal(std::string_view lit) {
    // A mismatch leaves pos_ alone, which lets name() try each candidate from the same place. pos_
    // moves only past matched text, so it never exceeds the size and substr cannot throw.
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Exactly n ASCII digits.
  bool digits(std::size_t n, int& value) {
    if (s_.size() - pos_ < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    // Stored only once all n digits are read; a failed read leaves value untouched.
    value = v;
    return true;
  }
  // One of names; returns its index or -1.
  template <std::size_t N>
  int name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<int>(i);
    }
    return -1;
  }
  // "HH:MM:SS"
  bool time_of_day(int& h, int& m, int& s) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, s);
  }
  bool done() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool read_imf_fixdate(std::string_view text, Fields& f) {
  Reader r(text);
  // The && chain stops at the first mismatch. An unknown month makes name() return -1, so f.month
  // becomes 0 and fails the > 0 test.
  return r.name(kDays) >= 0 && r.literal(", ") && r.digits(2, f.day) && r.literal(" ") &&
         (f.month = r.name(kMonths) + 1) > 0 && r.literal(" ") && r.digits(4, f.year) && r.literal(" ") &&
         r.time_of_day(f.hour, f.minute, f.second) && r.literal(" GMT") && r.done();
}

bool read_rfc850_date(std::string_view text, int now_year, Fields& f) {
  Reader r(text);
  int yy = 0;
  if (!(r.name(kLongDays) >= 0 && r.literal(", ") && r.digits(2, f.day) && r.literal("-") &&
        (f.month = r.name(kMonths) + 1) > 0 && r.literal("-") && r.digits(2, yy) && r.literal(" ") &&
        r.time_of_day(f.hour, f.minute, f.second) && r.literal(" GMT") && r.done())) {
    return false;
  }
  // RFC 9110 5.6.7: the latest year with these two digits that is not more than 50 years ahead.
  int latest = now_year + 50;
  // Starts in now_year's century, then moves by at most one. With now_year 2024, 94 gives 2094,
  // past 2074, so 1994; with now_year 2060, 05 gives 2005, and 2105 is still within 2110.
  f.year = now_year - now_year % 100 + yy;
  if (f.year > latest) f.year -= 100;
  if (f.year + 100 <= latest) f.year += 100;
  return true;
}

bool read_asctime_date(std::string_view text, Fields& f) {
  Reader r(text);
  if (!(r.name(kDays) >= 0 && r.literal(" ") && (f.month = r.name(kMonths) + 1) > 0 && r.literal(" "))) {
    return false;
  }
  // A second space means a padded one-digit day, as in "Nov  6"; otherwise two digits are
  // required.
  if (!(r.literal(" ") ? r.digits(1, f.day) : r.digits(2, f.day))) return false;
  return r.literal(" ") && r.time_of_day(f.hour, f.minute, f.second) && r.literal(" ") && r.digits(4, f.year) &&
         r.done();
}

// Index of the weekday (0 = Sunday) of a day counted from the epoch.
unsigned weekday(std::int64_t days) { return static_cast<unsigned>(days >= -4 ? (days + 4) % 7 : (days + 5) % 7 + 6); }

// v must be below 100, or the first character is no longer a digit.
void put2(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::int64_t unix_time(int year, int month, int day, int hour, int minute, int second) {
  // Plain arithmetic without range checks: second 60 simply lands on the next minute's 0.
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
         hour * 3600 + minute * 60 + second;
}

std::optional<std::time_t> parse_http_date(std::string_view text, int now_year) {
  Fields f;
  bool ok = false;
  // The fourth byte picks the form: "Sun," or "Sun ", while a full day name has a letter there.
  // Text too short to tell goes to the RFC 850 reader, which refuses it.
  if (text.size() > 3 && text[3] == ',') {
    ok = read_imf_fixdate(text, f);
  } else if (text.size() > 3 && text[3] == ' ') {
    ok = read_asctime_date(text, f);
  } else {
    ok = read_rfc850_date(text, now_year, f);
  }
  if (!ok) return std::nullopt;
  // The readers check only digits and names, so ranges are checked here. Month is already 1-12
  // when ok is true, as days_in_month needs.
  if (f.day < 1 || f.day > days_in_month(f.year, f.month) || f.hour > 23 || f.minute > 59 || f.second > 60) {
    return std::nullopt;
  }
  return static_cast<std::time_t>(unix_time(f.year, f.month, f.day, f.hour, f.minute, f.second));
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  std::time_t now = std::time(nullptr);
  auto year = civil_from_days(now / kSecondsPerDay).year;
  return parse_http_date(text, static_cast<int>(year));
}

void format_http_date(std::time_t t, char* out) {
  static constexpr std::int64_t kFirst = days_from_civil(0, 1, 1) * kSecondsPerDay;
  static constexpr std::int64_t kLast = days_from_civil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;
  std::int64_t s = static_cast<std::int64_t>(t);
  if (s < kFirst) s = kFirst;
  if (s > kLast) s = kLast;

  // Floors, so that sod stays in 0-86399 before 1970: s = -1 gives day -1 and sod 86399, which is
  // 23:59:59.
  std::int64_t days = s >= 0 ? s / kSecondsPerDay : -((-s + kSecondsPerDay - 1) / kSecondsPerDay);
  auto sod = static_cast<unsigned>(s - days * kSecondsPerDay);
  Civil c = civil_from_days(days);
  // The clamp above keeps the year in 0-9999, so the cast loses nothing and two put2 calls write
  // it.
  auto year = static_cast<unsigned>(c.year);

  // "Www, DD Mon YYYY HH:MM:SS GMT"
  std::string_view wd = kDays[weekday(days)];
  std::string_view mon = kMonths[c.month - 1];
  out[0] = wd[0], out[1] = wd[1], out[2] = wd[2];
  out[3] = ',', out[4] = ' ';
  put2(out + 5, c.day);
  out[7] = ' ';
  out[8] = mon[0], out[9] = mon[1], out[10] = mon[2];
  out[11] = ' ';
  put2(out + 12, year / 100);
  put2(out + 14, year % 100);
  out[16] = ' ';
  // For example, sod 31777 gives 31777 / 3600 = 8, 529 % 60 = 49 and 31777 % 60 = 37, written as
  // 08:49:37.
  put2(out + 17, sod / 3600);
  out[19] = ':';
  put2(out + 20, sod / 60 % 60);
  out[22] = ':';
  put2(out + 23, sod % 60);
  out[25] = ' ', out[26] = 'G', out[27] = 'M', out[28] = 'T';
}

std::string_view http_date_now() {
  thread_local std::time_t cached = -1;
  thread_local char text[kHttpDateSize];
  std::time_t now = std::time(nullptr);
  // Tests for any difference, not for a later time, so a clock set back also refreshes the text.
  if (now != cached) {
    format_http_date(now, text);
    cached = now;
  }
  return {text, kHttpDateSize};
}

void append_http_date(std::string& out, std::time_t t) {
  char buf[kHttpDateSize];
  format_http_date(t, buf);
  out.append(buf, kHttpDateSize);
}

}  // namespace http
