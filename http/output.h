#pragma once
// The send path a connection's answers and its request body share: the bytes waiting in the request
// state's out buffer, the gathered writes that hand them to the socket, and the connection's share
// of its loop. Not part of the public interface.

#include <sys/uio.h>
#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "loop/socket.h"
#include "loop/task.h"

namespace http::detail {

// How much a busy connection does before the loop's other ready connections get their turn:
// requests answered, answer bytes handed to the kernel, or bytes received (heads and bodies),
// whichever comes first. A pipelining client still gets a whole read buffer of requests answered
// per turn.
inline constexpr unsigned kTurnRequests = 64;
inline constexpr std::size_t kTurnBytes = 256 * 1024;
inline constexpr std::size_t kTurnInput = 256 * 1024;

// The pieces of one gathered send, in order; empty ones are left out of the send.
using OutBuffers = std::array<iovec, 6>;

// A piece of bytes to send, as sendmsg takes it.
inline iovec out_buffer(const void* p, std::size_t n) { return {const_cast<void*>(p), n}; }
inline iovec out_buffer(std::string_view s) { return out_buffer(s.data(), s.size()); }

class Output {
 public:
  // socket and out (the request state's) outlive the Output.
  Output(loop::Socket& socket, std::string& out) : socket_(socket), out_(out) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  loop::Socket& socket() { return socket_; }

  // Called (with arg) after every send that settled what out held: sent, or lost with ec set.
  using Settled = void (*)(void* arg, error_code ec);
  void on_settled(Settled fn, void* arg) {
    settled_ = fn;
    settled_arg_ = arg;
  }

  // Sends out, the tail, then a to d, in one gathered write. flags: MSG_MORE when more of the
  // answer follows at once, so the header block shares its segments. When a to d cannot be read
  // where they lie (EFAULT: a file's mapping past the end of a file truncated meanwhile), out and
  // the tail still go, and the send fails with that error, breaking the output.
  Task<error_code> send_out(iovec a = {}, iovec b = {}, iovec c = {}, iovec d = {}, int flags = 0);
  // send_out in two steps, so the usual case costs no coroutine: send_now sends what the kernel
  // takes at once and is true when that settled it (ec: the outcome); otherwise bufs is left
  // holding the rest, for send_rest to wait for room and send.
  bool send_now(OutBuffers& bufs, int flags, error_code& ec);
  Task<error_code> send_rest(OutBuffers bufs, int flags);

  // The body of the answer that ends out, when it is sent from where it was put rather than copied
  // into out (a file's bytes read into the request state): the bytes go out right after out, and
  // stay in place until then. Whoever sets it sends before anything else is written to out.
  void set_tail(iovec bytes) {
    assert(!has_tail());
    tail_ = bytes;
  }
  bool has_tail() const { return tail_.iov_len > 0; }
  iovec tail() const { return tail_; }
  // Whether anything waits to be sent.
  bool pending() const { return !out_.empty() || has_tail(); }

  // Writing to the peer failed: nothing more can be sent. Every send from then on fails with
  // errc::response_failed.
  bool broken() const { return broken_; }
  void set_broken() { broken_ = true; }

  // Marks the bytes now in out as answering earlier requests: what follows is the new answer's.
  void begin_answer() { pending_before_ = out_.size(); }
  // Drops what out holds of the answer being written, keeping the earlier answers.
  void drop_answer() {
    assert(pending_before_ <= out_.size());
    out_.resize(std::min(out_.size(), pending_before_));
    clear_tail();
    ++generation_;
  }
  // Changes whenever out loses bytes it held (a send settled, an answer dropped): a position in out
  // names the same bytes for as long as this stays the same.
  std::uint64_t generation() const { return generation_; }

  // Work done since the connection last gave the loop a turn; sends count their own bytes.
  void count_answered() { ++turn_requests_; }
  void count_sent(std::size_t n) { turn_bytes_ += n; }
  void count_received(std::size_t n) { turn_input_ += n; }
  // Whether this connection has had its share of the loop for this turn.
  bool turn_used() const {
    return turn_requests_ >= kTurnRequests || turn_bytes_ >= kTurnBytes || turn_input_ >= kTurnInput;
  }
  // Gives the loop's other ready connections their turn, with every answer so far sent. False when
  // sending failed or the connection was killed meanwhile.
  Task<bool> yield_turn();

 private:
  // One send of bufs, again at once without the pieces it could not read (unreadable_piece()).
  std::size_t send_some(OutBuffers& bufs, int flags, error_code& ec);
  // After a send that settled: out and the tail are sent (or lost, ec set, which breaks the output).
  // ec becomes the fault when pieces were dropped.
  void sent(error_code& ec);
  void clear_tail() { tail_ = {}; }

  loop::Socket& socket_;
  std::string& out_;                // bytes to send: answers to earlier pipelined requests, then this one's
  std::size_t pending_before_ = 0;  // bytes of out that answer earlier requests
  iovec tail_{};
  bool broken_ = false;  // writing to the peer failed; nothing more can be sent
  bool fault_ = false;   // the send under way dropped pieces it could not read
  std::uint64_t generation_ = 0;
  Settled settled_ = nullptr;
  void* settled_arg_ = nullptr;
  unsigned turn_requests_ = 0;
  std::size_t turn_bytes_ = 0;
  std::size_t turn_input_ = 0;
};

}  // namespace http::detail
