#include "base/per_thread.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Each thread gets its own object of each PerThread, made once; every object stays listed after
// its thread has ended.
TEST(PerThread, OneObjectPerThreadAndInstanceOutlivingItsThread) {
  base::PerThread<int> a, b;
  int made = 0;
  auto make = [&made] { return std::make_unique<int>(++made); };
  int& mine = a.local(make);
  EXPECT_EQ(&a.local(make), &mine);
  EXPECT_NE(&b.local(make), &mine);
  std::thread([&] {
    a.local(make) += 100;
    a.local(make) += 100;
  }).join();
  EXPECT_EQ(made, 3);
  std::vector<int> seen;
  a.for_each([&](int& v) { seen.push_back(v); });
  EXPECT_EQ(seen, (std::vector<int>{1, 203}));
}

}  // namespace
