#include "base/pool.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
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
  if (base::kPoolsKeep) {
    EXPECT_EQ(&*again, first);
  }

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
  if (base::kPoolsKeep) {
    ASSERT_EQ(&*again, first);  // the same storage, so what is left there would show
  }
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
  if (base::kPoolsKeep) {
    EXPECT_EQ(&*again, at);
  }
  EXPECT_EQ(again->number, 7);
  base::Lease<Dirtied> other;
  EXPECT_NE(&*other, &*again);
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
  base::Lease<Refuses> a;  // takes the storage back off the list, where lists keep it
  base::Lease<Refuses> b;
  EXPECT_NE(&*a, &*b);
}

TEST(FreeList, KeepsUpToItsLimitAndHandsBackTheLastGiven) {
  std::array<void*, 3> blocks{};
  for (void*& p : blocks) p = std::malloc(64);
  base::FreeList<2> list;
  EXPECT_EQ(list.take(), nullptr);
  // Where lists keep nothing, every give is refused and its block is the caller's to free.
  const bool kept[] = {base::kPoolsKeep, base::kPoolsKeep, false};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    const bool k = list.give(blocks[i]);
    EXPECT_EQ(k, kept[i]);
    if (!k) std::free(blocks[i]);
  }
  EXPECT_EQ(list.size(), base::kPoolsKeep ? 2u : 0u);
  if (base::kPoolsKeep) {
    void* last = list.take();
    EXPECT_EQ(last, blocks[1]);
    EXPECT_TRUE(list.give(last));
  }
  int freed = 0;
  list.drain([&](void* p) {
    std::free(p);
    ++freed;
  });
  EXPECT_EQ(freed, base::kPoolsKeep ? 2 : 0);
  EXPECT_EQ(list.take(), nullptr);
}

// A pointer kept past its lease is reported when it is used while the lease's storage would wait
// on the free list, and when a later lease of the thread has been handed that storage and used it
// (AddressSanitizer builds keep nothing on the list, so the later lease gets other storage).
TEST(LeaseDeathTest, UseOfAnObjectPastItsLeaseIsReported) {
  if (!base::kAddressSanitizer) GTEST_SKIP() << "only an AddressSanitizer build sees every lease end";
  for (bool later_lease : {false, true}) {
    SCOPED_TRACE(later_lease);
    EXPECT_DEATH(
        {
          Scratch* dangling = nullptr;
          {
            base::Lease<Scratch> a;
            a->text.assign(100, 'g');
            dangling = &*a;
          }
          std::optional<base::Lease<Scratch>> next;
          if (later_lease) {
            next.emplace();
            (*next)->text.assign(100, 'n');
          }
          dangling->text.push_back('!');
        },
        "heap-use-after-free");
  }
}

}  // namespace
