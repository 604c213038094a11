#include "fileserver/conditional.h"

#include "http/date.h"

namespace fileserver {

namespace {

constexpr std::time_t kZeroTime = -62135596800;  // 0001-01-01 00:00:00 UTC

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool safe_method(std::string_view method) { return method == "GET" || method == "HEAD"; }

bool is_entity_tag(std::string_view v) { return v.starts_with('"') || v.starts_with("W/"); }

}  // namespace

bool known_time(std::time_t t) { return t != 0 && t != kZeroTime; }

bool unmodified_since(std::string_view if_modified_since, std::string_view method, std::time_t modtime) {
  if (!safe_method(method) || !known_time(modtime)) return false;
  auto since = http::parse_http_date(trim_ows(if_modified_since));
  return since && modtime <= *since;
}

Decision evaluate_conditions(const Conditions& c, std::string_view method, std::time_t modtime) {
  std::string_view if_match = trim_ows(c.if_match);
  std::string_view if_none_match = trim_ows(c.if_none_match);
  bool known = known_time(modtime);

  // If-Match, else If-Unmodified-Since.
  if (!if_match.empty()) {
    if (if_match != "*") return {Outcome::precondition_failed, false};
  } else if (known) {
    auto since = http::parse_http_date(trim_ows(c.if_unmodified_since));
    if (since && modtime > *since) return {Outcome::precondition_failed, false};
  }

  // If-None-Match, else If-Modified-Since.
  if (!if_none_match.empty()) {
    if (if_none_match == "*") {
      return {safe_method(method) ? Outcome::not_modified : Outcome::precondition_failed, false};
    }
  } else if (unmodified_since(c.if_modified_since, method, modtime)) {
    return {Outcome::not_modified, false};
  }

  // If-Range.
  Decision d{Outcome::proceed, c.has_range && safe_method(method)};
  std::string_view if_range = trim_ows(c.if_range);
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
                                    std::string_view method, std::time_t modtime) {
  Conditions c{.if_none_match = if_none_match, .if_modified_since = if_modified_since};
  return evaluate_conditions(c, method, modtime).outcome;
}

}  // namespace fileserver
