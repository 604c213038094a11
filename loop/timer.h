#pragma once
// Deadlines on the event loop of the calling thread: Timer, a callback run once after a delay, and
// sleep_for, which suspends a coroutine for a while.

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <functional>

namespace loop {

class EventLoop;

// What a loop's timer heap holds. Owned by whoever embeds it, never by the loop.
struct TimerNode {
  using clock = std::chrono::steady_clock;

  explicit TimerNode(void (*f)(TimerNode&)) : fire(f) {}
  ~TimerNode() { disarm(); }
  TimerNode(const TimerNode&) = delete;
  TimerNode& operator=(const TimerNode&) = delete;

  // Arms it on this thread's loop (again, when armed); false when no loop runs on this thread.
  bool arm_at(clock::time_point t);
  void disarm();
  bool armed() const { return armed_on != nullptr; }

  void (*fire)(TimerNode&);  // run by the loop once the node is out of its heap
  EventLoop* armed_on = nullptr;
  clock::time_point when{};
  std::size_t slot = 0;  // its place in the loop's heap
};

// Timer and Sleep belong to one thread: they are armed, cancelled and destroyed there. Destroying
// one cancels it, synchronously, so nothing runs after its owner is gone; a loop that ends first
// lets go of what is still armed on it, which then never runs. A Timer is for work a loop does on
// its own, such as giving back what a per-thread cache no longer needs.
class Timer : private TimerNode {
 public:
  using clock = std::chrono::steady_clock;

  explicit Timer(std::function<void()> fn) : TimerNode(&Timer::run), fn_(std::move(fn)) {}

  // Arms the timer (again, when it was armed) on the event loop of the calling thread, to run the
  // callback once, `delay` from now. False when no event loop runs on this thread: the callback
  // then never runs.
  bool arm(clock::duration delay) { return arm_at(clock::now() + delay); }
  // Disarms it; the callback does not run. Does nothing when it is not armed.
  void cancel() { disarm(); }
  bool armed() const { return TimerNode::armed(); }

 private:
  static void run(TimerNode& n) { static_cast<Timer&>(n).fn_(); }
  std::function<void()> fn_;
};

// co_await sleep_for(d): resumes the coroutine d later, from this thread's event loop; at once
// when d is not positive or no loop runs here. Destroying the suspended coroutine cancels it.
class Sleep : private TimerNode {
 public:
  explicit Sleep(std::chrono::steady_clock::duration d) : TimerNode(&Sleep::wake), d_(d) {}
  bool await_ready() const noexcept { return d_.count() <= 0; }
  bool await_suspend(std::coroutine_handle<> h) {
    waiting_ = h;
    return arm_at(clock::now() + d_);
  }
  void await_resume() const noexcept {}

 private:
  static void wake(TimerNode& n) { static_cast<Sleep&>(n).waiting_.resume(); }
  std::chrono::steady_clock::duration d_;
  std::coroutine_handle<> waiting_;
};

inline Sleep sleep_for(std::chrono::steady_clock::duration d) { return Sleep(d); }

}  // namespace loop
