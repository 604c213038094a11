#include "fileserver/conditional.h"

#include <gtest/gtest.h>

namespace fileserver {
namespace {

constexpr std::time_t kMod = 784111777;
constexpr const char* kAt = "Sun, 06 Nov 1994 08:49:37 GMT";       // == kMod
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";   // kMod - 1
constexpr const char* kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";    // kMod + 1
constexpr const char* kAtRfc850 = "Sunday, 06-Nov-94 08:49:37 GMT";
constexpr const char* kAtAsctime = "Sun Nov  6 08:49:37 1994";

TEST(EvaluateConditions, OrderAndOutcomes) {
  using O = Outcome;
  struct Case {
    const char* why;
    Conditions c;
    const char* method;
    std::time_t modtime;
    Outcome outcome;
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

      {"If-Match fails before INM", {.if_match = "\"a\"", .if_none_match = "*"}, "GET", kMod, O::precondition_failed, false},
      {"IUS fails before IMS", {.if_unmodified_since = kBefore, .if_modified_since = kAt}, "GET", kMod, O::precondition_failed, false},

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
      {"IMS earlier, If-Range same", {.if_modified_since = kBefore, .if_range = kAt, .has_range = true}, "GET", kMod, O::proceed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Decision d = evaluate_conditions(c.c, c.method, c.modtime);
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_EQ(d.use_range, c.use_range);
  }
}

TEST(UnmodifiedSince, DirectoryRule) {
  EXPECT_TRUE(unmodified_since(kAt, "GET", kMod));
  EXPECT_TRUE(unmodified_since(kAfter, "HEAD", kMod));
  EXPECT_FALSE(unmodified_since(kBefore, "GET", kMod));
  EXPECT_FALSE(unmodified_since(kAt, "POST", kMod));
  EXPECT_FALSE(unmodified_since("", "GET", kMod));
  EXPECT_FALSE(unmodified_since("garbage", "GET", kMod));
  EXPECT_FALSE(unmodified_since(kAt, "GET", 0));
}

TEST(EvaluateListingConditions, NoneMatchRulesOutModifiedSince) {
  using O = Outcome;
  struct Case {
    const char* why;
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
      {"INM * on GET", "*", "", "GET", O::not_modified},
      {"INM * on HEAD, IMS older", "*", kBefore, "HEAD", O::not_modified},
      {"INM * on POST", "*", "", "POST", O::precondition_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(evaluate_listing_conditions(c.if_none_match, c.if_modified_since, c.method, kMod), c.outcome);
  }
}

}  // namespace
}  // namespace fileserver
