#pragma once
// One HTTP/1.1 connection while it serves received bytes: the request loop, which reads each head
// and runs the handler with the request's answer (answer_writer.h) and body (request_body.h), both
// over the connection's send path (output.h). Not part of the public interface.
//
// Memory: an idle connection is its record (Link, a loop::Socket) alone. Everything a request
// needs (the Connection with its request state: read buffer, header maps, output buffers) exists
// only while bytes are being served: the Connection lives in the frame of serve_busy, its state
// comes from the loop's pool and goes back there, shrunk to its normal size, once no received byte
// is left.

#include <cstdint>
#include <memory>
#include <utility>

#include "http/answer_writer.h"
#include "http/handler.h"
#include "http/output.h"
#include "http/request_body.h"
#include "http/request_parser.h"
#include "http/request_state.h"
#include "http/worker.h"
#include "loop/socket.h"
#include "loop/task.h"

namespace http::detail {

// One busy period of a connection: from the first received bytes until none is left unread and
// every answer is sent. True when the connection is then left idle, false when it is to close.
// The socket's record owns the task and runs it (the worker's serving entry).
Task<bool> serve_busy(Worker& worker, Link& socket);

class Connection final : private ReceiveStamping {
 public:
  Connection(Worker& w, Link& s, std::unique_ptr<RequestState> st)
      : worker_(w),
        core_(w.core()),
        observer_(core_.observer),
        link_(s),
        socket_(s),
        st_(std::move(st)),
        output_(s, st_->out),
        answer_(output_, *st_, core_.shutting_down),
        body_(output_, *st_) {
    if (observer_ != nullptr) output_.on_settled(&Connection::answers_sent, this);
  }
  ~Connection() {
    // Answers whose send never came are lost with the connection.
    if (st_->held_count > 0 || live_held_) report_held(true);
    worker_.states().give(std::move(st_));
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads what the readable socket holds.
  enum class Arrived : std::uint8_t { bytes, nothing, closed };
  Arrived take_arrived();
  // Serves requests until no received byte is left and every answer is sent. False when the
  // connection is to close.
  Task<bool> serve_buffered();
  // Whether this connection has had its share of the loop for this turn.
  bool turn_used() const { return output_.turn_used(); }
  // Gives the loop's other ready connections their turn, with every answer so far sent. False when
  // sending failed or the connection was killed meanwhile.
  Task<bool> yield_turn() { return output_.yield_turn(); }

 private:
  using Phase = Link::Phase;

  Task<ParseStatus> read_head();
  ParseStatus head_refused();
  // Begins a fresh answer and body for the head just parsed and fills in the request the handler
  // is given.
  void start_request();
  // ReceiveStamping, for the requests' handlers.
  void stamp_receives() override { socket_.stamp_receives(); }
  Task<void> linger_close();
  Task<void> discard_input();

  // The observer's reports, each once the answer's last byte was handed to the kernel (or lost).
  // Whether the server answers a request itself rather than its handler ("OPTIONS *").
  static bool server_answers(const RequestHead& h);
  // The record of the answer just finished; closes: the connection ends after it whatever it says.
  AnswerRecord answer_record(bool closes) const;
  // Stamps a as finished now and tells the observer.
  void finished(AnswerRecord& a, const Request& r);
  void report_answer(bool closes);
  void report_refused(int status, std::uint64_t body_bytes);
  static timespec received_or_now(const timespec& stamp);
  // The answer just finished waits in out for its send: live, when the send comes before the next
  // request is read, or with a copy of its request otherwise.
  void hold_answer(bool live);
  // The send that carried the held answers' last bytes has settled: each is reported, finished now.
  static void answers_sent(void* self, error_code ec);
  void report_held(bool lost);

  Worker& worker_;
  ServerCore& core_;
  Observer* const observer_;  // the server's, or nullptr
  Link& link_;                // where the connection stands, for a graceful stop
  loop::Socket& socket_;
  std::unique_ptr<RequestState> st_;
  Output output_;
  // The answer and the body of the request being served; each reads what it needs of the other
  // from the request state's record.
  AnswerWriter answer_;
  RequestBody body_;
  // Reading from the peer failed while a head was read; nothing more will come. A failed body read
  // is the body's to report (body_.peer_gone()).
  bool peer_gone_ = false;
  error_code refused_;      // why the head being read was refused, when not for what the parser found
  timespec first_bytes_{};  // with an observer: when the request being served began to arrive
  bool live_held_ = false;  // st_->req's answer is held (live_record_), to be reported with st_->req
  AnswerRecord live_record_;
};

}  // namespace http::detail
