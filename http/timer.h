#pragma once
// A callback that the event loop of the thread that arms it runs once, after a delay: for work a
// loop does on its own, such as giving back what a per-thread cache no longer needs.
//
// A Timer belongs to one thread: it is armed, cancelled and destroyed there. Destroying it cancels
// it, synchronously, so the callback never runs after its owner is gone; a loop that ends first
// lets go of the timers still armed on it, which then never run.

#include <chrono>
#include <cstddef>
#include <functional>

namespace http {

namespace detail {
class EventLoop;
}

class Timer {
 public:
  using clock = std::chrono::steady_clock;

  explicit Timer(std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer (again, when it was armed) on the event loop of the calling thread, to run the
  // callback once, `delay` from now. False when no event loop runs on this thread: the callback
  // then never runs.
  bool arm(clock::duration delay);
  // Disarms it; the callback does not run. Does nothing when it is not armed.
  void cancel();
  bool armed() const { return loop_ != nullptr; }

 private:
  friend class detail::EventLoop;

  std::function<void()> fn_;
  detail::EventLoop* loop_ = nullptr;  // the loop it is armed on
  clock::time_point when_{};
  std::size_t slot_ = 0;  // its place in that loop's heap
};

}  // namespace http
