#include "json/pool.h"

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
    json::Lease<scratch> a;
    a->text = "left as it was";
    first = &*a;
  }
  json::Lease<scratch> again;
  EXPECT_EQ(&*again, first);
  EXPECT_EQ(again->text, "left as it was");

  // A second lease at the same time gets an object of its own.
  json::Lease<scratch> other;
  EXPECT_NE(&*other, &*again);

  // Another thread has a free list of its own.
  scratch* elsewhere = nullptr;
  std::thread([&] {
    json::Lease<scratch> there;
    elsewhere = &*there;
  }).join();
  EXPECT_NE(elsewhere, &*again);
  EXPECT_NE(elsewhere, &*other);
}

}  // namespace
