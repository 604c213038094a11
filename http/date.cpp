#include "http/date.h"

namespace http {

void format_http_date(std::time_t t, char* out) {
  static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto two = [&](int at, int v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  //  0123456789012345678901234567 8
  const char* day = kDays[tm.tm_wday];
  const char* mon = kMonths[tm.tm_mon];
  int year = tm.tm_year + 1900;
  out[0] = day[0], out[1] = day[1], out[2] = day[2], out[3] = ',', out[4] = ' ';
  two(5, tm.tm_mday);
  out[7] = ' ';
  out[8] = mon[0], out[9] = mon[1], out[10] = mon[2], out[11] = ' ';
  two(12, (year / 100) % 100);
  two(14, year % 100);
  out[16] = ' ';
  two(17, tm.tm_hour);
  out[19] = ':';
  two(20, tm.tm_min);
  out[22] = ':';
  two(23, tm.tm_sec);
  out[25] = ' ', out[26] = 'G', out[27] = 'M', out[28] = 'T';
}

std::string_view http_date_now() {
  thread_local std::time_t cached = -1;
  thread_local char text[kHttpDateSize];
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    format_http_date(now, text);
    cached = now;
  }
  return {text, kHttpDateSize};
}

}  // namespace http
