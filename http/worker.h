#pragma once
// One worker thread's share of the server: its event loop, the connections it serves and the
// request states they borrow while busy. Not part of the public interface.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/address.h"
#include "base/gate.h"
#include "http/handler.h"
#include "http/request_state.h"
#include "loop/event_loop.h"
#include "loop/socket.h"
#include "loop/timer.h"

namespace http::detail {

// What connections share with the server. The request path reads shutting_down; each connection
// holds its place in the gate for its whole life, from its accept to the end of its record.
struct ServerCore {
  explicit ServerCore(Handler& h, std::size_t head_memory = 0, Observer* o = nullptr)
      : handler(h), observer(o), heads(head_memory) {}
  Handler& handler;
  Observer* const observer;  // nullptr: nobody is told
  HeadMemory heads;
  // Set when a graceful stop begins: every answer from then on closes its connection, and what
  // comes to count as idle closes.
  std::atomic<bool> shutting_down{false};
  // The connections open: closed once the listener is, and waited out by a graceful stop.
  base::Gate connections;
  // Run on each worker's thread when accepting finds the process out of descriptors (see
  // ServerOptions::release_descriptors); may be null.
  std::size_t (*release_descriptors)() = nullptr;
};

class Worker;

// A client connection's record on its worker for its whole life: its socket on the loop, where
// it stands in HTTP terms, which a graceful stop and the making of room go by, and its place in
// the server's gate, let go of only once the socket's descriptor is closed.
class Link final : public loop::Socket {
 public:
  enum class Phase : std::uint8_t {
    fresh,     // no byte of a request has come yet
    idle,      // between requests, with nothing received
    active,    // a request is being read or answered
    answered,  // the answer is sent; what is left of its request's body is read and dropped
    closing,   // the last answer is sent; waiting for the peer to go
  };

  Link(loop::SocketSet& set, Owner& owner, const ServerCore& core, int fd, base::Gate::Holder place,
       const base::Address& peer)
      : loop::Socket(set, owner, fd, peer), core_(core), place_(std::move(place)) {}

  Phase phase() const { return phase_; }
  // Set by the serving coroutine. Entering a phase that counts as idle (see drain) during a graceful
  // stop kills the connection.
  void set_phase(Phase p) {
    phase_ = p;
    if ((p == Phase::idle || p == Phase::answered || p == Phase::closing) && draining()) kill();
  }
  // A busy period left it open: idle from now, and closed at once during a graceful stop.
  void rested();

  // For a graceful stop: closes the connection if it counts as idle (idle, answered, lingering, or
  // fresh for more than kFreshIdleAfter), killing it if busy. A fresh one is looked at again at
  // that mark.
  void drain(std::chrono::steady_clock::time_point now);
  static constexpr std::chrono::seconds kFreshIdleAfter{5};
  // Whether it counts as idle at now, as drain() counts it, and serves nothing: then since when
  // (the end of its last answer, or its opening when no request came); time_point::max()
  // otherwise. For closing the connections idle longest when descriptors run out.
  std::chrono::steady_clock::time_point idle_since(std::chrono::steady_clock::time_point now) const;

 private:
  bool draining() const { return core_.shutting_down.load(std::memory_order_relaxed); }
  static void fresh_mark_passed(loop::TimerNode& n);

  // During a graceful stop, the mark at which a fresh connection counts as idle.
  struct FreshMark : loop::TimerNode {
    explicit FreshMark(Link& l) : TimerNode(&Link::fresh_mark_passed), link(l) {}
    Link& link;
  };

  const ServerCore& core_;
  // Let go of with the record, after its socket has ended (the set ends a record before it
  // destroys it), so that a stop that waits for the gate finds the descriptor closed.
  base::Gate::Holder place_;
  Phase phase_ = Phase::fresh;
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point idle_since_ = opened_;  // of the last busy period's end
  FreshMark fresh_mark_{*this};
};

// Serves its loop's connections, whose records its socket set owns: a record closes on the loop's
// thread and is destroyed at the end of that loop turn, with everything it started (see
// loop/socket.h), or by ~Worker once the loop has stopped.
class Worker final : private loop::Socket::Owner {
 public:
  // Throws std::system_error when the loop's descriptors cannot be made.
  explicit Worker(ServerCore& core);
  // On a thread that runs no turn of this loop any more: ends every connection.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  ServerCore& core() { return core_; }
  loop::EventLoop& loop() { return loop_; }
  StatePool& states() { return states_; }

  // From any thread: an accepted connection (a non-blocking socket, owned from here on) for this
  // worker to serve, with its place in core().connections, kept until it closes.
  void hand_over(int fd, base::Gate::Holder place, const base::Address& peer = {});
  // On the loop's thread: serves fd until the connection closes, holding place until then.
  void adopt(int fd, base::Gate::Holder place, const base::Address& peer = {});
  // On the loop's thread, once core().shutting_down is set: closes the connections that count as
  // idle at `now`, and each of the others once it does (a fresh one at its five-second mark, a busy
  // one when its answer ends).
  void drain(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // On the loop's thread, when the process is out of descriptors: runs core().release_descriptors
  // and closes up to `most` of the connections that count as idle (Link::idle_since) and have no
  // request waiting: those silent since they opened before kept-alive ones, and within each, those
  // idle longest first. Returns how many descriptors it let go, cached ones and connections.
  std::size_t shed(std::size_t most, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  std::size_t connection_count() const { return sockets_.size(); }

 private:
  struct Incoming {
    int fd;
    base::Gate::Holder place;
    base::Address peer;
  };

  // loop::Socket::Owner
  Task<bool> serve(loop::Socket& s) override;
  void rested(loop::Socket& s) override { static_cast<Link&>(s).rested(); }

  Link& link(std::size_t i) const { return static_cast<Link&>(sockets_[i]); }
  void take_incoming();

  ServerCore& core_;
  loop::EventLoop loop_;
  StatePool states_;
  loop::SocketSet sockets_{loop_};  // of Links alone
  std::mutex incoming_mu_;
  std::vector<Incoming> incoming_;  // guarded by incoming_mu_
};

}  // namespace http::detail
