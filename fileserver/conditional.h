#pragma once
// Evaluation of the conditional request headers (RFC 9110 sections 13.1 and 13.2) for a file that
// exists and has no entity tag of its own. Pure and thread-safe.

#include <ctime>
#include <string_view>

namespace fileserver {

// The request's conditional field values ("" when absent).
struct Conditions {
  std::string_view if_match = {};
  std::string_view if_unmodified_since = {};
  std::string_view if_none_match = {};
  std::string_view if_modified_since = {};
  std::string_view if_range = {};
  bool has_range = false;
};

enum class Outcome {
  proceed,              // answer normally
  not_modified,         // 304
  precondition_failed,  // 412
};

struct Decision {
  Outcome outcome = Outcome::proceed;
  // The Range header stands: present, the method GET or HEAD (range handling is defined for GET
  // alone; HEAD answers as GET would), and If-Range did not rule it out.
  bool use_range = false;
};

// Whether a modification time can take part in date comparisons: the Unix epoch and the zero time
// (0001-01-01 00:00:00 UTC) mean "unknown".
bool known_time(std::time_t t);

// Evaluates, in this order (RFC 9110 13.2.2), against modtime in whole seconds:
//   If-Match             "*" holds; any list of tags fails (nothing matches strongly)  -> 412
//   If-Unmodified-Since  only without If-Match: modified after the date              -> 412
//   If-None-Match        "*" fails (the file exists): 304 for GET and HEAD, else 412;
//                        a list of tags holds
//   If-Modified-Since    only without If-None-Match, GET and HEAD: not modified after the date -> 304
//   If-Range             only with Range, GET and HEAD: an entity tag never matches; a date must
//                        equal modtime; anything else does not match. No match drops the Range.
//   Range                stands only for GET and HEAD; other methods get the full answer.
// A date field that is not an HTTP date is left out, and so are date fields when modtime is not
// known_time. Field values may carry surrounding white space.
Decision evaluate_conditions(const Conditions& c, std::string_view method, std::time_t modtime);

// The If-Modified-Since rule alone: true when the method is GET or HEAD, modtime is known and is
// not after the field's date.
bool unmodified_since(std::string_view if_modified_since, std::string_view method, std::time_t modtime);

// The conditions a directory listing answers to: If-None-Match, else If-Modified-Since, with the
// outcomes of evaluate_conditions (a listing has no entity tag either, and it exists, so "*"
// fails: 304 for GET and HEAD, 412 otherwise).
Outcome evaluate_listing_conditions(std::string_view if_none_match, std::string_view if_modified_since,
                                    std::string_view method, std::time_t modtime);

}  // namespace fileserver
