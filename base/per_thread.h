#pragma once
// One object per thread for each PerThread: made on the thread's first use and owned by the
// PerThread, not by the thread, so what a thread left stays reachable after the thread has ended.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

template <class T>
class PerThread {
 public:
  PerThread() : id_(next_id.fetch_add(1, std::memory_order_relaxed)) {}
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // The calling thread's object: no lock and no write once it exists. The thread's first call
  // makes it with make(), which returns a std::unique_ptr<T>.
  template <class Make>
  T& local(Make&& make) {
    std::vector<T*>& mine = slots_of_this_thread;
    if (id_ < mine.size() && mine[id_] != nullptr) [[likely]]
      return *mine[id_];
    return attach(make());
  }

  // Calls f(T&) on every thread's object, with the list locked. Any thread, at any time.
  template <class F>
  void for_each(F&& f) const {
    std::lock_guard lock(mu_);
    for (const auto& p : all_) f(*p);
  }

 private:
  T& attach(std::unique_ptr<T> made) {
    T* p = made.get();
    {
      std::lock_guard lock(mu_);
      all_.push_back(std::move(made));
    }
    std::vector<T*>& mine = slots_of_this_thread;
    if (mine.size() <= id_) mine.resize(id_ + 1, nullptr);
    mine[id_] = p;
    return *p;
  }

  // The calling thread's object of each PerThread<T>, by the PerThread's id (ids are never reused,
  // so the entry of one that is gone is never looked at again).
  static inline thread_local std::vector<T*> slots_of_this_thread;
  static inline std::atomic<std::size_t> next_id{0};

  const std::size_t id_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> all_;  // guarded by mu_
};

}  // namespace base
