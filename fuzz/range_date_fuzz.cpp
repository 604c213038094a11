// Fuzzes the Range parser and the HTTP date reader and writer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fileserver/range.h"
#include "http/date.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "range_date_fuzz: %s\n", what);
    std::abort();
  }
}

void check_ranges(std::string_view text, std::int64_t size) {
  using fileserver::RangeStatus;
  fileserver::RangeResult r = fileserver::parse_range(text, size);
  require(r.ranges.size() <= fileserver::kMaxRanges, "more ranges than the bound");
  if (r.status != RangeStatus::ok) {
    require(r.ranges.empty(), "ranges without ok");
    return;
  }
  require(!r.ranges.empty(), "ok without ranges");
  std::int64_t total = 0;
  for (const fileserver::ByteRange& br : r.ranges) {
    require(br.start >= 0 && br.start < size, "start outside the file");
    require(br.length >= 1 && br.length <= size - br.start, "range passes the end");
    require(br.length <= size - total, "ranges add up to more than the file");
    total += br.length;
  }
}

void check_dates(std::string_view text, std::time_t any) {
  if (auto t = http::parse_http_date(text, 2025)) {
    std::string s;
    http::append_http_date(s, *t);
    require(s.size() == http::kHttpDateSize, "date size");
    require(http::parse_http_date(s, 2025) == t, "date does not read back");
  }
  std::string s;
  http::append_http_date(s, any);
  auto back = http::parse_http_date(s, 2025);
  require(back.has_value(), "written date does not read");
  constexpr std::time_t kFirst = -62167219200, kLast = 253402300799;
  std::time_t want = any < kFirst ? kFirst : any > kLast ? kLast : any;
  require(*back == want, "written date reads back as another time");
}

}  // namespace

// The first eight bytes choose a file size (mostly small, so ranges overlap it) and a time; the rest
// is the header text. It checks that
//   - parse_range never yields a range outside the file, nor an empty one, nor ranges whose total
//     passes the size, and gives ranges only with RangeStatus::ok;
//   - a date that reads back is written as an IMF-fixdate that reads back to the same second;
//   - any time is written as a date that reads back (clamped to years 0 to 9999).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t raw = 0;
  std::size_t n = size < sizeof raw ? size : sizeof raw;
  std::memcpy(&raw, data, n);
  std::string_view text(reinterpret_cast<const char*>(data) + n, size - n);

  // Mostly small sizes, where ranges overlap; sometimes any non-negative size.
  std::int64_t file_size =
      (raw & 1) ? static_cast<std::int64_t>(raw >> 1) : static_cast<std::int64_t>((raw >> 1) % 1000);
  check_ranges(text, file_size);
  check_dates(text, static_cast<std::time_t>(raw));
  return 0;
}
