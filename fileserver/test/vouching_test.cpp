// The rule by which a drained change queue vouches for a request's receive stamp, case by case.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "fileserver/change_watch.h"

namespace fileserver {

// For the failure messages.
static void PrintTo(ChangeWatch::Vouching v, std::ostream* os) {
  constexpr const char* kNames[] = {"last_poll", "next_poll", "not_yet", "never"};
  *os << kNames[static_cast<int>(v)];
}

namespace {

using Reading = ChangeWatch::Reading;
using V = ChangeWatch::Vouching;

constexpr std::int64_t kUs = 1'000, kMs = 1'000'000, kS = 1'000'000'000;
constexpr std::int64_t kReal = 1'700'000'000 * kS;  // CLOCK_REALTIME at the poll
constexpr std::int64_t kMono = 1'000 * kS;          // CLOCK_MONOTONIC at the poll
constexpr std::int64_t kSpread = 1 * kUs;           // of every reading below unless it says 0

// A reading of CLOCK_REALTIME at real, between CLOCK_MONOTONIC mono and mono + spread.
Reading reading(std::int64_t real, std::int64_t mono, std::int64_t spread = kSpread) {
  return {real, mono, mono + spread};
}

timespec stamp(std::int64_t ns) { return {static_cast<time_t>(ns / kS), static_cast<long>(ns % kS)}; }

// The poll, then 1 ms later the reading of now, with CLOCK_REALTIME moved by `step` in between.
const Reading kPolled = reading(kReal, kMono);
Reading now_after(std::int64_t step, std::int64_t spread = kSpread) {
  return reading(kReal + 1 * kMs + step, kMono + 1 * kMs, spread);
}

TEST(Vouching, Table) {
  const Reading kNow = now_after(0);
  const Reading kExact = reading(kReal, kMono, 0);
  const Reading kExactNow = now_after(0, 0);
  struct Case {
    const char* name;
    std::optional<Reading> polled;  // none: no poll on record
    Reading now;
    timespec received;
    V want;
  } cases[] = {
      // Ordinary: before the poll, between the poll and now, with and without a poll on record.
      {"before the poll", kPolled, kNow, stamp(kReal - 1 * kMs), V::last_poll},
      {"between the poll and now", kPolled, kNow, stamp(kReal + kMs / 2), V::next_poll},
      {"no poll on record", std::nullopt, kNow, stamp(kReal - 1 * kMs), V::next_poll},
      {"later than now", kPolled, kNow, stamp(kReal + 2 * kMs), V::not_yet},
      // The margin is the spread of both readings.
      {"before the poll by more than the margin", kPolled, kNow, stamp(kReal - 2 * kSpread - 1), V::last_poll},
      {"before the poll by just the margin", kPolled, kNow, stamp(kReal - 2 * kSpread), V::next_poll},
      // Stamps equal to a reading: never vouched for by that reading, even with no spread.
      {"equal to the poll's reading", kPolled, kNow, stamp(kReal), V::next_poll},
      {"equal to the poll's exact reading", kExact, kExactNow, stamp(kReal), V::next_poll},
      {"a nanosecond before the exact reading", kExact, kExactNow, stamp(kReal - 1), V::last_poll},
      {"equal to now's reading", kPolled, kNow, stamp(kNow.real), V::not_yet},
      {"equal to now's exact reading", kExact, kExactNow, stamp(kExactNow.real), V::not_yet},
      // Missing: counts as now, which only the next poll vouches for.
      {"missing, with a poll on record", kPolled, kNow, {0, 0}, V::next_poll},
      {"missing, with none", std::nullopt, kNow, {0, 0}, V::next_poll},
      // Too far back to be relied on.
      {"at the horizon", kPolled, kNow, stamp(kNow.real - ChangeWatch::kStampHorizon), V::last_poll},
      {"past the horizon", kPolled, kNow, stamp(kNow.real - ChangeWatch::kStampHorizon - 1), V::never},
      // CLOCK_REALTIME slewed within the readings' spread is no step; by a nanosecond more it is.
      {"slewed within the spread", kPolled, now_after(kSpread), stamp(kReal - 1 * kMs), V::last_poll},
      {"moved past the spread", kPolled, now_after(kSpread + 1), stamp(kReal - 1 * kMs), V::next_poll},
      // Stepped back 5 s after the poll: a request received after the poll and the step carries a
      // stamp from before the poll's reading, which the poll must not vouch for.
      {"after a step back", kPolled, now_after(-5 * kS), stamp(kReal + kMs / 2 - 5 * kS), V::next_poll},
      // ... and one received before the poll now looks later than now: nothing vouches for it.
      {"before a step back", kPolled, now_after(-5 * kS), stamp(kReal - 1 * kMs), V::not_yet},
      // Stepped forward 5 s: the poll on record no longer counts, the next one does.
      {"before a step forward", kPolled, now_after(5 * kS), stamp(kReal - 1 * kMs), V::next_poll},
      {"after a step forward", kPolled, now_after(5 * kS), stamp(kReal + kMs / 2 + 5 * kS), V::next_poll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChangeWatch::vouching(c.polled ? &*c.polled : nullptr, c.now, c.received), c.want);
  }
}

}  // namespace
}  // namespace fileserver
