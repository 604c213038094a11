#pragma once
// Free lists and the one policy every free list of the tree follows (coroutine frames, request
// states, leases of scratch objects), with leases of scratch objects built on them.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>

#include "base/sanitizer.h"

namespace base {

// Whether free lists keep what is given back to them. AddressSanitizer builds keep nothing: every
// take allocates (or makes) afresh and every give frees (or destroys), so a use through a pointer
// kept past an object's end is reported by the sanitizer's own quarantine, whether it comes while
// the object would have waited on a list or after the list would have handed it out again and it
// was used. Nothing else differs: the lists run the same code in every build, and only a give's
// answer to whether it kept the block changes. Defining QUORPY_BYPASS_POOLS bypasses them in any
// build, to count what a general allocator costs against them.
#if defined(QUORPY_ASAN) || defined(QUORPY_BYPASS_POOLS)
inline constexpr bool kPoolsKeep = false;
#else
inline constexpr bool kPoolsKeep = true;
#endif

// A stack of free blocks of one size, each linked to the next through its first bytes, holding at
// most Limit of them; touched from one thread. It allocates and frees nothing itself: its owner
// allocates a block when take() finds none, frees one that give() refuses, and frees those left
// with drain(). A block is at least a pointer in size and aligned for one; what it held before is
// gone once it is given (the link overwrites its first bytes).
template <std::size_t Limit = SIZE_MAX>
class FreeList {
 public:
  FreeList() = default;
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;
  ~FreeList() { assert(head_ == nullptr); }  // its owner drains it first

  // A block given back earlier, or null.
  void* take() noexcept {
    Link* b = head_;
    if (b == nullptr) return nullptr;
    head_ = b->next;
    --count_;
    return b;
  }
  // Keeps the block for a later take. False, keeping nothing, when the list is full or lists keep
  // nothing in this build (kPoolsKeep): the caller frees the block then.
  [[nodiscard]] bool give(void* block) noexcept {
    if (!kPoolsKeep || count_ >= Limit) return false;
    head_ = ::new (block) Link{head_};
    ++count_;
    return true;
  }
  // Hands every kept block to free(block), leaving the list empty; for its owner's end.
  template <typename Free>
  void drain(Free&& free) noexcept {
    while (void* b = take()) free(b);
  }
  std::size_t size() const noexcept { return count_; }

 private:
  struct Link {
    Link* next;
  };
  Link* head_ = nullptr;
  std::size_t count_ = 0;
};

// Leases of reusable scratch objects (readers, buffers) from a per-thread free list, so that work
// which needs more room than a coroutine frame should hold allocates nothing in steady state: once
// a thread has had as many leases out at once as it ever will, taking one reuses returned storage.
//
// A lease owns its object alone from construction to destruction, so it may be held across a
// suspension point while other work of the same thread takes leases of its own. Each lease gets a
// freshly made object, made in place by default-initialisation as `T t;` makes one, in storage
// that earlier leases may have used; the object is destroyed when the lease ends (releasing what
// it owns, such as a string's heap buffer), and only its storage goes back, to the free list of the
// thread that ends the lease, which for a coroutine that stays on one thread (as the request
// path's do) is the list it came from. Not for use from destructors of thread-local objects.
template <typename T>
class Lease {
 public:
  Lease() {
    void* p = take();
    try {
      object_ = ::new (p) T;
    } catch (...) {
      give_back(p);
      throw;
    }
  }
  ~Lease() {
    if (object_ == nullptr) return;
    object_->~T();
    give_back(object_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  // Hands the object over as it is, where it is (references into it stay valid); the lease moved
  // from holds nothing and may only be destroyed.
  Lease(Lease&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Lease& operator=(Lease&&) = delete;

  T& operator*() const { return *object_; }
  T* operator->() const { return object_; }

 private:
  static constexpr std::size_t kSize = std::max(sizeof(T), sizeof(void*));
  static constexpr std::align_val_t kAlign{std::max(alignof(T), alignof(void*))};
  static void free(void* p) noexcept { ::operator delete(p, kAlign); }

  struct Kept {
    FreeList<> list;
    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() { list.drain(&Lease::free); }
  };
  static FreeList<>& free_list() {
    thread_local Kept kept;
    return kept.list;
  }

  static void* take() {
    if (void* p = free_list().take()) return p;
    return ::operator new(kSize, kAlign);
  }
  static void give_back(void* p) noexcept {
    if (!free_list().give(p)) free(p);
  }

  T* object_;
};

}  // namespace base
