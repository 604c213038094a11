#pragma once
// One HTTP/1.1 connection while it serves received bytes: the request loop (connection.cpp), the
// answer's framing (response_writer.cpp) and the request body (body_reader.cpp). Not part of the
// public interface.
//
// Memory: an idle connection is its loop::Socket alone. Everything a request needs (the Connection with its
// request state: read buffer, header maps, output buffers) exists only while bytes are being
// served: the Connection lives in the frame of serve_busy, its state comes from the loop's pool and
// goes back there, shrunk to its normal size, once no received byte is left.

#include <sys/uio.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/chunked.h"
#include "http/handler.h"
#include "http/request_parser.h"
#include "http/request_state.h"
#include "http/worker.h"
#include "loop/socket.h"
#include "loop/task.h"

namespace http::detail {

// One busy period of a connection: from the first received bytes until none is left unread and
// every answer is sent. True when the connection is then left idle, false when it is to close.
// The socket's record owns the task and runs it (the worker's serving entry).
Task<bool> serve_busy(Worker& worker, loop::Socket& socket);

// How much a busy connection does before the loop's other ready connections get their turn:
// requests answered, answer bytes handed to the kernel, or bytes received (heads and bodies),
// whichever comes first. A pipelining client still gets a whole read buffer of requests answered
// per turn.
inline constexpr unsigned kTurnRequests = 64;
inline constexpr std::size_t kTurnBytes = 256 * 1024;
inline constexpr std::size_t kTurnInput = 256 * 1024;

// The pieces of one gathered send, in order; empty ones are left out of the send.
using OutBuffers = std::array<iovec, 5>;

// A piece of bytes to send, as sendmsg takes it.
inline iovec out_buffer(const void* p, std::size_t n) { return {const_cast<void*>(p), n}; }
inline iovec out_buffer(std::string_view s) { return out_buffer(s.data(), s.size()); }

// Everything that belongs to one request and its answer. Replaced as a whole when the next request
// begins, so nothing of one exchange leaks into the next.
struct Exchange {
  enum class Framing : std::uint8_t { none, length, chunked, close };

  // The answer being written.
  bool wrote_header = false;
  bool committed = false;  // the header block is in out or sent
  bool no_body = false;
  bool is_head = false;
  bool handler_date = false;
  bool handler_connection = false;
  bool close_after = false;
  Framing framing = Framing::none;
  std::int64_t declared = -1;
  std::uint64_t written = 0;
  std::size_t pending_before = 0;  // bytes of out that answer earlier requests

  // The request body.
  BodyFraming body_framing = BodyFraming::none;
  ChunkedDecoder chunked;  // the body's decoder, when it is chunked
  std::uint64_t body_remaining = 0;
  bool body_done = true;
  bool body_malformed = false;
  error_code body_error;
  bool expect = false;
  bool sent_100 = false;
};

class Connection final : public ResponseWriter, public Body {
 public:
  Connection(Worker& w, loop::Socket& s, std::unique_ptr<RequestState> st)
      : worker_(w), core_(w.core()), socket_(s), st_(std::move(st)) {}
  ~Connection() override { worker_.states().give(std::move(st_)); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads what the readable socket holds.
  enum class Arrived : std::uint8_t { bytes, nothing, closed };
  Arrived take_arrived();
  // Serves requests until no received byte is left and every answer is sent. False when the
  // connection is to close.
  Task<bool> serve_buffered();
  // Whether this connection has had its share of the loop for this turn.
  bool turn_used() const {
    return turn_requests_ >= kTurnRequests || turn_bytes_ >= kTurnBytes || turn_input_ >= kTurnInput;
  }
  // Gives the loop's other ready connections their turn, with every answer so far sent. False when
  // sending failed or the connection was killed meanwhile.
  Task<bool> yield_turn();

  // ResponseWriter
  Header& header() override { return st_->resp_header; }
  void write_header(int status) override;
  Task<IoResult> write(std::string_view data) override;
  Task<IoResult> send_file(int fd, std::uint64_t offset, std::uint64_t count) override;

  // Body
  Task<IoResult> read(std::span<char> buf) override;

 private:
  using Phase = loop::Socket::Phase;
  using Framing = Exchange::Framing;

  // request loop
  Task<ParseStatus> read_head();
  ParseStatus head_refused();
  void start_request();
  Task<void> linger_close();
  Task<void> discard_input();

  // answer framing
  void finish_response();
  void commit(Framing f, std::uint64_t length = 0);
  void commit_streaming();
  void append_body_to_out();
  // Sends out, then a to d, in one gathered write. flags: MSG_MORE when a sendfile follows at once,
  // so the header block shares its segments.
  Task<error_code> send_out(iovec a = {}, iovec b = {}, iovec c = {}, iovec d = {}, int flags = 0);
  // send_out in two steps, so the usual case costs no coroutine: send_now sends what the kernel
  // takes at once and is true when that settled it (ec: the outcome); otherwise bufs is left
  // holding the rest, for send_rest to wait for room and send.
  bool send_now(OutBuffers& bufs, int flags, error_code& ec);
  Task<error_code> send_rest(OutBuffers bufs, int flags);
  void sent(error_code ec);
  Task<error_code> send_body(std::string_view extra, int flags = 0);
  Task<IoResult> send_file_fallback(int fd, std::uint64_t offset, std::uint64_t count);

  // request body
  Task<void> settle_body();
  Task<error_code> fill_buffer();
  void body_failed(error_code ec);

  Worker& worker_;
  ServerCore& core_;
  loop::Socket& socket_;
  std::unique_ptr<RequestState> st_;
  bool peer_gone_ = false;  // reading from the peer failed; nothing more will come
  bool broken_ = false;     // writing to the peer failed; nothing more can be sent
  // Work done since the connection last gave the loop a turn.
  unsigned turn_requests_ = 0;
  std::size_t turn_bytes_ = 0;
  std::size_t turn_input_ = 0;
  Exchange ex_;
  error_code refused_;   // why the head being read was refused, when not for what the parser found
  char chunk_line_[24];  // the chunk-size line of the chunk being sent, which it must outlive
};

}  // namespace http::detail
