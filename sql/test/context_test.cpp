#include "sql/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/wait_until.h"

namespace {

using namespace std::chrono_literals;
using sql::Context;

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  EXPECT_EQ(bg.wait_slice_ms(), -1);
}

TEST(Context, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = sql::WithCancel(Context::Background());
  auto [child, cancel_child] = sql::WithTimeout(parent, 1h);
  auto [sibling, cancel_sibling] = sql::WithCancel(parent);

  cancel_sibling();
  EXPECT_EQ(sibling.err().message(), "context canceled");
  EXPECT_EQ(sibling.err().code(), sql::errc::canceled);
  EXPECT_FALSE(parent.err());
  EXPECT_FALSE(child.err());

  cancel_parent();
  cancel_parent();  // a second call changes nothing
  EXPECT_EQ(parent.err().message(), "context canceled");
  EXPECT_EQ(child.err().message(), "context canceled");
  cancel_child();
}

TEST(Context, DeadlineExpiresAndTheEarliestAncestorWins) {
  auto [near, cancel_near] = sql::WithTimeout(Context::Background(), 30ms);
  auto [far, cancel_far] = sql::WithTimeout(near, 1h);
  ASSERT_TRUE(far.deadline());
  EXPECT_EQ(*far.deadline(), *near.deadline());
  EXPECT_LE(far.wait_slice_ms(), 30);
  EXPECT_FALSE(far.err());

  // From the deadline on, both are done.
  const auto near_deadline = *near.deadline();
  ASSERT_TRUE(tests::wait_until([&] { return Context::Clock::now() >= near_deadline; }));
  EXPECT_EQ(near.err().message(), "context deadline exceeded");
  EXPECT_EQ(far.err().message(), "context deadline exceeded");
  EXPECT_EQ(far.err().code(), sql::errc::deadline_exceeded);
  EXPECT_EQ(far.wait_slice_ms(), 0);
  // Cancelling after the deadline does not change the reason.
  cancel_far();
  EXPECT_EQ(far.err().message(), "context deadline exceeded");
  cancel_near();
}

TEST(Context, TheFirstReasonSticks) {
  auto [ctx, cancel] = sql::WithTimeout(Context::Background(), 20ms);
  cancel();
  const auto deadline = *ctx.deadline();
  ASSERT_TRUE(tests::wait_until([&] { return Context::Clock::now() >= deadline; }));
  EXPECT_EQ(ctx.err().message(), "context canceled");
}

TEST(Context, CancelFromAnotherThread) {
  auto [ctx, cancel] = sql::WithCancel(Context::Background());
  EXPECT_EQ(ctx.wait_slice_ms(), 20);  // cancellable: waits must look again soon
  std::thread t([cancel = cancel] { cancel(); });
  t.join();
  EXPECT_TRUE(ctx.done());
}

}  // namespace
