#include "http/link.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cassert>
#include <cerrno>
#include <utility>

#include "base/io_error.h"
#include "http/connection.h"
#include "http/worker.h"

namespace http::detail {

namespace {

constexpr auto kFreshIdleAfter = std::chrono::seconds(5);

error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

Link::Link(Worker& w, int fd) : TimerNode(&Link::deadline_passed), worker_(w), fd_(fd) {}

Link::~Link() {
  // The busy coroutine's frames go first, while the state, the loop and the socket they refer to
  // are all there; then the deadline and the token, so the loop holds nothing of this record.
  busy_.reset();
  waiting_ = Waiting::none;
  waiter_ = {};
  TimerNode::disarm();
  if (token_ != 0) worker_.loop().unwatch(token_);
  ::close(fd_);  // also leaves the readiness set
  worker_.core().connection_closed();
}

bool Link::watch(error_code& ec) {
  assert(token_ == 0);
  token_ = worker_.loop().watch(fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP, *this, ec);
  return token_ != 0;
}

void Link::on_ready(std::uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) in_ready_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peer_done_ = true;
  bool writable = (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
  if (busy_) {
    if ((waiting_ == Waiting::read && in_ready_) || (waiting_ == Waiting::write && writable)) resume_waiter();
    return;
  }
  if (in_ready_ && !killed_) start_busy();
}

void Link::on_turn() {
  if (waiting_ == Waiting::turn) resume_waiter();
}

void Link::start_busy() {
  assert(!busy_ && waiting_ == Waiting::none);
  busy_ = serve_busy(*this);
  busy_.start(&Link::busy_ended, this);  // may end the connection: nothing follows
}

// The busy period's coroutine has ended and is suspended for good; its frame goes now.
void Link::busy_ended(void* self) {
  Link& l = *static_cast<Link*>(self);
  bool keep = false;
  try {
    keep = l.busy_.result();
  } catch (...) {
  }
  l.busy_.reset();
  assert(l.waiting_ == Waiting::none && !l.waiter_);
  if (!keep || l.killed_ || l.worker_.core().shutting_down.load()) {
    l.worker_.close(l);
    return;
  }
  // It ended because nothing was left to read: the next bytes come with an event. Only a closing
  // connection has a deadline.
  assert(!l.in_ready_ && !l.TimerNode::armed());
  l.phase = Phase::idle;
}

void Link::suspend(Waiting what, std::coroutine_handle<> h) {
  assert(busy_ && waiting_ == Waiting::none && !waiter_);
  waiting_ = what;
  waiter_ = h;
  if (what == Waiting::turn) worker_.loop().call_soon(token_);
}

void Link::resume_waiter() {
  assert(waiter_);
  waiting_ = Waiting::none;
  std::exchange(waiter_, {}).resume();  // may end the connection: nothing follows
}

error_code Link::Wait::await_resume() const noexcept {
  if (what_ != Waiting::turn && l_.killed_) return base::io_error::operation_aborted;
  return {};
}

// Receives and sends are the C library's calls in every build, so the sanitizers watch exactly
// the calls that ship.
std::size_t Link::receive(char* p, std::size_t n, error_code& ec) {
  for (;;) {
    ssize_t r = ::recv(fd_, p, n, 0);
    if (r > 0) {
      // A short read emptied the socket's queue: the next bytes come with an event of their own.
      // Once the peer has shut its side that event will not come, so reads go on to the end.
      if (static_cast<std::size_t>(r) < n && !peer_done_) in_ready_ = false;
      ec = {};
      return static_cast<std::size_t>(r);
    }
    if (r == 0) {
      ec = n == 0 ? error_code{} : error_code(base::io_error::eof);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      in_ready_ = false;
      ec = base::io_error::would_block;
      return 0;
    }
    ec = last_error();
    return 0;
  }
}

std::size_t Link::send(const iovec* iov, int count, int flags, error_code& ec) {
  for (;;) {
    ssize_t r;
    if (count == 1) {
      // The usual answer is one buffer, which a plain send takes without a vector to import.
      r = ::send(fd_, iov[0].iov_base, iov[0].iov_len, flags | MSG_NOSIGNAL);
    } else {
      msghdr msg{};
      msg.msg_iov = const_cast<iovec*>(iov);
      msg.msg_iovlen = static_cast<std::size_t>(count);
      r = ::sendmsg(fd_, &msg, flags | MSG_NOSIGNAL);
    }
    if (r >= 0) {
      ec = {};
      return static_cast<std::size_t>(r);
    }
    if (errno == EINTR) continue;
    ec = errno == EAGAIN || errno == EWOULDBLOCK ? error_code(base::io_error::would_block) : last_error();
    return 0;
  }
}

Task<IoResult> Link::read_some(char* p, std::size_t n) {
  for (;;) {
    if (killed_) co_return IoResult{0, base::io_error::operation_aborted};
    if (in_ready_) {
      error_code ec;
      std::size_t got = receive(p, n, ec);
      if (ec != base::io_error::would_block) co_return IoResult{got, ec};
    }
    if (error_code ec = co_await Wait(*this, Waiting::read); ec) co_return IoResult{0, ec};
  }
}

void Link::kill_at(std::chrono::steady_clock::time_point t) { worker_.loop().arm(*this, t); }

void Link::deadline_passed(TimerNode& n) { static_cast<Link&>(n).kill(); }

void Link::kill() {
  killed_ = true;
  if (waiting_ == Waiting::read || waiting_ == Waiting::write) resume_waiter();
}

void Link::close_if_idle(std::chrono::steady_clock::time_point now) {
  bool idle =
      phase == Phase::idle || phase == Phase::closing || (phase == Phase::fresh && now - opened_ > kFreshIdleAfter);
  if (!idle) return;
  if (!busy_) {
    worker_.close(*this);
    return;
  }
  kill();
}

}  // namespace http::detail
