#include "http/worker.h"

#include <unistd.h>
#include <algorithm>
#include <cassert>

#include "http/connection.h"

namespace http::detail {

Worker::Worker(ServerCore& core) : core_(core), states_(&core.heads) { loop_.at_turn_end(&Worker::turn_ended, this); }

Worker::~Worker() {
  assert(loop::EventLoop::current() != &loop_);
  settling_.clear();
  std::size_t open = sockets_.size() + closed_.size();
  sockets_.clear();
  closed_.clear();
  for (; open > 0; --open) core_.connection_closed();
  std::lock_guard lock(incoming_mu_);
  for (const auto& [fd, peer] : incoming_) {
    ::close(fd);
    core_.connection_closed();
  }
}

void Worker::hand_over(int fd, const base::Address& peer) {
  bool first;
  {
    std::lock_guard lock(incoming_mu_);
    first = incoming_.empty();
    incoming_.emplace_back(fd, peer);
  }
  // One wake-up takes every connection handed over until it runs.
  if (first) loop_.post([this] { take_incoming(); });
}

void Worker::take_incoming() {
  std::vector<std::pair<int, base::Address>> fds;
  {
    std::lock_guard lock(incoming_mu_);
    fds.swap(incoming_);
  }
  for (const auto& [fd, peer] : fds) adopt(fd, peer);
}

void Worker::adopt(int fd, const base::Address& peer) {
  loop::Socket::Owner& owner = *this;
  auto s = std::make_unique<loop::Socket>(loop_, owner, fd, peer);
  std::error_code ec;
  if (!s->watch(ec)) {
    s.reset();  // closes the socket
    core_.connection_closed();
    return;
  }
  if (core_.observer != nullptr) core_.observer->connection_accepted();
  s->set_index(sockets_.size());
  sockets_.push_back(std::move(s));
  if (draining()) sockets_.back()->drain(std::chrono::steady_clock::now());
}

Task<bool> Worker::serve(loop::Socket& s) { return serve_busy(*this, s); }

void Worker::close(loop::Socket& s) {
  std::size_t i = s.index();
  assert(i < sockets_.size() && sockets_[i].get() == &s);
  assert(!s.busy());
  s.retire();
  closed_.push_back(std::move(sockets_[i]));
  if (i + 1 != sockets_.size()) {
    sockets_[i] = std::move(sockets_.back());
    sockets_[i]->set_index(i);
  }
  sockets_.pop_back();
}

void Worker::turn_ended(void* self) {
  Worker& w = *static_cast<Worker*>(self);
  // Settling may start another busy period, which may end at once and ask to be settled too.
  while (!w.settling_.empty()) {
    w.settling_now_.swap(w.settling_);
    for (loop::Socket* s : w.settling_now_) s->settle();
    w.settling_now_.clear();
  }
  if (w.closed_.empty()) return;
  std::size_t n = w.closed_.size();
  w.closed_.clear();
  for (; n > 0; --n) w.core_.connection_closed();
}

void Worker::drain(std::chrono::steady_clock::time_point now) {
  // From the end: closing one moves the last into its place, which has been seen already.
  for (std::size_t i = sockets_.size(); i-- > 0;) {
    if (i < sockets_.size()) sockets_[i]->drain(now);
  }
}

}  // namespace http::detail

namespace http::detail {

std::size_t Worker::shed(std::size_t most, std::chrono::steady_clock::time_point now) {
  std::size_t freed = core_.release_descriptors != nullptr ? core_.release_descriptors() : 0;
  std::vector<std::pair<std::chrono::steady_clock::time_point, loop::Socket*>> idle;
  for (const auto& s : sockets_) {
    auto since = s->idle_since(now);
    if (since != std::chrono::steady_clock::time_point::max()) idle.emplace_back(since, s.get());
  }
  // Kept-alive connections that have had answers go last: first those that are ending anyway or
  // have sent nothing since they opened, which hold a descriptor for nobody's good.
  auto kept_alive = [](const loop::Socket* s) { return s->phase() == loop::Socket::Phase::idle; };
  std::sort(idle.begin(), idle.end(), [&](const auto& a, const auto& b) {
    return std::pair(kept_alive(a.second), a.first) < std::pair(kept_alive(b.second), b.first);
  });
  // Closing moves records within sockets_ but never destroys one before the turn ends, so the
  // pointers stay good. A connection whose next request has come, though not yet read, stays.
  std::size_t closed = 0;
  for (std::size_t i = 0; i < idle.size() && closed < most; ++i) {
    if (idle[i].second->bytes_waiting()) continue;
    close(*idle[i].second);
    ++closed;
  }
  return freed + closed;
}

}  // namespace http::detail
