#include "base/pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

struct scratch {
  std::string text;
};

TEST(Lease, ReusesReturnedObjectsOfTheThread) {
  scratch* first = nullptr;
  {
    base::Lease<scratch> a;
    a->text = "left as it was";
    first = &*a;
  }
  base::Lease<scratch> again;
  EXPECT_EQ(&*again, first);
  EXPECT_EQ(again->text, "left as it was");

  // A second lease at the same time gets an object of its own.
  base::Lease<scratch> other;
  EXPECT_NE(&*other, &*again);

  // Another thread has a free list of its own.
  scratch* elsewhere = nullptr;
  std::thread([&] {
    base::Lease<scratch> there;
    elsewhere = &*there;
  }).join();
  EXPECT_NE(elsewhere, &*again);
  EXPECT_NE(elsewhere, &*other);
}

}  // namespace
