// The coroutine type of the request path: results and exceptions reach the awaiting coroutine,
// tasks that end at once run in constant stack depth, and letting go of the outermost task ends
// the whole chain wherever it waits; in AddressSanitizer builds, a stale handle of a destroyed task
// is reported even though its frame went back to a free list.

#include <gtest/gtest.h>

#include <coroutine>
#include <stdexcept>
#include <string>

#include "base/sanitizer.h"
#include "loop/task.h"

namespace {

using loop::Task;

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
  EXPECT_EQ(loop::run_to_completion(value(7)), 7);
  EXPECT_EQ(loop::run_to_completion(catches()), "caught no");
  EXPECT_THROW(loop::run_to_completion(fails()), std::runtime_error);
}

TEST(Task, TasksThatEndAtOnceRunInConstantStackDepth) {
  // A million awaited tasks that each end before they wait: with a frame of stack per await this
  // overflows any thread's stack, whatever the build.
  EXPECT_EQ(loop::run_to_completion(sum_of_many(1000000)), 1000000);
}

// A step that ends at once hands back a ready task, of no frame, or a coroutine when it waits.
Task<int> ready_or_not(bool ready, int v) {
  if (ready) return Task<int>::ready(v);
  return value(v);
}

Task<int> sum_of_mixed(int n) {
  int total = 0;
  for (int i = 0; i < n; ++i) total += co_await ready_or_not(i % 3 != 0, i);
  Task<void> done = Task<void>::ready();
  co_await done;
  co_return total;
}

TEST(Task, ReadyTasksGiveTheirValueAtOnceWhereverTheyGo) {
  Task<int> t = Task<int>::ready(5);
  EXPECT_TRUE(t.done());
  EXPECT_TRUE(t.is_ready());
  EXPECT_FALSE(t.handle());
  Task<int> moved = std::move(t);
  EXPECT_FALSE(t);  // NOLINT(bugprone-use-after-move): a task moved from is empty
  EXPECT_EQ(moved.result(), 5);
  EXPECT_EQ(loop::run_to_completion(Task<std::string>::ready("r")), "r");
  EXPECT_EQ(loop::run_to_completion(sum_of_mixed(1000)), 999 * 1000 / 2);
  Task<int> reassigned = value(1);
  reassigned = Task<int>::ready(2);
  EXPECT_EQ(loop::run_to_completion(std::move(reassigned)), 2);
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

Task<int> fails_after(Gate& g) {
  co_await g;
  throw std::runtime_error("late");
  co_return 0;
}

Task<std::string> catches_late(Gate& g) {
  try {
    co_await fails_after(g);
  } catch (const std::runtime_error& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return "nothing";
}

Task<std::string> passes_on(Gate& g) {
  int v = co_await fails_after(g);
  co_return std::to_string(v);
}

// A child that throws only once resumed from outside (by the loop, say) hands the exception to its
// awaiting parent, which may catch it or let it reach the owner of the chain.
TEST(Task, ExceptionOfAChildResumedFromOutsideReachesTheParent) {
  struct Case {
    const char* name;
    Task<std::string> (*make)(Gate&);
    const char* result;  // nullptr: the exception reaches the owner
  };
  const Case cases[] = {
      {"caught by the parent", catches_late, "caught late"},
      {"passed on by the parent", passes_on, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    Task<std::string> t = c.make(g);
    int ended = 0;
    t.start([](void* n) { ++*static_cast<int*>(n); }, &ended);
    ASSERT_FALSE(t.done());
    ASSERT_TRUE(g.waiting);
    g.waiting.resume();
    EXPECT_EQ(ended, 1);
    ASSERT_TRUE(t.done());
    if (c.result != nullptr) {
      EXPECT_EQ(t.result(), c.result);
    } else {
      EXPECT_THROW(t.result(), std::runtime_error);
    }
  }
}

// Frames go back to a per-thread free list, which AddressSanitizer builds bypass; these show that a
// resumption of a frame after its task was destroyed is caught, for a task that never ran and for
// the inner frame of a chain that waits (as a wait that was never cancelled would resume it).
TEST(TaskDeathTest, ResumingTheHandleOfADestroyedTaskIsReported) {
  if (!base::kAddressSanitizer) GTEST_SKIP() << "only an AddressSanitizer build sees every frame freed";
  {
    std::coroutine_handle<> stale;
    {
      Task<int> never_started = value(1);
      stale = never_started.handle();
    }
    EXPECT_DEATH(stale.resume(), "heap-use-after-free");
  }
  {
    // Another task of the same size made at once does not get the stale handle's frame back.
    std::coroutine_handle<> stale;
    {
      Task<int> gone = value(1);
      stale = gone.handle();
    }
    Task<int> next = value(2);
    EXPECT_NE(next.handle().address(), stale.address());
    EXPECT_DEATH(stale.resume(), "heap-use-after-free");
  }
  {
    Gate g;
    int live = 0;
    {
      Task<int> t = outer(g, live);
      t.start([](void*) {}, nullptr);
    }
    ASSERT_EQ(live, 0);
    EXPECT_DEATH(g.waiting.resume(), "heap-use-after-free");
  }
}

TEST(TaskDeathTest, DestroyingATaskFromItsOwnEndIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "an assertion, checked in the builds that keep them";
#else
  // The owner is told from the task's final suspend, and must let go of the task only afterwards.
  EXPECT_DEATH(
      {
        auto* t = new Task<int>(value(1));
        t->start([](void* self) { delete static_cast<Task<int>*>(self); }, t);
      },
      "telling_done");
#endif
}

TEST(Task, RunToCompletionRefusesATaskThatWaitsForALoop) {
  Gate g;
  int live = 0;
  EXPECT_THROW(loop::run_to_completion(outer(g, live)), std::logic_error);
  EXPECT_EQ(live, 0);
}

}  // namespace
