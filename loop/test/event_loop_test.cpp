// The event loop: deadlines in time order and never after their owner is gone, readiness that
// never reaches a watcher let go of in the same batch, turns after the events, and work handed
// over from other threads.

#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loop/event_loop.h"
#include "loop/timer.h"

namespace {

using loop::EventLoop;
using namespace std::chrono_literals;

// Runs turns until done() or a generous bound of turns, each waiting at most 10 ms.
template <typename Done>
void run_until(EventLoop& loop, Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) loop.run_once(10ms);
}

TEST(EventLoop, DeadlinesRunInTimeOrderAndNeverAfterTheyAreCancelledOrGone) {
  EventLoop loop;
  std::string order;
  loop::Timer late([&] { order += "late "; });
  loop::Timer early([&] { order += "early "; });
  std::optional<loop::Timer> gone;
  gone.emplace([&] { order += "gone "; });
  loop::Timer cancelled([&] { order += "cancelled "; });
  // The first to run cancels another and re-arms one for later still.
  loop::Timer first([&] {
    order += "first ";
    cancelled.cancel();
    early.arm(30ms);
  });
  // Arming happens on the loop's thread, inside a turn.
  loop.post([&] {
    EXPECT_TRUE(late.arm(40ms));
    EXPECT_TRUE(early.arm(5ms));
    EXPECT_TRUE(gone->arm(10ms));
    EXPECT_TRUE(cancelled.arm(20ms));
    EXPECT_TRUE(first.arm(1ms));
    gone.reset();
  });
  run_until(loop, [&] { return order.find("late") != std::string::npos; });
  EXPECT_EQ(order, "first early late ");
  EXPECT_FALSE(late.armed());
}

TEST(EventLoop, TimersOutsideALoopAndTimersOutlivingTheirLoopDoNothing) {
  loop::Timer t([] { FAIL() << "ran"; });
  EXPECT_FALSE(t.arm(1ms));  // no loop runs on this thread
  {
    EventLoop loop;
    loop.post([&] { EXPECT_TRUE(t.arm(1h)); });
    loop.run_once(0ms);
    EXPECT_TRUE(t.armed());
  }
  EXPECT_FALSE(t.armed());  // the loop let go of it
  t.cancel();
}

struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~Pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  int fd[2];
};

struct Recorder final : EventLoop::Watcher {
  std::function<void(std::uint32_t)> ready;
  std::function<void()> turned;
  void on_ready(std::uint32_t events) override { ready(events); }
  void on_turn() override { turned(); }
};

TEST(EventLoop, AWatcherLetGoOfInTheSameBatchHearsNothingMore) {
  EventLoop loop;
  Pair a, b;
  auto wa = std::make_unique<Recorder>();
  auto wb = std::make_unique<Recorder>();
  EventLoop::Token ta = 0, tb = 0;
  int heard = 0;
  // Whichever hears first lets go of the other and destroys it, as a connection ending another
  // would; the other's event, already taken from the kernel, must find nothing.
  wa->ready = [&](std::uint32_t) {
    ++heard;
    if (wb) {
      loop.unwatch(tb);
      wb.reset();
    }
  };
  wb->ready = [&](std::uint32_t) {
    ++heard;
    if (wa) {
      loop.unwatch(ta);
      wa.reset();
    }
  };
  std::error_code ec;
  ta = loop.watch(a.fd[0], EPOLLIN, *wa, ec);
  ASSERT_FALSE(ec);
  tb = loop.watch(b.fd[0], EPOLLIN, *wb, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(::write(a.fd[1], "x", 1), 1);
  EXPECT_EQ(::write(b.fd[1], "x", 1), 1);
  loop.run_once(100ms);
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(loop.watched(), 1u);
}

TEST(EventLoop, TurnsComeAfterTheEventsAndOneAskedForDuringATurnWaitsForTheNext) {
  EventLoop loop;
  Pair p;
  Recorder w;
  std::string order;
  EventLoop::Token t = 0;
  int turns = 0;
  w.ready = [&](std::uint32_t) {
    order += "event ";
    loop.call_soon(t);
  };
  w.turned = [&] {
    order += "turn ";
    if (++turns == 1) loop.call_soon(t);
  };
  std::error_code ec;
  t = loop.watch(p.fd[0], EPOLLIN, w, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(::write(p.fd[1], "x", 1), 1);
  loop.run_once(100ms);
  EXPECT_EQ(order, "event turn ");
  loop.run_once(100ms);  // does not wait: a turn is pending
  EXPECT_EQ(order, "event turn turn ");
  loop.unwatch(t);
}

TEST(EventLoop, WorkFromOtherThreadsRunsOnTheLoopAndStopEndsIt) {
  EventLoop loop;
  std::thread::id ran_on;
  int count = 0;
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) {
      loop.post([&] {
        ++count;
        ran_on = std::this_thread::get_id();
        if (count == 100) loop.stop();
      });
    }
  });
  loop.run();
  other.join();
  EXPECT_EQ(count, 100);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
