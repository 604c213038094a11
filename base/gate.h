#pragma once
// A gate that work passes through: each entry is a holder, and closing the gate refuses new
// entries and lets a thread wait until the holders already in have gone.

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace base {

// Entries and leaves are one atomic step each, on any thread; only the leave of the last holder of
// a closed gate takes the lock, to wake its waiters. The gate must outlive every holder.
class Gate {
 public:
  // One entry, released when it is destroyed (or reset). Movable; an empty one holds nothing.
  class Holder {
   public:
    Holder() = default;
    Holder(Holder&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Holder& operator=(Holder&& o) noexcept {
      if (this != &o) {
        reset();
        gate_ = std::exchange(o.gate_, nullptr);
      }
      return *this;
    }
    ~Holder() { reset(); }

    explicit operator bool() const { return gate_ != nullptr; }
    void reset() {
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->leave();
    }

   private:
    friend class Gate;
    explicit Holder(Gate* g) : gate_(g) {}
    Gate* gate_ = nullptr;
  };

  Gate() = default;
  ~Gate() { assert(held() == 0); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // A holder, or an empty one once the gate is closed.
  Holder enter() {
    std::uint64_t s = state_.load(std::memory_order_relaxed);
    do {
      if (s & kClosed) return Holder();
    } while (!state_.compare_exchange_weak(s, s + kOne, std::memory_order_acquire, std::memory_order_relaxed));
    return Holder(this);
  }

  // From here on enter() refuses. Holders already in stay until they go.
  void close() { state_.fetch_or(kClosed, std::memory_order_acq_rel); }
  bool closed() const { return (state_.load(std::memory_order_relaxed) & kClosed) != 0; }
  // The holders in now.
  std::int64_t held() const { return static_cast<std::int64_t>(state_.load(std::memory_order_relaxed) >> 1); }

  // On a closed gate: waits until every holder has gone, or the deadline has passed. True when
  // they all went.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    assert(closed());
    std::unique_lock lock(mu_);
    return done_.wait_until(lock, deadline, [&] { return state_.load(std::memory_order_acquire) == kClosed; });
  }

 private:
  static constexpr std::uint64_t kClosed = 1;
  static constexpr std::uint64_t kOne = 2;

  void leave() {
    // The last holder of a closed gate wakes the waiters. The lock orders the wake after a waiter's
    // look at the state, so that none misses it.
    if (state_.fetch_sub(kOne, std::memory_order_acq_rel) == (kOne | kClosed)) {
      std::lock_guard lock(mu_);
      done_.notify_all();
    }
  }

  std::atomic<std::uint64_t> state_{0};  // the holders in, times two, and kClosed
  std::mutex mu_;
  std::condition_variable done_;
};

}  // namespace base
