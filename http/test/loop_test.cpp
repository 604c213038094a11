// One event loop's connections are served in turn: connections that pipeline requests without end
// and never read their answers, or stream a body without end, do not keep another connection of
// the same loop waiting; and the memory that unfinished heads hold stays within the server's bound.

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http/test/test_client.h"
#include "http/worker.h"

namespace {

using namespace std::chrono_literals;
using http::Request;
using http::ResponseWriter;
using http::testing::Client;

constexpr int kFlooders = 4;
// Requests each flooder pipelines in one write: 45 KB, within the receive window a new connection
// starts with (64 KB), and far more than a connection should be served before the others get a turn.
constexpr int kBatch = 1500;

// /hold stalls the loop thread until the test lets it go, so that everything the test sends meanwhile
// is waiting on the loop at once. /f?i counts the requests served on flooder i; /probe answers with
// those counts as they are when the loop reaches it.
class FloodHandler final : public http::Handler {
 public:
  http::Task<void> serve(ResponseWriter& w, Request& r) override {
    std::string_view p = r.url.path;
    if (p == "/hold") {
      hold();
      co_await w.write("held");
    } else if (p == "/f") {
      std::string_view q = r.url.raw_query;
      int i = -1;
      std::from_chars(q.data(), q.data() + q.size(), i);
      if (i < 0 || i >= kFlooders) {
        w.write_header(400);
        co_return;
      }
      served[static_cast<std::size_t>(i)].fetch_add(1, std::memory_order_relaxed);
      co_await w.write("OK");
    } else if (p == "/probe") {
      std::string counts;
      for (const auto& n : served) counts += std::to_string(n.load(std::memory_order_relaxed)) + " ";
      co_await w.write(counts);
    } else {
      co_await w.write("hi");
    }
  }

  // The loop thread has entered /hold.
  bool wait_held() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::array<std::atomic<int>, kFlooders> served{};

