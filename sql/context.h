#pragma once
// A context carries a deadline and cancellation into an operation. Contexts form a tree: a child
// made by WithCancel, WithDeadline or WithTimeout is done when its parent is, when its own deadline
// passes or when its cancel function runs. Contexts are cheap to copy and safe to share between
// threads; a cancel function may be called from any thread, any number of times.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "sql/error.h"

namespace sql {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never canceled, no deadline.
  static Context Background();

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> deadline() const;
  // Empty while the context is live; otherwise Error::Canceled() or Error::DeadlineExceeded().
  // Once done, a context keeps reporting the same error.
  Error err() const;
  bool done() const { return static_cast<bool>(err()); }

  // How long a wait may block before checking err() again, in milliseconds for poll(2); -1 for
  // no limit. Short when some ancestor can be canceled, since cancellation arrives without a wake-up.
  int wait_slice_ms() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static std::pair<Context, std::function<void()>> derive(const Context& parent,
                                                          std::optional<Clock::time_point> deadline);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);

  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

// A child of parent that is canceled by the returned function. Call it once the work is done to
// release the child.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child of parent that is done at deadline (or at parent's deadline, if earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
// A child of parent that is done after timeout.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

}  // namespace sql
