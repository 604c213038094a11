#include "base/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

TEST(Gate, HoldersCountUntilTheyGo) {
  base::Gate g;
  base::Gate::Holder a = g.enter();
  ASSERT_TRUE(a);
  base::Gate::Holder b = g.enter();
  EXPECT_EQ(g.held(), 2);
  // Moving a holder moves the entry, and an empty one holds nothing.
  base::Gate::Holder moved = std::move(a);
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved-from holder is empty
  EXPECT_EQ(g.held(), 2);
  moved = std::move(b);  // lets go of what it held
  EXPECT_EQ(g.held(), 1);
  moved.reset();
  EXPECT_EQ(g.held(), 0);
  a.reset();
  EXPECT_EQ(g.held(), 0);
}

TEST(Gate, EnterAfterCloseIsRefused) {
  base::Gate g;
  base::Gate::Holder in = g.enter();
  g.close();
  EXPECT_TRUE(g.closed());
  EXPECT_FALSE(g.enter());
  EXPECT_EQ(g.held(), 1);
  in.reset();
  EXPECT_FALSE(g.enter());
  EXPECT_EQ(g.held(), 0);
}

// The wait on a closed gate, with holders that another thread lets go of at some point.
TEST(Gate, WaitTellsWhetherEveryHolderWent) {
  struct Case {
    const char* name;
    int holders;
    clock_type::duration leave_after;  // when the other thread lets go of every holder
    clock_type::duration deadline;     // from the start of the wait
    bool all_went;
  };
  const Case cases[] = {
      {"none held", 0, 0s, 0s, true},
      {"gone before the deadline", 3, 20ms, 10s, true},
      {"gone after the deadline", 2, 300ms, 50ms, false},
      {"deadline already past", 1, 50ms, -1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Gate g;
    std::vector<base::Gate::Holder> held;
    held.reserve(static_cast<std::size_t>(c.holders));
    for (int i = 0; i < c.holders; ++i) held.push_back(g.enter());
    g.close();
    std::thread leaver([&held, after = c.leave_after] {
      std::this_thread::sleep_for(after);
      held.clear();
    });
    EXPECT_EQ(g.wait_until(clock_type::now() + c.deadline), c.all_went);
    leaver.join();
    // Once they have gone, the wait says so at once.
    EXPECT_TRUE(g.wait_until(clock_type::now()));
  }
}

// Holders entering and leaving on many threads while another closes the gate and waits: the wait
// ends exactly when the last admitted holder goes, and none is admitted after the close.
TEST(Gate, ManyThreadsEnterAndLeave) {
  base::Gate g;
  std::atomic<bool> closed_seen{false};
  std::atomic<int> admitted_after_close{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const bool was_closed = closed_seen.load();
        base::Gate::Holder h = g.enter();
        if (h && was_closed) admitted_after_close.fetch_add(1);
        if (!h) break;
      }
    });
  }
  std::this_thread::sleep_for(1ms);
  g.close();
  closed_seen = true;
  EXPECT_TRUE(g.wait_until(clock_type::now() + 10s));
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted_after_close.load(), 0);
  EXPECT_EQ(g.held(), 0);
}

}  // namespace
