#include "fileserver/conditional.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "http/date.h"
#include "http/header.h"

namespace fileserver {
namespace {

// HTTP dates carry whole seconds, so the dates one second to either side are the nearest that can
// tell earlier, equal and later apart.
constexpr std::time_t kMod = 784111777;
constexpr const char* kAt = "Sun, 06 Nov 1994 08:49:37 GMT";      // == kMod
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";  // kMod - 1
constexpr const char* kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";   // kMod + 1
// The same instant as kAt in an older date form. Its year has two digits, so the parser must place
// 94 in 1994 for the row using it to match.
constexpr const char* kAtRfc850 = "Sunday, 06-Nov-94 08:49:37 GMT";
// This form pads a one-digit day with a space; both spaces before the 6 belong to it.
constexpr const char* kAtAsctime = "Sun Nov  6 08:49:37 1994";

// The rows pin which field wins. If-Match silences If-Unmodified-Since, and If-None-Match silences
// If-Modified-Since even when its tags match nothing: tag "x" with kAt proceeds, although kAt
// alone gives not_modified. A failed precondition comes before a not-modified answer.
TEST(EvaluateConditions, OrderAndOutcomes) {
  using O = Outcome;
  struct Case {
    const char* why;
    // Fields a row does not name keep their defaults and count as absent. Designated initializers
    // must follow the order in which Conditions declares its members.
    Conditions c;
    // The method can change the outcome itself: If-None-Match "*" gives not_modified for GET and
    // HEAD but precondition_failed for POST. Case matters, so "get" earns no range.
    const char* method;
    // 0 and -62135596800 mark an unknown time, for which date fields are skipped:
    // If-Unmodified-Since kBefore proceeds at 0 but fails at kMod.
    std::time_t modtime;
    Outcome outcome;
    // True only for GET or HEAD with a Range and either no If-Range or one equal to the file's
    // time. Later is not enough: kAfter satisfies If-Unmodified-Since, yet as If-Range it gives up
    // the range.
    bool use_range;
  } cases[] = {
      {"nothing asked", {}, "GET", kMod, O::proceed, false},
      {"range alone stands", {.has_range = true}, "GET", kMod, O::proceed, true},

      {"If-Match * holds", {.if_match = "*"}, "GET", kMod, O::proceed, false},
      {"If-Match tag never matches", {.if_match = "\"abc\""}, "GET", kMod, O::precondition_failed, false},
      {"If-Match list never matches", {.if_match = "\"a\", W/\"b\""}, "HEAD", kMod, O::precondition_failed, false},
      {"If-Match white space trimmed", {.if_match = " * "}, "GET", kMod, O::proceed, false},

      {"IUS modified after", {.if_unmodified_since = kBefore}, "GET", kMod, O::precondition_failed, false},
      {"IUS same second", {.if_unmodified_since = kAt}, "GET", kMod, O::proceed, false},
      {"IUS later", {.if_unmodified_since = kAfter}, "POST", kMod, O::proceed, false},
      {"IUS not a date", {.if_unmodified_since = "yesterday"}, "GET", kMod, O::proceed, false},
      {"IUS ignored under If-Match", {.if_match = "*", .if_unmodified_since = kBefore}, "GET", kMod, O::proceed, false},
      {"IUS ignored for unknown time", {.if_unmodified_since = kBefore}, "GET", 0, O::proceed, false},

      {"INM * on GET", {.if_none_match = "*"}, "GET", kMod, O::not_modified, false},
      {"INM * on HEAD", {.if_none_match = "*"}, "HEAD", kMod, O::not_modified, false},
      {"INM * on POST", {.if_none_match = "*"}, "POST", kMod, O::precondition_failed, false},
      {"INM tags match nothing", {.if_none_match = "\"x\", \"y\""}, "GET", kMod, O::proceed, false},

      {"IMS same second", {.if_modified_since = kAt}, "GET", kMod, O::not_modified, false},
      {"IMS RFC 850 form", {.if_modified_since = kAtRfc850}, "GET", kMod, O::not_modified, false},
      {"IMS asctime form", {.if_modified_since = kAtAsctime}, "HEAD", kMod, O::not_modified, false},
      {"IMS later", {.if_modified_since = kAfter}, "GET", kMod, O::not_modified, false},
      {"IMS earlier", {.if_modified_since = kBefore}, "GET", kMod, O::proceed, false},
      {"IMS not a date", {.if_modified_since = "Sun, 06 Nov 1994"}, "GET", kMod, O::proceed, false},
      {"IMS never for POST", {.if_modified_since = kAt}, "POST", kMod, O::proceed, false},
      {"IMS never for PUT", {.if_modified_since = kAfter}, "PUT", kMod, O::proceed, false},
      {"IMS ignored under INM", {.if_none_match = "\"x\"", .if_modified_since = kAt}, "GET", kMod, O::proceed, false},
      {"IMS ignored for the epoch", {.if_modified_since = kAt}, "GET", 0, O::proceed, false},
      {"IMS ignored for the zero time", {.if_modified_since = kAt}, "GET", -62135596800, O::proceed, false},

      {"If-Match fails before INM",
       {.if_match = "\"a\"", .if_none_match = "*"},
       "GET",
       kMod,
       O::precondition_failed,
       false},
      {"IUS fails before IMS",
       {.if_unmodified_since = kBefore, .if_modified_since = kAt},
       "GET",
       kMod,
       O::precondition_failed,
       false},

      {"If-Range same date", {.if_range = kAt, .has_range = true}, "GET", kMod, O::proceed, true},
      {"If-Range other date", {.if_range = kAfter, .has_range = true}, "GET", kMod, O::proceed, false},
      {"If-Range entity tag", {.if_range = "\"abc\"", .has_range = true}, "GET", kMod, O::proceed, false},
      {"If-Range weak tag", {.if_range = "W/\"abc\"", .has_range = true}, "GET", kMod, O::proceed, false},
      {"If-Range not a date", {.if_range = "soon", .has_range = true}, "GET", kMod, O::proceed, false},
      {"If-Range unknown time", {.if_range = kAt, .has_range = true}, "GET", 0, O::proceed, false},
      {"If-Range without Range", {.if_range = kAt}, "GET", kMod, O::proceed, false},
      {"Range only for GET and HEAD", {.if_range = kAfter, .has_range = true}, "POST", kMod, O::proceed, false},
      {"Range ignored on POST", {.has_range = true}, "POST", kMod, O::proceed, false},
      {"Range ignored on PUT with If-Range", {.if_range = kAt, .has_range = true}, "PUT", kMod, O::proceed, false},
      {"Range ignored on lower-case get", {.has_range = true}, "get", kMod, O::proceed, false},
      {"Range stands on HEAD", {.has_range = true}, "HEAD", kMod, O::proceed, true},
      {"If-Range on HEAD", {.if_range = kAt, .has_range = true}, "HEAD", kMod, O::proceed, true},
      {"IMS earlier, If-Range same",
       {.if_modified_since = kBefore, .if_range = kAt, .has_range = true},
       "GET",
       kMod,
       O::proceed,
       true},
  };
  for (const Case& c : cases) {
    // Puts the row's text into any failure message raised in this pass of the loop.
    SCOPED_TRACE(c.why);
    Decision d = evaluate_conditions(c.c, c.method, c.modtime);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_EQ(d.use_range, c.use_range);
  }
}

// True means the file has not changed since the date, which is how If-Modified-Since is read,
// despite the likeness of the name to If-Unmodified-Since. An equal date counts as unchanged.
TEST(UnmodifiedSince, DirectoryRule) {
  EXPECT_TRUE(unmodified_since(kAt, "GET", kMod));
  EXPECT_TRUE(unmodified_since(kAfter, "HEAD", kMod));
  EXPECT_FALSE(unmodified_since(kBefore, "GET", kMod));
  EXPECT_FALSE(unmodified_since(kAt, "POST", kMod));
  // What cannot be judged gives the same false as a real change: no date, an unreadable date or,
  // in the last check, an unknown file time.
  EXPECT_FALSE(unmodified_since("", "GET", kMod));
  EXPECT_FALSE(unmodified_since("garbage", "GET", kMod));
  EXPECT_FALSE(unmodified_since(kAt, "GET", 0));
}

// Listings part from files on "*": evaluate_conditions answers it with not_modified or
// precondition_failed, while here it proceeds for every method tried.
TEST(EvaluateListingConditions, ModifiedSinceAloneUnlessNoneMatchIsPresent) {
  using O = Outcome;
  struct Case {
    const char* why;
    // Only presence matters, and white space alone is not presence: " " with kAt gives
    // not_modified, "x" with kAt proceeds.
    const char* if_none_match;
    const char* if_modified_since;
    const char* method;
    Outcome outcome;
  } cases[] = {
      {"IMS alone", "", kAt, "GET", O::not_modified},
      {"IMS alone, older", "", kBefore, "GET", O::proceed},
      {"IMS alone, POST", "", kAt, "POST", O::proceed},
      {"IMS under INM tag", "\"x\"", kAt, "GET", O::proceed},
      {"IMS under INM list", "\"x\", W/\"y\"", kAfter, "HEAD", O::proceed},
      // A listing has no entity tag: "*" is not evaluated, and still rules out If-Modified-Since.
      {"INM * on GET", "*", "", "GET", O::proceed},
      {"INM * on HEAD, IMS older", "*", kBefore, "HEAD", O::proceed},
      {"INM * on POST", "*", "", "POST", O::proceed},
      {"INM * rules out IMS", "*", kAt, "GET", O::proceed},
      {"INM of white space is absent", " ", kAt, "GET", O::not_modified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The result is compared with an Outcome alone; no range decision goes with a listing.
    EXPECT_EQ(evaluate_listing_conditions(c.if_none_match, c.if_modified_since, c.method, kMod), c.outcome);
  }
}

using Lines = std::vector<std::pair<const char*, const char*>>;

// Conditional fields given on several lines: lists are read whole, a date field with more than one
// member is left out. Each case is evaluated as the service does, from the request's header.
TEST(RequestConditions, SeveralLinesOfOneField) {
  using O = Outcome;
  struct Case {
    const char* why;
    Lines lines;
    const char* method;
    Outcome outcome;
    bool use_range;
  } cases[] = {
      {"IMS once", {{"If-Modified-Since", kAt}}, "GET", O::not_modified, false},
      {"IMS twice, both equal", {{"If-Modified-Since", kAt}, {"If-Modified-Since", kAt}}, "GET", O::proceed, false},
      {"IMS twice, second empty", {{"If-Modified-Since", kAt}, {"If-Modified-Since", ""}}, "HEAD", O::proceed, false},
      {"IMS on one joined line",
       {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT, Sun, 06 Nov 1994 08:49:37 GMT"}},
       "GET",
       O::proceed,
       false},
      {"IUS once", {{"If-Unmodified-Since", kBefore}}, "GET", O::precondition_failed, false},
      {"IUS twice", {{"If-Unmodified-Since", kBefore}, {"If-Unmodified-Since", kBefore}}, "GET", O::proceed, false},
      {"IUS three times",
       {{"If-Unmodified-Since", kBefore}, {"If-Unmodified-Since", kBefore}, {"If-Unmodified-Since", kBefore}},
       "PUT",
       O::proceed,
       false},
      {"IUS twice, IMS once",
       {{"If-Unmodified-Since", kBefore}, {"If-Unmodified-Since", kAt}, {"If-Modified-Since", kAt}},
       "GET",
       O::not_modified,
       false},
      {"If-Match * then a tag: one list",
       {{"If-Match", "*"}, {"If-Match", "\"a\""}},
       "GET",
       O::precondition_failed,
       false},
      {"If-Match empty then *: one list", {{"If-Match", ""}, {"If-Match", "*"}}, "GET", O::precondition_failed, false},
      {"INM * then a tag: one list", {{"If-None-Match", "*"}, {"If-None-Match", "\"x\""}}, "GET", O::proceed, false},
      {"INM empty then a tag rules out IMS",
       {{"If-None-Match", ""}, {"If-None-Match", "\"x\""}, {"If-Modified-Since", kAt}},
       "GET",
       O::proceed,
       false},
      {"names in any case", {{"if-none-match", "*"}, {"IF-NONE-MATCH", "\"x\""}}, "GET", O::proceed, false},
      {"If-Range: one line", {{"Range", "bytes=0-0"}, {"If-Range", kAt}}, "GET", O::proceed, true},
      // Two lines are not one validator, whichever of them matches.
      {"If-Range twice, the matching first",
       {{"Range", "bytes=0-0"}, {"If-Range", kAt}, {"If-Range", kBefore}},
       "GET",
       O::proceed,
       false},
      {"If-Range twice, the matching second",
       {{"Range", "bytes=0-0"}, {"If-Range", kBefore}, {"If-Range", kAt}},
       "GET",
       O::proceed,
       false},
      {"If-Range twice, both matching",
       {{"Range", "bytes=0-0"}, {"If-Range", kAt}, {"If-Range", kAt}},
       "HEAD",
       O::proceed,
       false},
      {"If-Range empty, then matching",
       {{"Range", "bytes=0-0"}, {"If-Range", ""}, {"If-Range", kAt}},
       "GET",
       O::proceed,
       false},
      {"Range: present", {{"Range", "bytes=0-0"}, {"Range", "bytes=1-1"}}, "GET", O::proceed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    http::Header h;
    h.add("Host", "x");
    for (const auto& [name, value] : c.lines) h.add(name, value);
    RequestConditions rc(h);
    Decision d = evaluate_conditions(rc.conditions(), c.method, kMod);
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_EQ(d.use_range, c.use_range);
  }
}

// Lines of the two list fields alternate, so the joined values show that each field collects its
// own lines and keeps their order.
TEST(RequestConditions, ListLinesAreJoinedAsOneLine) {
  http::Header h;
  h.add("If-Match", "\"a\"");
  h.add("If-None-Match", "\"x\"");
  h.add("If-Match", "W/\"b\" ");
  h.add("If-None-Match", "\"y\"");
  h.add("If-Match", "*");
  h.add("Range", "bytes=0-1");
  h.add("Range", "bytes=5-");
  h.add("If-Range", kAt);
  RequestConditions rc(h);
  // Lines are joined with a comma and a space but not trimmed, so the space ending the second line
  // survives in front of its comma.
  EXPECT_EQ(rc.conditions().if_match, "\"a\", W/\"b\" , *");
  EXPECT_EQ(rc.conditions().if_none_match, "\"x\", \"y\"");
  // A field the request lacks reads as an empty string.
  EXPECT_EQ(rc.conditions().if_modified_since, "");
  EXPECT_EQ(rc.conditions().if_range, kAt);
  EXPECT_TRUE(rc.conditions().has_range);
  // Range lines are not joined: the first is returned and "bytes=5-" is left out.
  EXPECT_EQ(rc.range(), "bytes=0-1");
}

// Last-Modified is clamped to what an HTTP date can hold; conditions compare on the same value, so
// the date the client was given matches.
TEST(ModifiedTime, ConditionsCompareOnTheValueLastModifiedShows) {
  const std::time_t last = http::unix_time(9999, 12, 31, 23, 59, 59);
  const std::time_t first = http::unix_time(0, 1, 1, 0, 0, 0);
  struct Case {
    const char* why;
    std::time_t mtime;
    const char* shown;
  } cases[] = {
      {"an ordinary time", kMod, kAt},
      {"the last second of 9999", last, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {"one second later", last + 1, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {"centuries later", last + 3'000'000'000'000, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {"before year 0", first - 86400, "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::time_t shown = modified_time(c.mtime);
    char buf[http::kHttpDateSize];
    http::format_http_date(c.mtime, buf);
    EXPECT_EQ(std::string_view(buf, sizeof buf), c.shown);
    http::format_http_date(shown, buf);
    EXPECT_EQ(std::string_view(buf, sizeof buf), c.shown);
    EXPECT_EQ(evaluate_conditions({.if_modified_since = c.shown}, "GET", shown).outcome, Outcome::not_modified);
    EXPECT_EQ(evaluate_conditions({.if_unmodified_since = c.shown}, "GET", shown).outcome, Outcome::proceed);
    Decision d = evaluate_conditions({.if_range = c.shown, .has_range = true}, "GET", shown);
    EXPECT_TRUE(d.use_range);
  }
  EXPECT_EQ(modified_time(0), 0) << "the epoch stays unknown";
  EXPECT_FALSE(known_time(modified_time(0)));
  EXPECT_EQ(modified_time(-62135596800), -62135596800) << "and so does the zero time";
}

// A file's time from stat(2): unknown for the epoch and the zero time exactly, a known time (its
// whole second, clamped) for anything a fraction off them.
TEST(ModifiedTime, FromAFilesTimeOnlyExactlyTheEpochOrTheZeroTimeIsUnknown) {
  constexpr std::time_t kZeroTime = -62135596800;
  const std::time_t first = http::unix_time(0, 1, 1, 0, 0, 0);
  struct Case {
    const char* why;
    timespec mtime;
    bool known;
    std::time_t seconds;
  } cases[] = {
      {"the epoch", {0, 0}, false, 0},
      {"half a second after the epoch", {0, 500'000'000}, true, 0},
      {"a nanosecond after the epoch", {0, 1}, true, 0},
      {"half a second before the epoch", {-1, 500'000'000}, true, -1},
      {"the zero time", {kZeroTime, 0}, false, kZeroTime},
      {"half a second after the zero time", {kZeroTime, 500'000'000}, true, kZeroTime},
      {"an ordinary time", {kMod, 0}, true, kMod},
      {"before year 0, clamped", {first - 86400, 0}, true, first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ModTime m = modified_time(c.mtime);
    EXPECT_EQ(m.known, c.known);
    EXPECT_EQ(m.seconds, c.seconds);
  }
  // Half a second after the epoch compares as the epoch's second, which a date can name.
  ModTime half = modified_time(timespec{0, 500'000'000});
  const char* epoch = "Thu, 01 Jan 1970 00:00:00 GMT";
  EXPECT_EQ(evaluate_conditions({.if_modified_since = epoch}, "GET", half).outcome, Outcome::not_modified);
  EXPECT_EQ(evaluate_conditions({.if_unmodified_since = "Wed, 31 Dec 1969 23:59:59 GMT"}, "GET", half).outcome,
            Outcome::precondition_failed);
  EXPECT_TRUE(evaluate_conditions({.if_range = epoch, .has_range = true}, "GET", half).use_range);
  EXPECT_EQ(evaluate_listing_conditions("", epoch, "GET", half), Outcome::not_modified);
  ModTime exact = modified_time(timespec{0, 0});
  EXPECT_EQ(evaluate_conditions({.if_modified_since = epoch}, "GET", exact).outcome, Outcome::proceed);
  EXPECT_EQ(evaluate_listing_conditions("", epoch, "GET", exact), Outcome::proceed);
}

// Fields as a client sent them, in any case, are read as the canonical names are.
TEST(RequestConditions, NamesInAnyCase) {
  http::RequestFields f;
  f.add("if-match", "\"a\"");
  f.add("IF-MATCH", "\"b\"");
  f.add("if-none-match", "\"x\"");
  f.add("If-modified-since", kAt);
  f.add("rAnGe", "bytes=0-1");
  f.add("if-range", kAt);
  RequestConditions rc(f);
  EXPECT_EQ(rc.conditions().if_match, "\"a\", \"b\"");
  EXPECT_EQ(rc.conditions().if_none_match, "\"x\"");
  EXPECT_EQ(rc.conditions().if_modified_since, kAt);
  EXPECT_EQ(rc.conditions().if_range, kAt);
  EXPECT_TRUE(rc.conditions().has_range);
  EXPECT_EQ(rc.range(), "bytes=0-1");
}

}  // namespace
}  // namespace fileserver
