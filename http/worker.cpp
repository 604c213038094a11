#include "http/worker.h"

#include <unistd.h>
#include <algorithm>
#include <cassert>

#include "http/connection.h"

namespace http::detail {

void Link::rested() {
  phase_ = Phase::idle;
  idle_since_ = std::chrono::steady_clock::now();
  if (draining()) close();
}

void Link::drain(std::chrono::steady_clock::time_point now) {
  if (closed()) return;
  bool idle = phase_ == Phase::idle || phase_ == Phase::answered || phase_ == Phase::closing ||
              (phase_ == Phase::fresh && now - opened_ > kFreshIdleAfter);
  if (!idle) {
    if (phase_ == Phase::fresh) loop().arm(fresh_mark_, opened_ + kFreshIdleAfter + std::chrono::milliseconds(1));
    return;
  }
  if (!busy()) {
    close();
    return;
  }
  kill();
}

void Link::fresh_mark_passed(loop::TimerNode& n) {
  Link& l = static_cast<FreshMark&>(n).link;
  l.drain(std::chrono::steady_clock::now());
}

std::chrono::steady_clock::time_point Link::idle_since(std::chrono::steady_clock::time_point now) const {
  if (closed() || busy()) return std::chrono::steady_clock::time_point::max();
  switch (phase_) {
    case Phase::idle: return idle_since_;
    case Phase::closing: return opened_;
    case Phase::fresh: return now - opened_ > kFreshIdleAfter ? opened_ : std::chrono::steady_clock::time_point::max();
    case Phase::active:
    case Phase::answered:  // still reading what its client sends
      break;
  }
  return std::chrono::steady_clock::time_point::max();
}

Worker::Worker(ServerCore& core) : core_(core), states_(&core.heads) {}

Worker::~Worker() {
  assert(loop::EventLoop::current() != &loop_);
  std::lock_guard lock(incoming_mu_);
  for (Incoming& c : incoming_) {
    ::close(c.fd);
    c.place.reset();
  }
}

void Worker::hand_over(int fd, base::Gate::Holder place, const base::Address& peer) {
  bool first;
  {
    std::lock_guard lock(incoming_mu_);
    first = incoming_.empty();
    incoming_.push_back(Incoming{fd, std::move(place), peer});
  }
  // One wake-up takes every connection handed over until it runs.
  if (first) loop_.post([this] { take_incoming(); });
}

void Worker::take_incoming() {
  std::vector<Incoming> fds;
  {
    std::lock_guard lock(incoming_mu_);
    fds.swap(incoming_);
  }
  for (Incoming& c : fds) adopt(c.fd, std::move(c.place), c.peer);
}

void Worker::adopt(int fd, base::Gate::Holder place, const base::Address& peer) {
  loop::Socket::Owner& owner = *this;
  std::error_code ec;
  // Refused by the kernel, the record goes at once, its descriptor closed and its place let go.
  auto* l =
      static_cast<Link*>(sockets_.add(std::make_unique<Link>(sockets_, owner, core_, fd, std::move(place), peer), ec));
  if (l == nullptr) return;
  if (core_.observer != nullptr) core_.observer->connection_accepted();
  if (core_.shutting_down.load(std::memory_order_relaxed)) l->drain(std::chrono::steady_clock::now());
}

Task<bool> Worker::serve(loop::Socket& s) { return serve_busy(*this, static_cast<Link&>(s)); }

void Worker::drain(std::chrono::steady_clock::time_point now) {
  // From the end: closing one moves the last into its place, which has been seen already.
  for (std::size_t i = sockets_.size(); i-- > 0;) {
    if (i < sockets_.size()) link(i).drain(now);
  }
}

std::size_t Worker::shed(std::size_t most, std::chrono::steady_clock::time_point now) {
  std::size_t freed = core_.release_descriptors != nullptr ? core_.release_descriptors() : 0;
  std::vector<std::pair<std::chrono::steady_clock::time_point, Link*>> idle;
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    auto since = link(i).idle_since(now);
    if (since != std::chrono::steady_clock::time_point::max()) idle.emplace_back(since, &link(i));
  }
  // Kept-alive connections that have had answers go last: first those that are ending anyway or
  // have sent nothing since they opened, which hold a descriptor for nobody's good.
  auto kept_alive = [](const Link* l) { return l->phase() == Link::Phase::idle; };
  std::sort(idle.begin(), idle.end(), [&](const auto& a, const auto& b) {
    return std::pair(kept_alive(a.second), a.first) < std::pair(kept_alive(b.second), b.first);
  });
  // Closing moves records within the set but never destroys one before the turn ends, so the
  // pointers stay good. A connection whose next request has come, though not yet read, stays.
  std::size_t closed = 0;
  for (std::size_t i = 0; i < idle.size() && closed < most; ++i) {
    if (idle[i].second->bytes_waiting()) continue;
    idle[i].second->close();
    ++closed;
  }
  return freed + closed;
}

}  // namespace http::detail
