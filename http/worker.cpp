#include "http/worker.h"

#include <unistd.h>
#include <cassert>

#include "http/link.h"

namespace http::detail {

Worker::Worker(ServerCore& core) : core_(core), states_(&core.heads) {}

Worker::~Worker() {
  assert(EventLoop::current() != &loop_);
  while (!links_.empty()) close(*links_.back());
  std::lock_guard lock(incoming_mu_);
  for (int fd : incoming_) {
    ::close(fd);
    core_.connection_closed();
  }
}

void Worker::hand_over(int fd) {
  bool first;
  {
    std::lock_guard lock(incoming_mu_);
    first = incoming_.empty();
    incoming_.push_back(fd);
  }
  // One wake-up takes every connection handed over until it runs.
  if (first) loop_.post([this] { take_incoming(); });
}

void Worker::take_incoming() {
  std::vector<int> fds;
  {
    std::lock_guard lock(incoming_mu_);
    fds.swap(incoming_);
  }
  for (int fd : fds) adopt(fd);
}

void Worker::adopt(int fd) {
  auto l = std::make_unique<Link>(*this, fd);
  error_code ec;
  if (!l->watch(ec)) return;  // the record closes the socket as it goes
  l->index = links_.size();
  links_.push_back(std::move(l));
}

void Worker::close(Link& l) {
  std::size_t i = l.index;
  assert(i < links_.size() && links_[i].get() == &l);
  std::unique_ptr<Link> gone = std::move(links_[i]);
  if (i + 1 != links_.size()) {
    links_[i] = std::move(links_.back());
    links_[i]->index = i;
  }
  links_.pop_back();
  // gone is destroyed here, out of the list.
}

void Worker::close_idle(std::chrono::steady_clock::time_point now) {
  // From the end: closing one moves the last into its place, which has been seen already. A
  // connection that is killed ends at most itself.
  for (std::size_t i = links_.size(); i-- > 0;) {
    if (i < links_.size()) links_[i]->close_if_idle(now);
  }
}

}  // namespace http::detail
