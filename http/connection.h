#pragma once
// One HTTP/1.1 connection while it serves received bytes: the request loop (connection.cpp), the
// answer's framing (response_writer.cpp) and the request body (body_reader.cpp). Not part of the
// public interface.
//
// Memory: an idle connection is its Link alone. Everything a request needs (the Connection with its
// request state: read buffer, header maps, output buffers) exists only while bytes are being
// served: the Connection lives in the frame of serve_busy, its state comes from the loop's pool and
// goes back there, shrunk to its normal size, once no received byte is left.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/event_loop.h"
#include "http/handler.h"
#include "http/link.h"
#include "http/request_parser.h"
#include "http/request_state.h"

namespace http::detail {

// The bottom of a thread of coroutines of its own (Worker::start_busy starts it without a general
// spawn's dispatches and work guards).
using BusyPeriod = asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor>;

// One busy period of a connection: from the first received bytes until none is left unread and
// every answer is sent. Then the connection is left idle, or closed (the Link destroyed).
BusyPeriod serve_busy(Link& link);

using OutBuffers = std::array<asio::const_buffer, 5>;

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
  std::uint64_t body_remaining = 0;
  bool body_done = true;
  bool body_malformed = false;
  error_code body_error;
  bool expect = false;
  bool sent_100 = false;
};

class Connection final : public ResponseWriter, public Body {
 public:
  Connection(Link& l, std::unique_ptr<RequestState> st)
      : worker_(l.worker()), core_(l.worker().core()), link_(l), st_(std::move(st)) {}
  ~Connection() override { worker_.states().give(std::move(st_)); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads what the readable socket holds.
  enum class Arrived : std::uint8_t { bytes, nothing, closed };
  Arrived take_arrived();
  // Serves requests until no received byte is left and every answer is sent. False when the
  // connection is to close.
  asio::awaitable<bool> serve_buffered();

  // ResponseWriter
  Header& header() override { return st_->resp_header; }
  void write_header(int status) override;
  asio::awaitable<IoResult> write(std::string_view data) override;
  asio::awaitable<IoResult> send_file(int fd, std::uint64_t offset, std::uint64_t count) override;

  // Body
  asio::awaitable<IoResult> read(std::span<char> buf) override;

 private:
  using Phase = Link::Phase;
  using Framing = Exchange::Framing;

  // request loop
  asio::awaitable<ParseStatus> read_head();
  void start_request();
  asio::awaitable<void> linger_close();
  asio::awaitable<void> discard_input();

  // answer framing
  void finish_response();
  void commit(Framing f, std::uint64_t length = 0);
  void commit_streaming();
  void append_body_to_out();
  // Sends out, then a to d, in one gathered write. flags: MSG_MORE when a sendfile follows at once,
  // so the header block shares its segments.
  asio::awaitable<error_code> send_out(asio::const_buffer a = {}, asio::const_buffer b = {},
                                       asio::const_buffer c = {}, asio::const_buffer d = {}, int flags = 0);
  // send_out in two steps, so the usual case costs no coroutine: send_now sends what the kernel
  // takes at once and is true when that settled it (ec: the outcome); otherwise bufs is left
  // holding the rest, for send_rest to wait for room and send.
  bool send_now(OutBuffers& bufs, int flags, error_code& ec);
  asio::awaitable<error_code> send_rest(OutBuffers bufs, int flags);
  void sent(error_code ec);
  asio::awaitable<error_code> send_body(std::string_view extra, int flags = 0);
  asio::awaitable<IoResult> send_file_fallback(int fd, std::uint64_t offset, std::uint64_t count);

  // request body
  asio::awaitable<void> settle_body();
  asio::awaitable<error_code> fill_buffer();
  void body_failed(error_code ec);

  Worker& worker_;
  ServerCore& core_;
  Link& link_;
  std::unique_ptr<RequestState> st_;
  bool peer_gone_ = false;  // reading from the peer failed; nothing more will come
  bool broken_ = false;     // writing to the peer failed; nothing more can be sent
  Exchange ex_;
  char chunk_line_[24];
};

}  // namespace http::detail
