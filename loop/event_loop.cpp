#include "loop/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <cassert>
#include <cerrno>
#include <system_error>
#include <utility>

namespace loop {

namespace {

constexpr int kBatch = 256;
constexpr EventLoop::Token kWakeToken = 0;

thread_local EventLoop* running_loop = nullptr;

struct Running {
  explicit Running(EventLoop* l) : prev(std::exchange(running_loop, l)) {}
  ~Running() { running_loop = prev; }
  EventLoop* prev;
};

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(std::error_code(errno, std::system_category()), what);
}

std::uint32_t token_index(EventLoop::Token t) { return static_cast<std::uint32_t>(t & 0xffffffffu); }
std::uint32_t token_gen(EventLoop::Token t) { return static_cast<std::uint32_t>(t >> 32); }

}  // namespace

bool TimerNode::arm_at(clock::time_point t) {
  EventLoop* l = armed_on != nullptr ? armed_on : EventLoop::current();
  if (l == nullptr) return false;
  l->arm(*this, t);
  return true;
}

void TimerNode::disarm() {
  if (armed_on != nullptr) armed_on->disarm(*this);
}

EventLoop::EventLoop() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw_errno("epoll_create1");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    int err = errno;
    ::close(epoll_fd_);
    errno = err;
    throw_errno("eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    int err = errno;
    ::close(wake_fd_);
    ::close(epoll_fd_);
    errno = err;
    throw_errno("epoll_ctl");
  }
  entries_.emplace_back();  // the wake-up descriptor's index, never handed out
  entries_.reserve(64);
  heap_.reserve(64);
  soon_.reserve(64);
  soon_running_.reserve(64);
}

EventLoop::~EventLoop() {
  assert(running_loop != this);
  // What is still armed lets go of this loop; its owners find it disarmed.
  for (TimerNode* n : heap_) n->armed_on = nullptr;
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

EventLoop* EventLoop::current() { return running_loop; }

EventLoop::Token EventLoop::watch(int fd, std::uint32_t events, Watcher& w, std::error_code& ec) {
  std::uint32_t index;
  if (!free_.empty()) {
    index = free_.back();
    free_.pop_back();
  } else {
    index = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  Entry& e = entries_[index];
  assert(e.w == nullptr);
  Token t = (static_cast<Token>(e.gen) << 32) | index;
  epoll_event ev{};
  ev.events = events | EPOLLET;
  ev.data.u64 = t;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ec = std::error_code(errno, std::system_category());
    free_.push_back(index);
    return 0;
  }
  ec = {};
  e.w = &w;
  return t;
}

void EventLoop::unwatch(Token t) {
  std::uint32_t index = token_index(t);
  assert(index != 0 && index < entries_.size());
  Entry& e = entries_[index];
  assert(e.gen == token_gen(t) && e.w != nullptr);
  e.w = nullptr;
  // A new generation: events already taken for the old one find nothing. Generation 0 is never
  // used, so no live token is 0.
  if (++e.gen == 0) e.gen = 1;
  free_.push_back(index);
}

EventLoop::Watcher* EventLoop::resolve(Token t) const {
  std::uint32_t index = token_index(t);
  if (index == 0 || index >= entries_.size()) return nullptr;
  const Entry& e = entries_[index];
  return e.gen == token_gen(t) ? e.w : nullptr;
}

void EventLoop::call_soon(Token t) {
  assert(resolve(t) != nullptr);
  soon_.push_back(t);
}

// ---- deadlines: a binary min-heap of the nodes, each knowing its slot ----

void EventLoop::heap_swap(std::size_t a, std::size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->slot = a;
  heap_[b]->slot = b;
}

void EventLoop::heap_up(std::size_t i) {
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (!(heap_[i]->when < heap_[parent]->when)) break;
    heap_swap(i, parent);
    i = parent;
  }
}

