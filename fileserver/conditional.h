#pragma once
// Evaluation of the conditional request headers (RFC 9110 sections 13.1 and 13.2) for a file that
// exists and has no entity tag of its own. Pure and thread-safe.

#include <time.h>

#include <ctime>
#include <string>
#include <string_view>

#include "http/header.h"
#include "http/request_fields.h"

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

// The conditional fields of a request head, read in one pass. Several lines of If-Match, or of
// If-None-Match, are read as one list, as their values joined with ", " on one line (RFC 9110
// 5.3). If-Unmodified-Since or If-Modified-Since on more than one line has more than one member
// and is left out (13.1.3, 13.1.4), as one line holding two dates is. If-Range on more than one
// line is read as their values joined, as a list would be: that is not one validator, matches
// nothing, and so rules the Range out (13.1.5). Range is taken from its first line. The views
// point into the header and into this object, which therefore neither copies nor moves.
class RequestConditions {
 public:
  explicit RequestConditions(const http::RequestFields& h);
  explicit RequestConditions(const http::Header& h);  // a header map built by hand
  RequestConditions(const RequestConditions&) = delete;
  RequestConditions& operator=(const RequestConditions&) = delete;

  const Conditions& conditions() const { return c_; }
  std::string_view range() const { return range_; }  // the Range value; has_range tells its presence

 private:
  template <typename Fields>
  void read(const Fields& h);

  Conditions c_;
  std::string_view range_;
  std::string if_match_;  // the joined lines, when there are several
  std::string if_none_match_;
  std::string if_range_;
};

// Whether a modification time in whole seconds can take part in date comparisons: the Unix epoch
// and the zero time (0001-01-01 00:00:00 UTC) mean "unknown".
bool known_time(std::time_t t);

// A modification time in whole seconds as Last-Modified shows it: clamped to the years 0 to 9999
// that an HTTP date can hold. Conditions compare against this value, so that a date the client
// got back from Last-Modified matches however far off the file's own time lies.
std::time_t modified_time(std::time_t mtime);

// A modification time as answers show it and conditions compare with it: whole seconds, and
// whether it is known at all. From a whole-second value (as tests and dates give it) it is known
// unless known_time() says otherwise.
struct ModTime {
  std::time_t seconds = 0;
  bool known = false;

  ModTime() = default;
  ModTime(std::time_t s) : seconds(s), known(known_time(s)) {}  // implicit: a date in seconds
  ModTime(std::time_t s, bool k) : seconds(s), known(k) {}
};

// A file's modification time as stat(2) gives it: unknown only for the epoch and the zero time
// exactly (no fraction of a second either), so a time half a second after the epoch is shown as
// the epoch's second and compared as such. Otherwise clamped by modified_time().
ModTime modified_time(const timespec& mtime);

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
// known. Field values may carry surrounding white space.
Decision evaluate_conditions(const Conditions& c, std::string_view method, ModTime modtime);

// The If-Modified-Since rule alone: true when the method is GET or HEAD, modtime is known and is
// not after the field's date.
bool unmodified_since(std::string_view if_modified_since, std::string_view method, ModTime modtime);

// The condition a directory listing answers to: If-Modified-Since alone, by unmodified_since(), and
// only when If-None-Match is absent. A listing has no entity tag, so If-None-Match itself, "*"
// included, is not evaluated. Gives proceed or not_modified.
Outcome evaluate_listing_conditions(std::string_view if_none_match, std::string_view if_modified_since,
                                    std::string_view method, ModTime modtime);

}  // namespace fileserver
