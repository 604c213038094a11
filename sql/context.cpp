/*
 * Keeps each context as a shared state that points up to its parent, so a child keeps its
 * ancestors alive and a parent knows nothing of its children. Cancelling sets the flag of one
 * state only; descendants find out when err() walks up the chain. Nothing wakes a waiter, so a
 * blocking operation has to wait no longer than wait_slice_ms() and then ask err() again.
 */
#include "sql/context.h"

#include <atomic>

namespace sql {

namespace {
constexpr int live = 0;
constexpr int canceled = 1;
constexpr int expired = 2;
// The longest a wait blocks without looking for cancellation.
constexpr int cancel_poll_ms = 20;
}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // the earliest along the chain
  // live, or why the context is done; set once and never changed back.
  std::atomic<int> done{live};
};

Context Context::Background() {
  static const auto root = std::make_shared<State>();
  return Context(root);
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

Error Context::err() const {
  int code = state_->done.load(std::memory_order_acquire);
  if (code == live) {
    // Reads only the ancestors' flags: derive() has already folded their deadlines into this
    // state's own.
    for (const State* p = state_->parent.get(); p != nullptr && code == live; p = p->parent.get()) {
      code = p->done.load(std::memory_order_acquire);
    }
    if (code == live && state_->deadline && Clock::now() >= *state_->deadline) code = expired;
    if (code == live) return {};
    // Remember the first reason seen so that later calls agree with this one.
    int expected = live;
    // When another thread recorded a reason first, the exchange fails and loads that reason into
    // expected, so both report the same one.
    if (!state_->done.compare_exchange_strong(expected, code, std::memory_order_acq_rel)) code = expected;
  }
  return code == canceled ? Error::Canceled() : Error::DeadlineExceeded();
}

int Context::wait_slice_ms() const {
  int slice = state_->parent ? cancel_poll_ms : -1;
  if (state_->deadline) {
    // Rounded up, since 0.4 ms cut to 0 would make a caller spin until the deadline. A child with
    // 300 ms left gets 20, with 5 ms left 5.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*state_->deadline - Clock::now()).count();
    if (left < 0) left = 0;
    if (slice < 0 || left < slice) slice = static_cast<int>(left);
  }
  return slice;
}

std::pair<Context, CancelFunc> Context::derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state_;
  state->deadline = parent.state_->deadline;
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;
  CancelFunc cancel = [state] {
    // Cancelling after the deadline records expiry, so the answer doesn't depend on whether err()
    // ran first.
    int reason = state->deadline && Context::Clock::now() >= *state->deadline ? expired : canceled;
    int expected = live;
    state->done.compare_exchange_strong(expected, reason, std::memory_order_acq_rel);
  };
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return Context::derive(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return Context::derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace sql
