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

Socket::Socket(SocketSet& set, Owner& owner, int fd, const base::Address& peer)
    : TimerNode(&Socket::deadline_passed), set_(set), loop_(set.loop()), owner_(owner), fd_(fd), peer_(peer) {}

Socket::~Socket() { end(); }

void Socket::end() {
  assert(in_callback_ == 0);
  if (fd_ < 0) return;
  // The busy coroutine's frames go first (when the set ends connections that are still busy),
  // while the loop and the socket they refer to are there; then the deadline and the token.
  busy_.reset();
  waiting_ = Waiting::none;
  waiter_ = {};
  closed_ = true;
  TimerNode::disarm();
  if (token_ != 0) loop_.unwatch(std::exchange(token_, 0));
  ::close(std::exchange(fd_, -1));
}

void Socket::stamp_receives() {
  if (stamping_) return;
  stamping_ = true;
  // Receive times come with the received bytes, in the same call. Without them (a socket that
  // refuses the option) received_at() stays unknown, which only means it is not relied on.
  int on = 1;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

void Socket::close() {
  assert(!busy_ && !closed_);
  closed_ = true;
  TimerNode::disarm();
  if (token_ != 0) loop_.unwatch(std::exchange(token_, 0));
  set_.closed(*this);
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
  assert(!busy_ && waiting_ == Waiting::none && !closed_);
  busy_ = owner_.serve(*this);
  busy_.start(&Socket::busy_ended, this);
}

// Called from the busy coroutine's final suspend: its frame must stay until settle().
void Socket::busy_ended(void* self) {
  Socket& s = *static_cast<Socket*>(self);
  assert(s.waiting_ == Waiting::none && !s.waiter_);
  s.busy_ended_ = true;
  s.set_.settle_later(s);
}

void Socket::settle() {
  assert(busy_ended_ && in_callback_ == 0);
  bool keep = busy_.result();  // the serving entry does not throw
  busy_.reset();
  busy_ended_ = false;
  if (!keep || killed_) {
    close();
    return;
  }
  owner_.rested(*this);
  // It ended because nothing was left to read: the next bytes come with an event, unless they came
  // while the ended coroutine waited to go.
  if (!closed_ && in_ready_) start_busy();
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

void Socket::deadline_passed(TimerNode& n) {
  Socket& s = static_cast<Socket&>(n);
  InCallback guard(s);
  s.kill();
}

void Socket::kill() {
  killed_ = true;
  if (waiting_ == Waiting::read || waiting_ == Waiting::write) resume_waiter();
}

bool Socket::bytes_waiting() const {
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// ---- the set ----

SocketSet::SocketSet(EventLoop& loop) : loop_(loop) { loop_.at_turn_end(&SocketSet::turn_ended, this); }

SocketSet::~SocketSet() {
  assert(EventLoop::current() != &loop_);
  settling_.clear();
  for (auto& s : open_) destroy(s);
  for (auto& s : closed_) destroy(s);
  loop_.at_turn_end(nullptr, nullptr);
}

Socket* SocketSet::add(std::unique_ptr<Socket> s, std::error_code& ec) {
  assert(&s->set_ == this && s->token_ == 0);
  s->token_ = loop_.watch(s->fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP, *s, ec);
  if (s->token_ == 0) {
    destroy(s);
    return nullptr;
  }
  s->index_ = open_.size();
  open_.push_back(std::move(s));
  return open_.back().get();
}

void SocketSet::closed(Socket& s) {
  std::size_t i = s.index_;
  assert(i < open_.size() && open_[i].get() == &s);
  closed_.push_back(std::move(open_[i]));
  if (i + 1 != open_.size()) {
    open_[i] = std::move(open_.back());
    open_[i]->index_ = i;
  }
  open_.pop_back();
}

void SocketSet::destroy(std::unique_ptr<Socket>& s) {
  s->end();
  s.reset();
}

void SocketSet::turn_ended(void* self) {
  SocketSet& set = *static_cast<SocketSet*>(self);
  // Settling may start another busy period, which may end at once and ask to be settled too.
  while (!set.settling_.empty()) {
    set.settling_now_.swap(set.settling_);
    for (Socket* s : set.settling_now_) s->settle();
    set.settling_now_.clear();
  }
  for (auto& s : set.closed_) destroy(s);
  set.closed_.clear();
}

}  // namespace loop
