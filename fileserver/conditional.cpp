#include "fileserver/conditional.h"

#include <algorithm>
#include <optional>

#include "base/ascii.h"
#include "http/date.h"

namespace fileserver {

namespace {

constexpr std::time_t kZeroTime = -62135596800;  // 0001-01-01 00:00:00 UTC

bool safe_method(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Looking at the start is enough to tell a tag from a date: "Wed, ..." begins with W but not with
// W/.
bool is_entity_tag(std::string_view v) { return v.starts_with('"') || v.starts_with("W/"); }

// A date field's value; nullopt when absent or not an HTTP date.
std::optional<std::time_t> date_field(std::string_view value) {
  value = http::trim_ows(value);
  if (value.empty()) return std::nullopt;
  return http::parse_http_date(value);
}

// One more line of a list field: the first is viewed where it is, later ones are joined.
void add_list_line(std::string_view& view, std::string& joined, int& lines, std::string_view value) {
  if (lines++ == 0) {
    view = value;
    return;
  }
  // The first line is copied only when a second arrives, so the usual single line costs no
  // allocation. Lines "a" and "b" become "a, b".
  if (lines == 2) joined.assign(view);
  joined.append(", ");
  joined.append(value);
  // Appending may move the buffer, so the view is taken anew after each line.
  view = joined;
}

// One more line of a single-member date field: a second makes it a list, which is left out.
void add_date_line(std::string_view& view, int& lines, std::string_view value) {
  // The count keeps rising, so a third line leaves the view empty too.
  view = lines++ == 0 ? value : std::string_view{};
}

}  // namespace

template <typename Fields>
void RequestConditions::read(const Fields& h) {
  int if_match = 0, if_none_match = 0, if_unmodified_since = 0, if_modified_since = 0, if_range = 0;
  // Names as the client sent them: compared with ASCII case ignored, once their size matches.
  using base::ascii::iequals;
  for (const auto& f : h) {
    switch (f.name.size()) {
      case 5:
        if (!c_.has_range && iequals(f.name, "Range")) {
          c_.has_range = true;
          range_ = f.value;
        }
        break;
      case 8:
        if (iequals(f.name, "If-Match")) {
          add_list_line(c_.if_match, if_match_, if_match, f.value);
        } else if (iequals(f.name, "If-Range")) {
          // Several lines read as one value, which is neither a date nor an entity tag.
          add_list_line(c_.if_range, if_range_, if_range, f.value);
        }
        break;
      case 13:
        if (iequals(f.name, "If-None-Match")) {
          add_list_line(c_.if_none_match, if_none_match_, if_none_match, f.value);
        }
        break;
      case 17:
        if (iequals(f.name, "If-Modified-Since")) add_date_line(c_.if_modified_since, if_modified_since, f.value);
        break;
      case 19:
        if (iequals(f.name, "If-Unmodified-Since")) {
          add_date_line(c_.if_unmodified_since, if_unmodified_since, f.value);
        }
        break;
      default: break;
    }
  }
}

RequestConditions::RequestConditions(const http::RequestFields& h) { read(h); }
RequestConditions::RequestConditions(const http::Header& h) { read(h); }

bool known_time(std::time_t t) { return t != 0 && t != kZeroTime; }

std::time_t modified_time(std::time_t mtime) {
  static const std::time_t first = static_cast<std::time_t>(http::unix_time(0, 1, 1, 0, 0, 0));
  static const std::time_t last = static_cast<std::time_t>(http::unix_time(9999, 12, 31, 23, 59, 59));
  return std::clamp(mtime, first, last);
}

ModTime modified_time(const timespec& mtime) {
  bool unknown = mtime.tv_nsec == 0 && !known_time(mtime.tv_sec);
  return {modified_time(mtime.tv_sec), !unknown};
}

bool unmodified_since(std::string_view if_modified_since, std::string_view method, ModTime modtime) {
  if (!safe_method(method) || !modtime.known) return false;
  auto since = date_field(if_modified_since);
  return since && modtime.seconds <= *since;
}

Decision evaluate_conditions(const Conditions& c, std::string_view method, ModTime mod) {
  std::string_view if_match = http::trim_ows(c.if_match);
  std::string_view if_none_match = http::trim_ows(c.if_none_match);
  bool known = mod.known;
  std::time_t modtime = mod.seconds;

  // If-Match, else If-Unmodified-Since.
  if (!if_match.empty()) {
    if (if_match != "*") return {Outcome::precondition_failed, false};
  } else if (known) {
    auto since = date_field(c.if_unmodified_since);
    if (since && modtime > *since) return {Outcome::precondition_failed, false};
  }

  // If-None-Match, else If-Modified-Since.
  if (!if_none_match.empty()) {
    if (if_none_match == "*") {
      return {safe_method(method) ? Outcome::not_modified : Outcome::precondition_failed, false};
    }
  } else if (unmodified_since(c.if_modified_since, method, mod)) {
    return {Outcome::not_modified, false};
  }

  // If-Range.
  Decision d{Outcome::proceed, c.has_range && safe_method(method)};
  std::string_view if_range = http::trim_ows(c.if_range);
  if (d.use_range && !if_range.empty()) {
    if (is_entity_tag(if_range) || !known) {
      d.use_range = false;
    } else {
      auto date = http::parse_http_date(if_range);
      d.use_range = date && *date == modtime;
    }
  }
  return d;
}

Outcome evaluate_listing_conditions(std::string_view if_none_match, std::string_view if_modified_since,
                                    std::string_view method, ModTime modtime) {
  if (!http::trim_ows(if_none_match).empty()) return Outcome::proceed;
  return unmodified_since(if_modified_since, method, modtime) ? Outcome::not_modified : Outcome::proceed;
}

}  // namespace fileserver
