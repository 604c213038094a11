#include "base/pool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "base/sanitizer.h"

namespace {

struct Scratch {
  std::string text;
};

TEST(Lease, ReusesReturnedStorageOfTheThread) {
  Scratch* first = nullptr;
  {
    base::Lease<Scratch> a;
    a->text = "left as it was";
    first = &*a;
  }
  base::Lease<Scratch> again;
  EXPECT_EQ(&*again, first);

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

// Counts the objects alive, and has a field of each kind that a left-over value would show in.
struct Dirtied {
  static inline int live = 0;
  Dirtied() { ++live; }
  ~Dirtied() { --live; }
  Dirtied(const Dirtied&) = delete;
  Dirtied& operator=(const Dirtied&) = delete;

  std::string text;
  int number = 7;
  bool flag = false;
};

TEST(Lease, HandsOutAFreshObjectAndEndsItWithTheLease) {
  Dirtied* first = nullptr;
  {
    base::Lease<Dirtied> a;
    EXPECT_EQ(Dirtied::live, 1);
    a->text.assign(1000, 'x');  // on the heap, which the lease's end must release
    a->number = 42;
    a->flag = true;
    first = &*a;
  }
  EXPECT_EQ(Dirtied::live, 0);

  base::Lease<Dirtied> again;
  ASSERT_EQ(&*again, first);  // the same storage, so what is left there would show
  EXPECT_EQ(Dirtied::live, 1);
  EXPECT_EQ(again->text, "");
  EXPECT_EQ(again->number, 7);
  EXPECT_FALSE(again->flag);
}

// A lease handed on keeps its object where it is, alive once, until the last holder ends.
TEST(Lease, AMovedLeaseKeepsItsObjectInPlaceAndEndsItOnce) {
  Dirtied* at = nullptr;
  {
    base::Lease<Dirtied> a;
    a->number = 3;
    at = &*a;
    base::Lease<Dirtied> b(std::move(a));
    EXPECT_EQ(&*b, at);
    EXPECT_EQ(b->number, 3);
    EXPECT_EQ(Dirtied::live, 1);
  }
  EXPECT_EQ(Dirtied::live, 0);
  base::Lease<Dirtied> again;  // the storage went back once, and is handed out fresh
  EXPECT_EQ(&*again, at);
  EXPECT_EQ(again->number, 7);
  base::Lease<Dirtied> other;
  EXPECT_NE(&*other, at);
}

// Throws from its constructor while told to.
struct Refuses {
  static inline bool refuse = true;
  Refuses() {
    if (refuse) throw std::runtime_error("no");
  }
};

TEST(Lease, AConstructorThatThrowsLeavesTheStorageForTheNextLease) {
  EXPECT_THROW(base::Lease<Refuses>(), std::runtime_error);
  Refuses::refuse = false;
  base::Lease<Refuses> a;  // gets the storage back off the list, unpoisoned
  base::Lease<Refuses> b;
  EXPECT_NE(&*a, &*b);
}

TEST(LeaseDeathTest, UseOfAnObjectPastItsLeaseIsReported) {
  if (!base::kAddressSanitizer) GTEST_SKIP() << "only an AddressSanitizer build sees the free list";
  Scratch* dangling = nullptr;
  {
    base::Lease<Scratch> a;
    a->text = "gone";
    dangling = &*a;
  }
  EXPECT_DEATH({ dangling->text.push_back('!'); }, "use-after-poison");
}

}  // namespace
