// A socket's record on its loop, in the set that owns it: bytes start a busy period through the
// serving entry it is given, and an ended busy period, its frame and a record that closes all go
// only after the loop turn's callbacks have run, never from inside the record's own callback or the
// frame's final suspend.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/io_error.h"
#include "loop/event_loop.h"
#include "loop/socket.h"

namespace {

using loop::Socket;
using loop::Task;
using namespace std::chrono_literals;

// A record that counts its destruction.
class Counted final : public Socket {
 public:
  Counted(loop::SocketSet& set, Socket::Owner& owner, int fd, int& destroyed)
      : Socket(set, owner, fd), destroyed_(destroyed) {}
  ~Counted() override { ++destroyed_; }

 private:
  int& destroyed_;
};

// An owner whose serving entry reads what came and ends: kept open when told so, else closed. The
// set it serves owns the records.
class Owner final : public Socket::Owner {
 public:
  explicit Owner(loop::EventLoop& l) : set(l) {}

  Socket& adopt(int fd) {
    std::error_code ec;
    Socket* s = set.add(std::make_unique<Counted>(set, *this, fd, destroyed), ec);
    EXPECT_NE(s, nullptr) << ec.message();
    return *s;
  }

  Task<bool> serve(Socket& s) override {
    ++served;
    char buf[256];
    std::size_t got = s.receive(buf, sizeof buf, last_ec);
    received.append(buf, got);
    if (got > 0) stamp = s.received_at();
    // Ends without waiting: the frame's final suspend comes inside this very callback, and the
    // record must outlive it. The end of the stream ends the connection.
    const bool keep = keep_open && last_ec != base::io_error::eof;
    co_return keep;
  }
  void rested(Socket& s) override {
    ++rests;
    EXPECT_FALSE(s.busy());
    if (close_when_rested) s.close();
  }

  bool keep_open = true;
  bool close_when_rested = false;
  int served = 0;
  int rests = 0;
  int destroyed = 0;
  std::string received;
  std::error_code last_ec;
  timespec stamp{};     // the receive time of the last bytes a serving entry received
  loop::SocketSet set;  // last: its records go before the owner's counts
};

struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() { ::close(fds[1]); }
  int fds[2];
};

TEST(Socket, BusyPeriodsEndAfterTheTurn) {
  loop::EventLoop loop;
  Owner owner(loop);
  Pair p;
  owner.adopt(p.fds[0]).stamp_receives();
  ASSERT_EQ(::send(p.fds[1], "one", 3, 0), 3);
  loop.run_once(0s);
  EXPECT_EQ(owner.served, 1);
  EXPECT_EQ(owner.rests, 1);
  EXPECT_EQ(owner.received, "one");
  // Kept open: the next bytes start the next busy period on the same record.
  ASSERT_EQ(::send(p.fds[1], "two", 3, 0), 3);
  loop.run_once(0s);
  EXPECT_EQ(owner.served, 2);
  EXPECT_EQ(owner.rests, 2);
  EXPECT_EQ(owner.received, "onetwo");
  EXPECT_EQ(owner.destroyed, 0);

  // A busy period that ends the connection: the record goes once the turn is over, without a rest.
  owner.keep_open = false;
  ASSERT_EQ(::send(p.fds[1], "end", 3, 0), 3);
  loop.run_once(0s);
  EXPECT_EQ(owner.served, 3);
  EXPECT_EQ(owner.rests, 2);
  EXPECT_EQ(owner.destroyed, 1);
  EXPECT_EQ(owner.set.size(), 0u);
  EXPECT_EQ(loop.watched(), 0u);
}

// A record closed by its owner, at rest or from outside its callbacks, leaves the loop at once and
// is destroyed once the turn is over; the others stay.
TEST(Socket, ClosedRecordsGoAfterTheTurn) {
  loop::EventLoop loop;
  Owner owner(loop);
  Pair a, b, c;
  owner.adopt(a.fds[0]);
  Socket& kept = owner.adopt(b.fds[0]);
  Socket& idle = owner.adopt(c.fds[0]);
  owner.close_when_rested = true;
  ASSERT_EQ(::send(a.fds[1], "x", 1, 0), 1);
  loop.run_once(0s);
  EXPECT_EQ(owner.rests, 1);
  EXPECT_EQ(owner.destroyed, 1);
  ASSERT_EQ(owner.set.size(), 2u);

  // Closing moves the last record into the closed one's place; nothing is destroyed before the
  // turn ends, and bytes that come for a closed record start nothing.
  idle.close();
  EXPECT_TRUE(idle.closed());
  EXPECT_EQ(loop.watched(), 1u);
  ASSERT_EQ(owner.set.size(), 1u);
  EXPECT_EQ(&owner.set[0], &kept);
  ASSERT_EQ(::send(c.fds[1], "y", 1, 0), 1);
  EXPECT_EQ(owner.destroyed, 1);
  loop.run_once(0s);
  EXPECT_EQ(owner.destroyed, 2);
  EXPECT_EQ(owner.served, 1);
}

