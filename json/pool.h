#pragma once
// Leases of reusable scratch objects (readers, buffers) from a per-thread free list, so that work
// which needs more room than a coroutine frame should hold allocates nothing in steady state: once
// a thread has had as many leases out at once as it ever will, taking one reuses a returned object.
//
// A lease owns its object alone from construction to destruction, so it may be held across a
// suspension point, and stays correct when the coroutine resumes on another thread: the object then
// joins that thread's free list. The object comes back as it was left; the caller resets what it
// needs. Not for use from destructors of thread-local objects.

#include <memory>
#include <utility>
#include <vector>

namespace json {

template <typename T>
class Lease {
 public:
  Lease() {
    auto& pool = free_list();
    if (pool.empty()) {
      object_ = std::make_unique<T>();
    } else {
      object_ = std::move(pool.back());
      pool.pop_back();
    }
  }
  ~Lease() { free_list().push_back(std::move(object_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  T& operator*() const { return *object_; }
  T* operator->() const { return object_.get(); }

 private:
  static std::vector<std::unique_ptr<T>>& free_list() {
    thread_local std::vector<std::unique_ptr<T>> pool;
    return pool;
  }
  std::unique_ptr<T> object_;
};

}  // namespace json
