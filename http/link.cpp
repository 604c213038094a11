#include "http/link.h"

#include <boost/asio/error.hpp>

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "http/event_loop.h"

namespace http::detail {

namespace {

constexpr auto kFreshIdleAfter = std::chrono::seconds(5);

error_code last_error() { return {errno, boost::system::system_category()}; }

// Receives and sends are made as plain system calls: the C library's wrappers also make them
// thread cancellation points, which costs two calls of its own each time and is of no use here
// (no thread of the server is ever cancelled). Under the sanitizers they stay library calls, which
// they watch: the address sanitizer checks the buffers, the thread sanitizer learns of the ordering
// a socket gives between the threads at its two ends.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QUORPY_LIBRARY_SOCKET_CALLS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define QUORPY_LIBRARY_SOCKET_CALLS 1
#endif
#endif

#ifdef QUORPY_LIBRARY_SOCKET_CALLS
ssize_t raw_recv(int fd, void* p, std::size_t n) { return ::recv(fd, p, n, 0); }
ssize_t raw_send(int fd, const void* p, std::size_t n, int flags) { return ::send(fd, p, n, flags); }
ssize_t raw_sendmsg(int fd, const msghdr* m, int flags) { return ::sendmsg(fd, m, flags); }
#else
ssize_t raw_recv(int fd, void* p, std::size_t n) { return ::syscall(SYS_recvfrom, fd, p, n, 0, nullptr, nullptr); }
ssize_t raw_send(int fd, const void* p, std::size_t n, int flags) {
  return ::syscall(SYS_sendto, fd, p, n, flags, nullptr, 0);
}
ssize_t raw_sendmsg(int fd, const msghdr* m, int flags) { return ::syscall(SYS_sendmsg, fd, m, flags); }
#endif

}  // namespace

Link::Link(Worker& w, int fd) : worker_(w), fd_(fd) { worker_.connections().add(this); }

Link::~Link() {
  worker_.connections().remove(this);
  ::close(fd_);  // also leaves the readiness set
  worker_.core().connection_closed();
}

void Link::on_event(std::uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) in_ready_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peer_done_ = true;
  bool writable = (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
  if (busy) {
    // A coroutine waits for at most one of the two at a time.
    if (in_ready_ && read_waiter_) {
      std::exchange(read_waiter_, nullptr)(error_code{});
    } else if (writable && write_waiter_) {
      std::exchange(write_waiter_, nullptr)(error_code{});
    }
    return;
  }
  if (in_ready_ && !killed_) worker_.start_busy(*this);
}

std::size_t Link::receive(char* p, std::size_t n, error_code& ec) {
  for (;;) {
    ssize_t r = raw_recv(fd_, p, n);
    if (r > 0) {
      // A short read emptied the socket's queue: the next bytes come with an event of their own.
      // Once the peer has shut its side that event will not come, so reads go on to the end.
      if (static_cast<std::size_t>(r) < n && !peer_done_) in_ready_ = false;
      ec = {};
      return static_cast<std::size_t>(r);
    }
    if (r == 0) {
      ec = n == 0 ? error_code{} : error_code(asio::error::eof);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      in_ready_ = false;
      ec = asio::error::would_block;
      return 0;
    }
    ec = last_error();
    return 0;
  }
}

std::size_t Link::send(const iovec* iov, int count, int flags, error_code& ec) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<std::size_t>(count);
  for (;;) {
    // The usual answer is one buffer, which a plain send takes without a vector to import.
    ssize_t r = count == 1 ? raw_send(fd_, iov[0].iov_base, iov[0].iov_len, flags | MSG_NOSIGNAL)
                           : raw_sendmsg(fd_, &msg, flags | MSG_NOSIGNAL);
    if (r >= 0) {
      ec = {};
      return static_cast<std::size_t>(r);
    }
    if (errno == EINTR) continue;
    ec = errno == EAGAIN || errno == EWOULDBLOCK ? error_code(asio::error::would_block) : last_error();
    return 0;
  }
}

asio::awaitable<IoResult> Link::read_some(char* p, std::size_t n) {
  for (;;) {
    if (killed_) co_return IoResult{0, asio::error::operation_aborted};
    if (in_ready_) {
      error_code ec;
      std::size_t got = receive(p, n, ec);
      if (ec != asio::error::would_block) co_return IoResult{got, ec};
    }
    auto [ec] = co_await async_ready(false, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return IoResult{0, ec};
  }
}

asio::awaitable<error_code> Link::wait_writable() {
  if (killed_) co_return error_code(asio::error::operation_aborted);
  auto [ec] = co_await async_ready(true, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

void Link::kill() {
  killed_ = true;
  // Resuming the coroutine may end the connection, so nothing of this Link is touched after.
  auto r = std::exchange(read_waiter_, nullptr);
  auto w = std::exchange(write_waiter_, nullptr);
  if (r) std::move(r)(error_code(asio::error::operation_aborted));
  else if (w) std::move(w)(error_code(asio::error::operation_aborted));
}

void Link::drop_waits() {
  read_waiter_ = nullptr;
  write_waiter_ = nullptr;
}

void Link::close_if_idle(std::chrono::steady_clock::time_point now) {
  bool idle = phase == Phase::idle || phase == Phase::closing ||
              (phase == Phase::fresh && now - opened_ > kFreshIdleAfter);
  if (!idle) return;
  if (!busy) {
    delete this;
    return;
  }
  kill();
}

}  // namespace http::detail
