#pragma once
// The request body as the handler reads it (length-delimited or chunked, "100 Continue" on the
// first read) and what is left of it once the handler is done. It reports what it found to the
// request loop and the answer, and writes no answer of its own. Not part of the public interface.

#include <cassert>
#include <cstdint>
#include <span>

#include "http/chunked.h"
#include "http/handler.h"
#include "http/output.h"
#include "http/request_parser.h"
#include "http/request_state.h"
#include "loop/task.h"

namespace http::detail {

class RequestBody final : public Body {
 public:
  // Both outlive the RequestBody. Whether the answer has begun is read from st's record, which the
  // body marks closing when it gives up, and where it notes a broken chunked framing.
  RequestBody(Output& output, RequestState& st) : output_(output), st_(st) {}
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Begins the body of the request whose head was just parsed: nothing of the last one's is left.
  void begin(const RequestHead& h) {
    s_ = State{};
    s_.framing = h.framing;
    s_.remaining = h.framing == BodyFraming::length ? h.content_length : 0;
    s_.done = h.framing == BodyFraming::none;
    s_.expect = h.expect_continue;
  }

  // Body
  Task<IoResult> read(std::span<char> buf) override;

  // Every byte of the body has been read (or there was none).
  bool done() const { return s_.done; }
  // After the handler, before its answer goes out: drops what has arrived of the body it left,
  // never waiting, or gives the rest up (must_close) when reading it is not worth it or not
  // possible. Unless the body is then done or given up, the rest is still to come, with no byte of
  // it buffered: settle() reads it once the answer has gone.
  void settle_buffered();
  // Reads and drops the rest that settle_buffered() left, so the connection can serve the next
  // request, or gives it up (must_close) when it fails or grows past what is worth reading.
  Task<void> settle();

  // The chunked framing broke while the handler read the body.
  bool malformed() const { return s_.malformed; }
  // The end of the body will not be found: reading it failed or what was left was given up. The
  // connection closes once the answer is sent.
  bool must_close() const { return s_.abandoned; }
  // Reading from the peer (or sending to it) failed; nothing more will come.
  bool peer_gone() const;

 private:
  // read() where it may have to wait.
  Task<IoResult> read_waiting(std::span<char> buf);
  // Reads more bytes from the peer into the (empty or compacted) read buffer.
  Task<error_code> fill_buffer();
  // Drops the buffered bytes of the body the handler left, within the unread budget.
  void drop_buffered();
  void failed(error_code ec) {
    assert(ec);
    s_.error = ec;
    abandon();
  }
  // The end of the body will not be reached: the connection closes after the answer.
  void abandon() {
    s_.abandoned = true;
    st_.record.closes = true;
  }

  // Everything of one request's body. Replaced as a whole when the next request begins.
  struct State {
    BodyFraming framing = BodyFraming::none;
    ChunkedDecoder chunked;  // the body's decoder, when it is chunked
    std::uint64_t remaining = 0;
    bool done = true;
    bool malformed = false;
    bool abandoned = false;  // reading failed, or the rest is left unread: its end will not be reached
    error_code error;        // of the read that failed; every later read fails with it
    bool expect = false;
    bool sent_100 = false;
    bool settling = false;     // the handler is done: what is left is dropped
    std::uint64_t unread = 0;  // body bytes dropped after the handler
  };

  Output& output_;
  RequestState& st_;
  State s_;
};

}  // namespace http::detail
