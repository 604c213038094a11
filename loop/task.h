#pragma once
// The coroutine type of the request path: a lazily started Task<T> that gives one T to the
// coroutine awaiting it and resumes it directly when it ends (no executor, no queue).

#include <cassert>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace loop {

template <typename T = void>
class Task;

namespace detail {

// Frame memory: sizes up to 4 KiB, in steps of 64 bytes, come from a free list per thread and size
// class, so a busy thread stops allocating once its first requests have run (about 4% of the
// user-space instructions of a health check, against the C library's allocator); a frame freed on
// another thread joins that thread's lists. The lists follow base::kPoolsKeep: in AddressSanitizer
// builds every frame is allocated and freed, so resuming or destroying the handle of a destroyed
// task is reported, even when a task of the same size was made right after.
void* allocate_frame(std::size_t size);
void free_frame(void* p, std::size_t size) noexcept;

struct PromiseBase {
  std::coroutine_handle<> continuation;  // the awaiting coroutine; none for the outermost task
  std::exception_ptr error;
  // For the outermost task: told when it ends, from its final suspend. It must not destroy the
  // task there: its owner does that later, once the call has returned (in check builds, a task
  // destroyed during the call fails an assertion).
  void (*on_done)(void*) = nullptr;
  void* done_arg = nullptr;

  static void* operator new(std::size_t size) { return allocate_frame(size); }
  static void operator delete(void* p, std::size_t size) noexcept { free_frame(p, size); }

  // Set while the awaiting coroutine runs this task inline, from its await_suspend: a task that
  // ends then hands control straight back there, so a loop of tasks that finish at once runs in
  // constant stack depth whatever the compiler makes of symmetric transfer. A plain flag, read
  // where the task ends: right only because the chain runs on one thread.
  bool inline_run = false;
  // Set while on_done runs: the frame must outlive the call.
  bool telling_done = false;

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> h) noexcept {
      PromiseBase& p = h.promise();
      if (p.inline_run) return std::noop_coroutine();
      if (p.continuation) return p.continuation;
      // The frame is suspended for good; it goes when its owner lets go of the task, after this.
      if (void (*done)(void*) = p.on_done) {
        p.telling_done = true;
        done(p.done_arg);
        p.telling_done = false;
      }
      return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    assert(value.has_value());
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
  void take() const {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

namespace detail {

// What a Task that finished without a frame holds (Task<T>::ready()): its value, or for
// Task<void> only that it ended.
template <typename T>
struct ReadyValue {
  std::optional<T> value;
  bool has() const noexcept { return value.has_value(); }
  T take() {
    assert(value.has_value());
    return std::move(*value);
  }
};
template <>
struct ReadyValue<void> {
  bool ended = false;
  bool has() const noexcept { return ended; }
  void take() const noexcept { assert(ended); }
};

}  // namespace detail

// Ownership: a Task owns its frame, and destroying a Task destroys the frame, wherever it is
// suspended, with everything the frame owns, nested Tasks included. So whoever owns the outermost
// Task (for a connection, the connection's record) ends the whole chain synchronously by letting it
// go: no frame of the chain can run afterwards.
//
// A step that finishes without waiting may return Task<T>::ready(value) from a plain function: a
// Task with no frame at all, done from the start, that an await takes the value from at once. So a
// handler chain that never waits costs its calls and no frame allocation.
//
// Threads: a chain of tasks (the outermost task and every task it awaits, directly or not) runs on
// one thread from start to end. Whoever resumes a suspended task of the chain does so on that
// thread; the handing-over between awaiting and awaited task keeps plain, unsynchronised state in
// the frames (inline_run), which another thread would race with. Different chains may run on
// different threads at once.
template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using handle_type = std::coroutine_handle<promise_type>;

  Task() noexcept = default;
  explicit Task(handle_type h) noexcept : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})), ready_(std::move(o.ready_)) { o.ready_ = {}; }
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
      ready_ = std::move(o.ready_);
      o.ready_ = {};
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  // A task already ended with v, without a frame.
  template <typename... V>
  static Task ready(V&&... v) {
    Task t;
    if constexpr (std::is_void_v<T>) {
      static_assert(sizeof...(V) == 0);
      t.ready_.ended = true;
    } else {
      t.ready_.value.emplace(std::forward<V>(v)...);
    }
    return t;
  }

  explicit operator bool() const noexcept { return static_cast<bool>(h_) || ready_.has(); }
  bool done() const noexcept { return ready_.has() || (h_ && h_.done()); }
  // Whether the task ended without a frame (ready()).
  bool is_ready() const noexcept { return ready_.has(); }
  // Destroys the frame, wherever it is suspended; never from inside the task's own end (on_done).
  void reset() noexcept {
    ready_ = {};
    if (!h_) return;
    assert(!h_.promise().telling_done);
    std::exchange(h_, {}).destroy();
  }

  // For the owner of an outermost task: the handle to resume it with (first to start it), and
  // its result once done() (rethrowing what escaped it). A ready task has no handle.
  std::coroutine_handle<> handle() const noexcept { return h_; }
  T result() {
    assert(done());
    if (ready_.has()) return ready_.take();
    return h_.promise().take();
  }
  // Starts an outermost task: it runs until it first suspends, and when_done(arg) is called from
  // its final suspend when it ends, perhaps before start returns. when_done must not destroy the
  // task: its owner lets go of it afterwards, once the callback has returned.
  void start(void (*when_done)(void*), void* arg) {
    assert(h_ && !h_.done() && !h_.promise().continuation);
    h_.promise().on_done = when_done;
    h_.promise().done_arg = arg;
    std::coroutine_handle<> h = h_;
    h.resume();
  }

  struct Awaiter {
    const Task& t;
    // A ready task's value is taken at once, the awaiting coroutine never suspended.
    bool await_ready() const noexcept { return t.ready_.has(); }
    // Runs the task at once; when it ends before it first waits, the awaiting coroutine goes on
    // without being suspended. Otherwise the task resumes it when it ends, from the loop.
    bool await_suspend(std::coroutine_handle<> awaiting) {
      promise_type& p = t.h_.promise();
      p.continuation = awaiting;
      p.inline_run = true;
      t.h_.resume();
      if (t.h_.done()) return false;
      p.inline_run = false;
      return true;
    }
    T await_resume() {
      if (t.ready_.has()) return t.ready_.take();
      return t.h_.promise().take();
    }
  };
  // Starts the task; the awaiting coroutine resumes when it ends. The task must not be empty, and
  // lives (as a temporary or a variable of the awaiting frame) until then.
  Awaiter operator co_await() const& noexcept {
    assert(ready_.has() || (h_ && !h_.done()));
    return Awaiter{*this};
  }
  Awaiter operator co_await() const&& noexcept {
    assert(ready_.has() || (h_ && !h_.done()));
    return Awaiter{*this};
  }

 private:
  handle_type h_;
  // Taken by the awaiter, which sees the task as const.
  mutable detail::ReadyValue<T> ready_;
};

namespace detail {

template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

}  // namespace detail

// Runs a task that never waits for an event loop (a handler over in-memory doubles, say) to its
// end on the calling thread, and gives its result. Throws std::logic_error when it suspended on
// something that only a loop would resume.
template <typename T>
T run_to_completion(Task<T> task) {
  if (!task.is_ready()) task.handle().resume();
  if (!task.done()) throw std::logic_error("task waits for an event loop");
  return task.result();
}

}  // namespace loop
