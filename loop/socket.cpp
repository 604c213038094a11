#include "loop/socket.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/io_error.h"

namespace loop {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

Socket::Socket(EventLoop& loop, Owner& owner, int fd, const base::Address& peer)
    : TimerNode(&Socket::deadline_passed), loop_(loop), owner_(owner), fd_(fd), peer_(peer) {}

Socket::~Socket() {
  assert(in_callback_ == 0);
  // The busy coroutine's frames go first (when the owner ends connections that are still busy),
  // while the loop and the socket they refer to are there; then the deadline and the token.
  busy_.reset();
  waiting_ = Waiting::none;
  waiter_ = {};
  retire();
  ::close(fd_);
}

bool Socket::watch(std::error_code& ec) {
  assert(token_ == 0);
  token_ = loop_.watch(fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP, *this, ec);
  return token_ != 0;
}

void Socket::stamp_receives() {
  if (stamping_) return;
  stamping_ = true;
  // Receive times come with the received bytes, in the same call. Without them (a socket that
  // refuses the option) received_at() stays unknown, which only means it is not relied on.
  int on = 1;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

void Socket::retire() {
  retired_ = true;
  TimerNode::disarm();
  if (token_ != 0) loop_.unwatch(std::exchange(token_, 0));
}

void Socket::set_phase(Phase p) {
  phase_ = p;
  if ((p == Phase::idle || p == Phase::answered || p == Phase::closing) && owner_.draining()) kill();
}

void Socket::on_ready(std::uint32_t events) {
  InCallback guard(*this);
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) in_ready_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peer_done_ = true;
  bool writable = (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
  if (busy_) {
    // An ended busy period waits to be settled; the bytes are for the next one.
    if ((waiting_ == Waiting::read && in_ready_) || (waiting_ == Waiting::write && writable)) resume_waiter();
    return;
  }
  if (in_ready_ && !killed_) start_busy();
}

void Socket::on_turn() {
  InCallback guard(*this);
  if (waiting_ == Waiting::turn) resume_waiter();
}

void Socket::start_busy() {
  assert(!busy_ && waiting_ == Waiting::none && !retired_);
  busy_ = owner_.serve(*this);
  busy_.start(&Socket::busy_ended, this);
}

// Called from the busy coroutine's final suspend: its frame must stay until settle().
void Socket::busy_ended(void* self) {
  Socket& s = *static_cast<Socket*>(self);
  assert(s.waiting_ == Waiting::none && !s.waiter_);
  s.busy_ended_ = true;
  s.owner_.settle_later(s);
}

void Socket::settle() {
  assert(busy_ended_ && in_callback_ == 0);
  bool keep = busy_.result();  // the serving entry does not throw
  busy_.reset();
  busy_ended_ = false;
  if (!keep || killed_ || owner_.draining()) {
    owner_.close(*this);
    return;
  }
  // It ended because nothing was left to read: the next bytes come with an event, unless they came
  // while the ended coroutine waited to go.
  phase_ = Phase::idle;
  idle_since_ = std::chrono::steady_clock::now();
  if (in_ready_) start_busy();
}

void Socket::suspend(Waiting what, std::coroutine_handle<> h) {
  assert(busy_ && waiting_ == Waiting::none && !waiter_);
  waiting_ = what;
  waiter_ = h;
  if (what == Waiting::turn) loop_.call_soon(token_);
}

void Socket::resume_waiter() {
  assert(waiter_);
  waiting_ = Waiting::none;
  std::exchange(waiter_, {}).resume();
}

std::error_code Socket::Wait::await_resume() const noexcept {
  if (what_ != Waiting::turn && s_.killed_) return base::io_error::operation_aborted;
  return {};
}

// Receives and sends are the C library's calls in every build, so the sanitizers watch exactly
// the calls that ship.
std::size_t Socket::receive(char* p, std::size_t n, std::error_code& ec) {
  iovec iov{p, n};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  for (;;) {
    ssize_t r;
    msghdr msg{};
    if (stamping_) {
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      r = ::recvmsg(fd_, &msg, 0);
    } else {
      r = ::recv(fd_, p, n, 0);
    }
    if (r > 0) {
      received_at_ = {};
      if (stamping_) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
              c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            std::memcpy(&received_at_, CMSG_DATA(c), sizeof received_at_);
          }
        }
      }
      // A short read emptied the socket's queue: the next bytes come with an event of their own.
      // Once the peer has shut its side that event will not come, so reads go on to the end.
      if (static_cast<std::size_t>(r) < n && !peer_done_) in_ready_ = false;
      ec = {};
      return static_cast<std::size_t>(r);
    }
    if (r == 0) {
      ec = n == 0 ? std::error_code{} : std::error_code(base::io_error::eof);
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

std::size_t Socket::send(const iovec* iov, int count, int flags, std::error_code& ec) {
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
    ec = errno == EAGAIN || errno == EWOULDBLOCK ? std::error_code(base::io_error::would_block) : last_error();
    return 0;
  }
}

Task<IoResult> Socket::read_some(char* p, std::size_t n) {
  for (;;) {
    if (killed_) co_return IoResult{0, base::io_error::operation_aborted};
    if (in_ready_) {
      std::error_code ec;
      std::size_t got = receive(p, n, ec);
      if (ec != base::io_error::would_block) co_return IoResult{got, ec};
    }
    if (std::error_code ec = co_await Wait(*this, Waiting::read); ec) co_return IoResult{0, ec};
  }
}

void Socket::kill_at(std::chrono::steady_clock::time_point t) { loop_.arm(*this, t); }

// The deadline of a lingering close, or during a graceful stop the mark at which a fresh
// connection counts as idle.
void Socket::deadline_passed(TimerNode& n) {
  Socket& s = static_cast<Socket&>(n);
  InCallback guard(s);
  if (s.phase_ == Phase::closing) s.kill();
  else if (s.owner_.draining()) s.drain(std::chrono::steady_clock::now());
}

void Socket::kill() {
  killed_ = true;
  if (waiting_ == Waiting::read || waiting_ == Waiting::write) resume_waiter();
}

std::chrono::steady_clock::time_point Socket::idle_since(std::chrono::steady_clock::time_point now) const {
  if (retired_ || busy_) return std::chrono::steady_clock::time_point::max();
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

bool Socket::bytes_waiting() const {
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void Socket::drain(std::chrono::steady_clock::time_point now) {
  if (retired_) return;
  bool idle = phase_ == Phase::idle || phase_ == Phase::answered || phase_ == Phase::closing ||
              (phase_ == Phase::fresh && now - opened_ > kFreshIdleAfter);
  if (!idle) {
    if (phase_ == Phase::fresh) loop_.arm(*this, opened_ + kFreshIdleAfter + std::chrono::milliseconds(1));
    return;
  }
  if (!busy_) {
    owner_.close(*this);
    return;
  }
  kill();
}

}  // namespace loop
