#pragma once
// Leases of reusable scratch objects (readers, buffers) from a per-thread free list, so that work
// which needs more room than a coroutine frame should hold allocates nothing in steady state: once
// a thread has had as many leases out at once as it ever will, taking one reuses returned storage.
//
// A lease owns its object alone from construction to destruction, so it may be held across a
// suspension point while other work of the same thread takes leases of its own. Each lease gets a
// freshly made object, made in place by default-initialisation as `T t;` makes one, in storage
// that earlier leases used; the object is destroyed when the lease ends (releasing what it owns,
// such as a string's heap buffer), and only its storage goes back, to the free list of the thread
// that ends the lease, which for a coroutine that stays on one thread (as the request path's do)
// is the list it came from. Storage on a free list is poisoned for AddressSanitizer, so a use of
// the object through a pointer kept past its lease is reported. Not for use from destructors of
// thread-local objects.

#include <algorithm>
#include <cstddef>
#include <new>

#include "base/sanitizer.h"

namespace base {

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
  // A slot is the object's bytes, then the link to the next free slot. On the free list the
  // object's bytes are poisoned and the link is not, so the leak checker can follow the list.
  struct Free {
    void* next;
  };
  static constexpr std::size_t kObjectSize = (sizeof(T) + alignof(Free) - 1) / alignof(Free) * alignof(Free);
  static constexpr std::size_t kSize = kObjectSize + sizeof(Free);
  static constexpr std::align_val_t kAlign{std::max(alignof(T), alignof(Free))};
  static Free* link_of(void* slot) { return reinterpret_cast<Free*>(static_cast<char*>(slot) + kObjectSize); }

  struct FreeList {
    void* head = nullptr;
    FreeList() = default;
    FreeList(const FreeList&) = delete;
    FreeList& operator=(const FreeList&) = delete;
    ~FreeList() {
      while (void* f = head) {
        unpoison_memory(f, kObjectSize);
        head = link_of(f)->next;
        ::operator delete(f, kAlign);
      }
    }
  };
  static FreeList& free_list() {
    thread_local FreeList list;
    return list;
  }

  static void* take() {
    FreeList& list = free_list();
    void* f = list.head;
    if (f == nullptr) return ::operator new(kSize, kAlign);
    unpoison_memory(f, kObjectSize);
    list.head = link_of(f)->next;
    return f;
  }
  static void give_back(void* p) noexcept {
    FreeList& list = free_list();
    ::new (link_of(p)) Free{list.head};
    list.head = p;
    poison_memory(p, kObjectSize);
  }

  T* object_;
};

}  // namespace base
