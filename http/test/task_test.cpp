// The coroutine type of the request path: results and exceptions reach the awaiting coroutine,
// tasks that end at once run in constant stack depth, and letting go of the outermost task ends
// the whole chain wherever it waits.

#include <gtest/gtest.h>

#include <coroutine>
#include <stdexcept>
#include <string>

#include "http/task.h"

namespace {

using http::Task;

Task<int> value(int v) { co_return v; }

Task<int> sum_of_many(int n) {
  int total = 0;
  for (int i = 0; i < n; ++i) total += co_await value(1);
  co_return total;
}

Task<void> fails() {
  throw std::runtime_error("no");
  co_return;
}

Task<std::string> catches() {
  try {
    co_await fails();
  } catch (const std::runtime_error& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return "nothing";
}

TEST(Task, ResultsAndExceptionsReachTheAwaitingCoroutine) {
  EXPECT_EQ(http::run_to_completion(value(7)), 7);
  EXPECT_EQ(http::run_to_completion(catches()), "caught no");
  EXPECT_THROW(http::run_to_completion(fails()), std::runtime_error);
}

TEST(Task, TasksThatEndAtOnceRunInConstantStackDepth) {
  // A million awaited tasks that each end before they wait: with a frame of stack per await this
  // overflows any thread's stack, whatever the build.
  EXPECT_EQ(http::run_to_completion(sum_of_many(1000000)), 1000000);
}

// A wait that only the test resumes.
struct Gate {
  std::coroutine_handle<> waiting;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { waiting = h; }
  void await_resume() const noexcept {}
};

struct Tracked {
  explicit Tracked(int& n) : live(n) { ++live; }
  ~Tracked() { --live; }
  int& live;
};

Task<int> inner(Gate& g, int& live) {
  Tracked t(live);
  co_await g;
  co_return 2;
}

Task<int> outer(Gate& g, int& live) {
  Tracked t(live);
  int v = co_await inner(g, live);
  co_return v + 1;
}

TEST(Task, ResumedWaitFinishesTheChainAndTellsItsOwner) {
  Gate g;
  int live = 0;
  Task<int> t = outer(g, live);
  int ended = 0;
  t.start([](void* n) { ++*static_cast<int*>(n); }, &ended);
  EXPECT_EQ(live, 2);
  EXPECT_FALSE(t.done());
  g.waiting.resume();
  EXPECT_EQ(ended, 1);
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.result(), 3);
  EXPECT_EQ(live, 0);
}

TEST(Task, LettingGoOfTheOutermostTaskEndsEveryFrameOfTheChain) {
  Gate g;
  int live = 0;
  int ended = 0;
  {
    Task<int> t = outer(g, live);
    t.start([](void* n) { ++*static_cast<int*>(n); }, &ended);
    EXPECT_EQ(live, 2);
  }
  EXPECT_EQ(live, 0);
  EXPECT_EQ(ended, 0);  // destroyed, not ended
}

TEST(Task, RunToCompletionRefusesATaskThatWaitsForALoop) {
  Gate g;
  int live = 0;
  EXPECT_THROW(http::run_to_completion(outer(g, live)), std::logic_error);
  EXPECT_EQ(live, 0);
}

}  // namespace
