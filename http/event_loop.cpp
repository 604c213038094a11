#include "http/event_loop.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <exception>
#include <sys/epoll.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "http/connection.h"
#include "http/link.h"

namespace http::detail {

namespace {

constexpr int kBatch = 256;

}  // namespace

Worker::Worker(ServerCore& core) : core_(core) {
  base::UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
  if (!set) throw boost::system::system_error(error_code(errno, boost::system::system_category()), "epoll_create1");
  ctx_.emplace(1);
  // Made now, with the loop's own descriptors: made lazily on the first connection, they could
  // fail once descriptors have run out. Once assigned, the readiness set is Asio's to close.
  error_code ec;
  ready_set_.emplace(*ctx_);
  ready_set_->assign(set.get(), ec);
  if (ec) throw boost::system::system_error(ec, "epoll");
  epoll_fd_ = set.release();
  guard_.emplace(ctx_->get_executor());
  arm();
}

Worker::~Worker() {
  // Coroutines still suspended in a connection's wait end here, while the pool and the list they
  // return to live; then the loop goes, with whatever it still queued; then the connections.
  for (Link* c = conns_.front(); c != nullptr; c = c->next) c->drop_waits();
  guard_.reset();
  ready_set_.reset();
  ctx_.reset();
  while (!conns_.empty()) delete conns_.front();
}

void Worker::arm() {
  ready_set_->async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
    if (ec) return;
    dispatch_ready();
    arm();
  });
}

// Runs the connections that the readiness set reports, until it has none left to report.
void Worker::dispatch_ready() {
  epoll_event events[kBatch];
  for (;;) {
    int n = ::epoll_wait(epoll_fd_, events, kBatch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Each socket appears once per batch, and handling one connection never closes another, so
    // a Link destroyed while its event is handled has no later entry here.
    for (int i = 0; i < n; ++i) static_cast<Link*>(events[i].data.ptr)->on_event(events[i].events);
    if (n < kBatch) return;
  }
}

bool Worker::watch(Link& c) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &c;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.fd(), &ev) == 0;
}

void Worker::adopt(int fd) {
  Link* c = new Link(*this, fd);
  if (!watch(*c)) delete c;
}

void Worker::start_busy(Link& c) {
  c.busy = true;
  // The busy period runs as a thread of coroutines of its own, started here and run at once,
  // without what a general spawn adds (a dispatch to start, work guards over the type-erased
  // executor, a completion handler posted or dispatched at the end): that is a good part of the
  // CPU time of a short request.
  asio::detail::awaitable_thread<asio::any_io_executor>(serve_busy(c), asio::any_io_executor(ctx_->get_executor()),
                                                        asio::cancellation_slot(), asio::cancellation_state())
      .launch();
}

}  // namespace http::detail