 private:
  // Plain blocking: the whole loop stands still. The time limit only keeps a broken test from
  // hanging the loop for good.
  void hold() {
    std::unique_lock lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [this] { return released_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

// A server of one loop, serving with a Handler that holds its requests until release().
template <class Handler>
class OneLoopTest : public ::testing::Test {
 protected:
  virtual http::ServerOptions options() const { return http::ServerOptions{1}; }
  void SetUp() override {
    server_ = std::make_unique<http::Server>("127.0.0.1:0", handler_, options());
    ASSERT_FALSE(server_->listen());
    port_ = server_->port();
    serve_thread_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    handler_.release();
    // Connections still sending to a client that is gone are dropped with the server.
    server_->shutdown(std::chrono::steady_clock::now() + 2s);
    serve_thread_.join();
    server_.reset();
  }

  Handler handler_;
  std::unique_ptr<http::Server> server_;
  unsigned short port_ = 0;
  std::thread serve_thread_;
};

class LoopTest : public OneLoopTest<FloodHandler> {};

// Waits until the peer has acknowledged every byte sent on fd, that is until the bytes sit in the
// server's receive queue.
bool delivered(int fd) {
  auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    int unacked = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacked) != 0) return false;
    if (unacked == 0) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
}

bool round_trip(Client& c) {
  if (!c.send("GET /warm HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
  auto r = c.read_response();
  return r && r->body == "hi";
}

TEST_F(LoopTest, FloodersDoNotHoldBackAnotherConnection) {
  // Every connection is open and idle on the loop before it stalls, the prober first, so that any
  // event of its own opening comes before the hold.
  Client prober(port_);
  ASSERT_TRUE(round_trip(prober));
  std::vector<std::unique_ptr<Client>> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    auto c = std::make_unique<Client>(Client::Deferred{});
    // Room for the whole batch on the way in and for all its answers on the way back, so that
    // neither the test's write nor the server's sends have to wait.
    int big = 4 << 20;
    ::setsockopt(c->fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ASSERT_TRUE(c->connect(port_));
    ASSERT_TRUE(round_trip(*c));
    flooders.push_back(std::move(c));
  }
  Client holder(port_);
  ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(handler_.wait_held());

  // While the loop stands still: every flooder's batch, then, once they are all in the server's
  // receive queues, the probe. The loop learns of the probe last.
  for (int i = 0; i < kFlooders; ++i) {
    std::string batch;
    std::string one = "GET /f?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int k = 0; k < kBatch; ++k) batch += one;
    ASSERT_TRUE(flooders[static_cast<std::size_t>(i)]->send(batch));
  }
  for (int i = 0; i < kFlooders; ++i) {
    ASSERT_TRUE(delivered(flooders[static_cast<std::size_t>(i)]->fd())) << "flooder " << i;
  }
  ASSERT_TRUE(prober.send("GET /probe HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(delivered(prober.fd()));
  handler_.release();

  auto held = holder.read_response();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "held");

  // The probe's answer tells how many requests of each flooder were served before it. A loop that
  // serves a ready connection until it has nothing left to read serves every flooder's whole batch
  // first; one that lets a busy connection yield after a bounded share of work comes to the prober
  // after that share of each flooder, well below half a batch.
  auto probe = prober.read_response();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->code, 200);
  std::istringstream counts(probe->body);
  std::array<int, kFlooders> before{};
  for (int& n : before) counts >> n;
  ASSERT_TRUE(counts) << probe->body;
  for (int i = 0; i < kFlooders; ++i) {
    EXPECT_LT(before[static_cast<std::size_t>(i)], kBatch / 2)
        << "requests of flooder " << i << " served before the probe, of " << kBatch;
  }

  // And every flooder is served in full once it reads.
  for (int i = 0; i < kFlooders; ++i) {
    for (int k = 0; k < kBatch; ++k) {
      auto r = flooders[static_cast<std::size_t>(i)]->read_response();
      ASSERT_TRUE(r) << "flooder " << i << " answer " << k;
      ASSERT_EQ(r->body, "OK") << "flooder " << i << " answer " << k;
    }
    EXPECT_EQ(handler_.served[static_cast<std::size_t>(i)].load(), kBatch);
  }
}

// /sink reads its body until it ends, keeping count; /hold stalls the loop as above; anything else
// answers with the count of body bytes /sink had read when the loop came to it.
class SinkHandler final : public http::Handler {
 public:
  http::Task<void> serve(ResponseWriter& w, Request& r) override {
    std::string_view p = r.url.path;
    if (p == "/hold") {
      std::unique_lock lock(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [this] { return released_; });
    } else if (p == "/sink") {
      char buf[16384];
      for (;;) {
        http::IoResult res = co_await r.body->read(buf);
        if (res.ec) break;
        sunk.fetch_add(res.n, std::memory_order_relaxed);
      }
    }
    co_await w.write(std::to_string(sunk.load(std::memory_order_relaxed)));
  }
  bool wait_held() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::atomic<std::size_t> sunk{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

// One loop, with the unfinished heads of all its connections bounded to kHeadMemory bytes.
class BudgetTest : public OneLoopTest<SinkHandler> {
 protected:
  static constexpr std::size_t kHeadMemory = 400 * 1024;
  http::ServerOptions options() const override {
    http::ServerOptions opts;
    opts.threads = 1;
    opts.head_memory = kHeadMemory;
    return opts;
  }
};

// One worker's loop, run turn by turn on the test's thread, with connections over socket pairs
// whose buffers hold all that the test sends: what a connection finds to read is all there at
// once, as it is for a client that keeps its socket full.
class WorkerTest : public ::testing::Test {
 protected:
  ~WorkerTest() override {
    for (int fd : peers_) ::close(fd);
    for (int i = 0; i < 1000 && worker_.connection_count() > 0; ++i) worker_.loop().run_once(0s);
  }
  // The client's end of a new connection that the worker serves.
  int connect() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    int big = 8 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    worker_.adopt(fds[0], core_.connections.enter());
    peers_.push_back(fds[1]);
    return fds[1];
  }
  // Runs turns until fd has received an answer; its body.
  std::string answer(int fd) {
    std::string got;
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
      worker_.loop().run_once(0s);
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      std::size_t at = got.find("\r\n\r\n");
      if (at != std::string::npos && got.find("Content-Length: ") != std::string::npos) {
        std::size_t len = std::stoul(got.substr(got.find("Content-Length: ") + 16));
        if (got.size() >= at + 4 + len) return got.substr(at + 4, len);
      }
    }
    return "no answer";
  }

  SinkHandler handler_;
  http::detail::ServerCore core_{handler_};
  http::detail::Worker worker_{core_};
  std::vector<int> peers_;
};

TEST_F(WorkerTest, EndlessBodyDoesNotHoldBackAnotherConnection) {
  int prober = connect();
  int streamer = connect();
  const std::string head = "POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n";
  ASSERT_EQ(::send(streamer, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  for (int i = 0; i < 10; ++i) worker_.loop().run_once(0s);  // the handler now waits for body bytes
  // Several megabytes of body wait to be read, then the probe, which the loop learns of after them.
  const std::string piece(65536, 'b');
  std::size_t queued = 0;
  while (queued < (4u << 20)) {
    ssize_t n = ::send(streamer, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    queued += static_cast<std::size_t>(n);
  }
  ASSERT_GE(queued, 2u << 20) << "too little body queued to tell";
  const std::string probe = "GET /probe HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(prober, probe.data(), probe.size(), MSG_NOSIGNAL), static_cast<ssize_t>(probe.size()));

  // A loop that lets a reading connection go on until its socket is drained answers the probe
  // only after the whole queued body; one that bounds what a turn reads, after a share of it.
  std::string sunk = answer(prober);
  ASSERT_NE(sunk, "no answer");
  EXPECT_LT(std::stoull(sunk), queued / 4) << "body bytes read before the probe, of " << queued;
}

// A graceful stop on one worker: a kept-alive connection counts as idle at once, one that has
// sent nothing only past its five-second mark; each closes then, and its place in the gate goes
// once the loop turn is over and its descriptor is closed.
TEST_F(WorkerTest, GracefulStopClosesEachConnectionOnceItCountsAsIdle) {
  int kept = connect();
  const std::string get = "GET /probe HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(kept, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  ASSERT_NE(answer(kept), "no answer");
  int fresh = connect();
  EXPECT_EQ(core_.connections.held(), 2);

  core_.shutting_down = true;
  core_.connections.close();
  EXPECT_FALSE(core_.connections.enter());
  const auto now = std::chrono::steady_clock::now();
  worker_.drain(now);
  EXPECT_EQ(worker_.connection_count(), 1u);
  EXPECT_EQ(core_.connections.held(), 2) << "a closed record goes only after the turn";
  worker_.loop().run_once(0s);
  EXPECT_EQ(core_.connections.held(), 1);
  char c;
  EXPECT_EQ(::recv(kept, &c, 1, 0), 0);
  EXPECT_EQ(::recv(fresh, &c, 1, MSG_DONTWAIT), -1);  // still open

  worker_.drain(now + http::detail::Link::kFreshIdleAfter + 1s);
  worker_.loop().run_once(0s);
  EXPECT_EQ(worker_.connection_count(), 0u);
  EXPECT_EQ(::recv(fresh, &c, 1, 0), 0);
  EXPECT_TRUE(core_.connections.wait_until(std::chrono::steady_clock::now()));
}

// A head that grows to n bytes and does not end yet.
std::string unfinished_head(std::size_t n) {
  std::string start = "GET /x HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  return start + std::string(n - start.size(), 'p');
}

TEST_F(BudgetTest, UnfinishedHeadsStayWithinTheBound) {
  // Each of these needs a read buffer of 256 KiB; the bound has room for one of them.
  Client a(port_);
  ASSERT_TRUE(a.send(unfinished_head(200 * 1024)));
  ASSERT_TRUE(delivered(a.fd()));
  // One loop serves connections in the order their bytes came: once b is answered, a's head has
  // been read as far as it goes.
  Client b(port_);
  ASSERT_TRUE(b.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.read_response());

  Client c(port_);
  ASSERT_TRUE(c.send(unfinished_head(200 * 1024)));
  EXPECT_EQ(c.read_all(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  // Heads of the normal size are served all the while; a's head is served once it ends.
  ASSERT_TRUE(b.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.read_response());
  ASSERT_TRUE(a.send("\r\n\r\n"));
  auto r = a.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  // What a's head held has come back: another such head is served.
  Client d(port_);
  ASSERT_TRUE(d.send(unfinished_head(200 * 1024) + "\r\n\r\n"));
  r = d.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
}

}  // namespace