TEST(Socket, KillEndsAWaitingRead) {
  loop::EventLoop loop;
  struct Reader final : Socket::Owner {
    explicit Reader(loop::EventLoop& l) : set(l) {}
    Task<bool> serve(Socket& s) override {
      char buf[16];
      for (;;) {
        loop::IoResult r = co_await s.read_some(buf, sizeof buf);
        if (r.ec) {
          result = r.ec;
          break;
        }
        got += r.n;
      }
      co_return true;
    }
    void rested(Socket&) override { ++rests; }
    std::size_t got = 0;
    std::error_code result;
    int rests = 0;
    int destroyed = 0;
    loop::SocketSet set;
  } owner(loop);
  Pair p;
  std::error_code ec;
  Socket* s = owner.set.add(std::make_unique<Counted>(owner.set, owner, p.fds[0], owner.destroyed), ec);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(::send(p.fds[1], "xy", 2, 0), 2);
  loop.run_once(0s);
  EXPECT_EQ(owner.got, 2u);  // read what came, then waits for more
  EXPECT_TRUE(s->busy());
  s->kill();
  EXPECT_EQ(owner.result, base::io_error::operation_aborted);
  // The ended coroutine waits for the turn's end to be settled, which closes a killed connection
  // whatever its serving entry said.
  EXPECT_TRUE(s->busy());
  EXPECT_EQ(owner.destroyed, 0);
  loop.run_once(0s);
  EXPECT_EQ(owner.rests, 0);
  EXPECT_EQ(owner.destroyed, 1);
  EXPECT_EQ(loop.watched(), 0u);
}

// The kernel's receive time comes with the bytes of a TCP connection: a CLOCK_REALTIME reading
// between the send and the receive. The kernel turns stamping on a moment after the first socket
// asks (bytes that came before get none, and are left unknown), and keeps it on from then on.
TEST(Socket, ReceivesCarryTheKernelsReceiveTime) {
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  auto now = [&] {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return ns(t);
  };
  loop::EventLoop loop;
  Owner owner(loop);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 2), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  // A second connection that never asks for stamps.
  int plain_client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(plain_client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int plain = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ASSERT_GE(plain, 0);
  ::close(listener);
  owner.adopt(accepted).stamp_receives();

  int stamped = 0;
  std::string sent;
  for (int i = 0; i < 200 && stamped < 3; ++i) {
    std::int64_t before = now();
    ASSERT_EQ(::send(client, "abc", 3, 0), 3);
    sent += "abc";
    loop.run_once(1s);
    std::int64_t after = now();
    ASSERT_EQ(owner.received, sent);
    if (ns(owner.stamp) == 0) {
      EXPECT_EQ(stamped, 0) << "once on, stamping stays on";
      std::this_thread::sleep_for(5ms);
      continue;
    }
    ++stamped;
    EXPECT_GE(ns(owner.stamp), before);
    EXPECT_LE(ns(owner.stamp), after);
  }
  EXPECT_EQ(stamped, 3);
  std::int64_t last_tcp = ns(owner.stamp);
  ::close(client);

  // Stamping is on in the kernel now, yet a socket that did not ask gets no stamp.
  owner.adopt(plain);
  ASSERT_EQ(::send(plain_client, "xy", 2, 0), 2);
  loop.run_once(1s);
  ASSERT_EQ(owner.received, sent + "xy");
  EXPECT_EQ(ns(owner.stamp), 0);
  sent += "xy";
  ::close(plain_client);

  Pair p;
  owner.adopt(p.fds[0]).stamp_receives();
  // A socket that gives no stamp (a Unix one, on kernels that stamp only network packets) leaves
  // the time unknown rather than keeping an older one.
  ASSERT_EQ(::send(p.fds[1], "three", 5, 0), 5);
  loop.run_once(0s);
  EXPECT_EQ(owner.received, sent + "three");
  EXPECT_TRUE(ns(owner.stamp) == 0 || ns(owner.stamp) > last_tcp) << ns(owner.stamp) << " " << last_tcp;
  EXPECT_LE(ns(owner.stamp), now());
}

}  // namespace
