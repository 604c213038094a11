#pragma once
// HTTP dates in the IMF-fixdate form of RFC 9110 section 5.6.7: "Sun, 06 Nov 1994 08:49:37 GMT".

#include <cstddef>
#include <ctime>
#include <string_view>

namespace http {

inline constexpr std::size_t kHttpDateSize = 29;

// Writes exactly kHttpDateSize bytes for t (seconds since the epoch, UTC).
void format_http_date(std::time_t t, char* out);

// The current time in that form. Formatted once per second per thread; the view stays valid on
// this thread until the next call.
std::string_view http_date_now();

}  // namespace http