void EventLoop::heap_down(std::size_t i) {
  for (;;) {
    std::size_t least = i, l = 2 * i + 1, r = l + 1;
    if (l < heap_.size() && heap_[l]->when < heap_[least]->when) least = l;
    if (r < heap_.size() && heap_[r]->when < heap_[least]->when) least = r;
    if (least == i) return;
    heap_swap(i, least);
    i = least;
  }
}

void EventLoop::arm(TimerNode& n, clock::time_point when) {
  assert(n.armed_on == nullptr || n.armed_on == this);
  if (n.armed_on == this) {
    n.when = when;
    heap_up(n.slot);
    heap_down(n.slot);
    return;
  }
  n.armed_on = this;
  n.when = when;
  n.slot = heap_.size();
  heap_.push_back(&n);
  heap_up(n.slot);
}

void EventLoop::disarm(TimerNode& n) {
  assert(n.armed_on == this && n.slot < heap_.size() && heap_[n.slot] == &n);
  std::size_t i = n.slot;
  n.armed_on = nullptr;
  if (i + 1 != heap_.size()) {
    heap_swap(i, heap_.size() - 1);
    heap_.pop_back();
    heap_up(i);
    heap_down(i);
  } else {
    heap_.pop_back();
  }
}

void EventLoop::fire_due(clock::time_point now) {
  // Each node leaves the heap before it runs; what it runs may arm, disarm or destroy any node,
  // itself included, so the heap is read afresh every time.
  while (!heap_.empty() && heap_.front()->when <= now) {
    TimerNode& n = *heap_.front();
    disarm(n);
    n.fire(n);
  }
}

// ---- work from other threads ----

void EventLoop::post(std::function<void()> fn) {
  bool wake;
  {
    std::lock_guard lock(post_mu_);
    posted_.push_back(std::move(fn));
    wake = !std::exchange(wake_pending_, true);
  }
  if (wake) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
  }
}

void EventLoop::stop() {
  stop_.store(true);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
}

void EventLoop::run_posts() {
  std::uint64_t count;
  [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(post_mu_);
    batch.swap(posted_);
    wake_pending_ = false;
  }
  for (auto& fn : batch) fn();
}

// ---- turns ----

int EventLoop::wait_ms(clock::duration max_wait) const {
  if (!soon_.empty()) return 0;
  clock::duration wait = max_wait;
  if (!heap_.empty()) wait = std::min(wait, heap_.front()->when - clock::now());
  if (wait <= clock::duration::zero()) return 0;
  // Rounded up, so that a deadline is never woken for before it is due.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return ms > 1000 * 1000 ? 1000 * 1000 : static_cast<int>(ms);
}

void EventLoop::turn(int timeout_ms) {
  epoll_event events[kBatch];
  int n = ::epoll_wait(epoll_fd_, events, kBatch, timeout_ms);
  if (n < 0) {
    if (errno != EINTR) throw_errno("epoll_wait");
    n = 0;
  }
  bool woken = false;
  for (int i = 0; i < n; ++i) {
    Token t = events[i].data.u64;
    if (t == kWakeToken) {
      woken = true;
      continue;
    }
    // Resolved one at a time: handling one event may let go of another's watcher.
    if (Watcher* w = resolve(t)) w->on_ready(events[i].events);
  }
  if (!heap_.empty()) fire_due(clock::now());
  if (woken) run_posts();
  // Only the turns asked for before this point run now; those asked for while they run wait for
  // the next turn, after its events.
  if (!soon_.empty()) {
    soon_running_.swap(soon_);
    for (Token t : soon_running_) {
      if (Watcher* w = resolve(t)) w->on_turn();
    }
    soon_running_.clear();
  }
  if (turn_end_ != nullptr) turn_end_(turn_end_arg_);
}

void EventLoop::run() {
  Running guard(this);
  while (!stop_.load(std::memory_order_relaxed)) turn(wait_ms(clock::duration::max() / 2));
}

void EventLoop::run_once(clock::duration max_wait) {
  Running guard(this);
  turn(wait_ms(max_wait));
}

}  // namespace loop
