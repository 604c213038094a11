#include "base/pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

struct Scratch {
  std::string text;
};

TEST(Lease, ReusesReturnedObjectsOfTheThread) {
  Scratch* first = nullptr;
  {
    base::Lease<Scratch> a;
    a->text = "left as it was";
    first = &*a;
  }
  base::Lease<Scratch> again;
  EXPECT_EQ(&*again, first);
  EXPECT_EQ(again->text, "left as it was");

  // A second lease at the same time gets an object of its own.
  base::Lease<Scratch> other;
  EXPECT_NE(&*other, &*again);

  // Another thread has a free list of its own.
  Scratch* elsewhere = nullptr;
  std::thread([&] {
    base::Lease<Scratch> there;
    elsewhere = &*there;
  }).join();
  EXPECT_NE(elsewhere, &*again);
  EXPECT_NE(elsewhere, &*other);
}

}  // namespace
