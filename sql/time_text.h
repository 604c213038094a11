#pragma once
// The text form of timestamps that PostgreSQL reads and writes with DateStyle ISO.

#include <optional>
#include <string>
#include <string_view>

#include "sql/value.h"

namespace sql {

// Appends t as "YYYY-MM-DD HH:MM:SS.ffffff+00" in UTC, cut to whole microseconds (toward the past).
void append_timestamp(std::string& out, Time t);

// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS[.fraction]" with an optional zone "Z", "+HH", "-HH:MM"
// or "+HH:MM:SS" (no zone means UTC); a "T" may stand for the space. Fractions finer than a
// microsecond are cut. Returns nothing for anything else, including "infinity", BC dates and
// times the system clock cannot hold.
std::optional<Time> parse_timestamp(std::string_view text);

}  // namespace sql
