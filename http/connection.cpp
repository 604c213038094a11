// The request loop of a connection: reads request heads, runs the handler for each, and closes the
// connection when an answer says so.

#include "http/connection.h"
#include "base/io_error.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cassert>
#include <cstring>
#include <string>

#include "http/error.h"
#include "log/log.h"

namespace http::detail {

namespace {

// Bytes read and dropped while lingering after a closing answer, before the close.
constexpr std::uint64_t kMaxLingerInput = 256 * 1024;
constexpr std::size_t kMaxCoalesced = 64 * 1024;
constexpr auto kLinger = std::chrono::milliseconds(500);

}  // namespace

Task<bool> serve_busy(Worker& worker, Link& socket) {
  bool keep = true;
  try {
    Connection c(worker, socket, worker.states().take());
    // Edge-triggered readiness: read until a short read shows the socket drained, or the next
    // bytes would never be announced.
    while (keep && socket.maybe_readable()) {
      if (c.turn_used() && !co_await c.yield_turn()) {
        keep = false;
        break;
      }
      Connection::Arrived a = c.take_arrived();
      if (a == Connection::Arrived::closed) keep = false;
      else if (a == Connection::Arrived::bytes) keep = co_await c.serve_buffered();
    }
  } catch (const std::exception& e) {
    // Out of memory, say, outside the handler, which reports its own: the connection ends.
    keep = false;
    logging::print("http: panic serving " + socket.peer().text() + ": " + (*e.what() ? e.what() : "exception"));
  } catch (...) {
    keep = false;
    logging::print("http: panic serving " + socket.peer().text() + ": unknown exception");
  }
  // The Connection is gone, its state back in the pool; the socket's record decides what follows.
  co_return keep;
}

Connection::Arrived Connection::take_arrived() {
  RequestState& st = *st_;
  st.start = st.end = 0;
  error_code ec;
  std::size_t n = socket_.receive(st.buf, st.cap, ec);
  if (ec == base::io_error::would_block) return Arrived::nothing;  // woken for nothing
  if (ec) return Arrived::closed;
  st.end = n;
  output_.count_received(n);
  return Arrived::bytes;
}

// The steps that usually complete at once (parsing a head that has arrived whole, sending an
// answer the kernel takes) are plain calls here, with a coroutine only for when they must wait.
Task<bool> Connection::serve_buffered() {
  do {
    if (output_.turn_used() && !co_await output_.yield_turn()) co_return false;
    if (observer_ != nullptr) first_bytes_ = received_or_now(socket_.received_at());
    assert(st_->parser.fresh());  // from the pool, or reset once the last head was taken
    ParseStatus s = st_->parser.parse(st_->data(), st_->head);
    if (s != ParseStatus::need_more || st_->parser.request_begun()) link_.set_phase(Phase::active);
    if (s == ParseStatus::need_more) s = co_await read_head();
    if (peer_gone_ || output_.broken()) co_return false;
    if (s != ParseStatus::complete) {
      const error_code why = refused_ ? refused_ : st_->parser.error();
      const std::size_t body = error_response(st_->out, why, st_->parser.head_request());
      error_code ec = co_await output_.send_out();
      if (observer_ != nullptr) report_refused(error_status(why), ec ? 0 : body);
      if (!ec) co_await linger_close();
      co_return false;
    }
    start_request();
    RequestHead& h = st_->head;
    // "OPTIONS *" is about the server itself: answered here, 200 with an empty body.
    if (!server_answers(h)) {
      std::string what;
      try {
        co_await core_.handler.serve(answer_, st_->req);
      } catch (const std::exception& e) {
        what = e.what();
        if (what.empty()) what = "exception";
      } catch (...) {
        what = "unknown exception";
      }
      if (!what.empty()) {
        logging::print("http: panic serving " + socket_.peer().text() + ": " + what);
        // Send the answers to earlier requests, drop this one's, and close.
        output_.drop_answer();
        co_await output_.send_out();
        if (observer_ != nullptr) {
          // What the client got: whatever of the answer went out before the throw, or nothing.
          AnswerRecord a = answer_record(true);
          if (!a.committed) a.status = 500, a.body_bytes = 0;
          finished(a, st_->req);
        }
        co_return false;
      }
    }
    // The answer waits for no byte of the body that the handler left: what has arrived of it is
    // dropped now, and what is still to come is read once the answer has gone.
    if (!body_.done()) body_.settle_buffered();
    if (output_.broken()) co_return false;
    answer_.finish();
    output_.count_answered();
    // The last answer of the connection is the rare case; keep-alive answers take the straight path.
    if (answer_.closes() || core_.shutting_down.load()) [[unlikely]] {
      error_code ec = co_await output_.send_out();
      if (observer_ != nullptr) report_answer(true);
      if (!ec) co_await linger_close();
      co_return false;
    }
    if (!body_.done()) [[unlikely]] {
      // Nothing after the body has arrived, so this answer is the last one owed: out it goes, and
      // the connection owes nothing while it reads the rest, which a graceful stop does not wait
      // for. A rest that cannot be got past closes the connection after the answer.
      assert(st_->buffered() == 0);
      error_code ec = co_await output_.send_out();
      if (observer_ != nullptr) report_answer(static_cast<bool>(ec));
      if (ec) co_return false;
      link_.set_phase(Phase::answered);
      co_await body_.settle();
      if (body_.must_close() || output_.broken()) {
        co_await linger_close();
        co_return false;
      }
      continue;
    }
    // Answers to requests already received go out together with the ones that follow, unless this
    // one's body is a tail, which has to go out before anything more is written. Each is reported
    // once the send that carries its last byte has returned.
    const bool send = st_->buffered() == 0 || st_->out.size() >= kMaxCoalesced || output_.has_tail();
    if (observer_ != nullptr) hold_answer(send);
    if (send) {
      OutBuffers rest{out_buffer(st_->out), output_.tail()};
      error_code ec;
      if (!output_.send_now(rest, 0, ec)) ec = co_await output_.send_rest(rest, 0);
      if (ec) co_return false;
    }
  } while (st_->buffered() > 0);
  co_return true;
}

// Reads until the head of the next request is complete or fails.
Task<ParseStatus> Connection::read_head() {
  for (;;) {
    if (output_.pending()) {
      error_code ec = co_await output_.send_out();
      if (ec) co_return ParseStatus::need_more;
    }
    if (output_.turn_used() && !co_await output_.yield_turn()) {
      peer_gone_ = true;
      co_return ParseStatus::need_more;
    }
    // Nothing is owed and no request has begun, only empty lines at most: the connection waits as
    // one that has sent nothing.
    if (!st_->parser.request_begun() && link_.phase() != Phase::fresh) link_.set_phase(Phase::idle);
    if (!st_->make_room()) co_return head_refused();
    IoResult r = co_await socket_.read_some(st_->buf + st_->end, st_->cap - st_->end);
    if (r.ec) {
      peer_gone_ = true;
      co_return ParseStatus::need_more;
    }
    st_->end += r.n;
    output_.count_received(r.n);
    ParseStatus s = st_->parser.parse(st_->data(), st_->head);
    if (s != ParseStatus::need_more || st_->parser.request_begun()) link_.set_phase(Phase::active);
    if (s != ParseStatus::need_more) co_return s;
    if (!st_->account_head()) co_return head_refused();
  }
}

// The server's unfinished heads hold all the memory they may: this one is refused as too large.
ParseStatus Connection::head_refused() {
  refused_ = make_error_code(errc::header_too_large);
  return ParseStatus::error;
}

void Connection::start_request() {
  RequestState& st = *st_;
  const RequestHead& h = st.head;
  st.start += st.parser.head_size();
  st.parser.reset();  // the head is taken: the parser waits for the next one
  st.shrink_buffer();
  answer_.begin(h);
  body_.begin(h);

  // Every field of the request, from its head and this connection.
  Request& r = st.req;
  r.method = h.method;
  r.target = h.target;
  r.url = h.url;
  r.major = h.major;
  r.minor = h.minor;
  r.host = h.host;
  r.header = &h.header;
  r.content_length = h.framing == BodyFraming::chunked ? -1 : static_cast<std::int64_t>(h.content_length);
  r.body = &body_;
  r.peer = &socket_.peer();
  r.received = socket_.received_at();
  r.receive_stamping = this;
  if (observer_ != nullptr) observer_->request_started();
}

// ---- what the observer is told ----

timespec Connection::received_or_now(const timespec& stamp) {
  if (stamp.tv_sec != 0 || stamp.tv_nsec != 0) return stamp;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

bool Connection::server_answers(const RequestHead& h) { return h.method == "OPTIONS" && h.target == "*"; }

AnswerRecord Connection::answer_record(bool closes) const {
  AnswerRecord a = st_->record;
  a.body_bytes = answer_.body_bytes();
  a.closes = closes || answer_.closes();
  a.server_answered = server_answers(st_->head);
  a.received = first_bytes_;
  return a;
}

void Connection::finished(AnswerRecord& a, const Request& r) {
  ::clock_gettime(CLOCK_REALTIME, &a.finished);
  observer_->answer_finished(r, a);
}

void Connection::hold_answer(bool live) {
  AnswerRecord a = answer_record(false);
  if (live) {
    assert(!live_held_);
    live_record_ = a;
    live_held_ = true;
    return;
  }
  RequestState& st = *st_;
  if (st.held_count == st.held_answers.size()) st.held_answers.push_back(std::make_unique<HeldAnswer>());
  st.held_answers[st.held_count++]->hold(st.req, a);
}

void Connection::answers_sent(void* self, error_code ec) {
  auto& c = *static_cast<Connection*>(self);
  if (c.st_->held_count > 0 || c.live_held_) c.report_held(static_cast<bool>(ec));
}

// One clock reading for every answer the send carried: they all finished as it returned.
void Connection::report_held(bool lost) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  RequestState& st = *st_;
  for (std::size_t i = 0; i < st.held_count; ++i) {
    HeldAnswer& h = *st.held_answers[i];
    h.record.finished = now;
    h.record.closes = h.record.closes || lost;
    observer_->answer_finished(h.req, h.record);
  }
  st.held_count = 0;
  if (live_held_) {
    live_held_ = false;
    live_record_.finished = now;
    live_record_.closes = live_record_.closes || lost;
    observer_->answer_finished(st.req, live_record_);
  }
}

void Connection::report_answer(bool closes) {
  AnswerRecord a = answer_record(closes);
  finished(a, st_->req);
}

// A refused head never became a request: what its first line gave, as far as it goes, is all the
// observer learns of it ("proto" 0.0 when the version is not HTTP/DIGIT.DIGIT).
void Connection::report_refused(int status, std::uint64_t body_bytes) {
  observer_->request_started();
  std::string_view data = st_->data();
  while (data.starts_with("\r\n")) data.remove_prefix(2);
  std::string_view line = data.substr(0, data.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  Request r;
  const std::size_t sp1 = line.find(' ');
  r.method = line.substr(0, sp1);
  std::string_view version;
  if (sp1 != std::string_view::npos) {
    std::string_view rest = line.substr(sp1 + 1);
    const std::size_t sp2 = rest.find(' ');
    r.target = rest.substr(0, sp2);
    if (sp2 != std::string_view::npos) version = rest.substr(sp2 + 1);
  }
  r.major = r.minor = 0;
  if (version.size() == 8 && version.starts_with("HTTP/") && version[6] == '.' && version[5] >= '0' &&
      version[5] <= '9' && version[7] >= '0' && version[7] <= '9') {
    r.major = version[5] - '0';
    r.minor = version[7] - '0';
  }
  r.peer = &socket_.peer();
  AnswerRecord a;
  a.committed = true;
  a.status = status;
  a.body_bytes = body_bytes;
  a.closes = true;
  a.server_answered = true;
  a.received = first_bytes_;
  finished(a, r);
}

// ---- closing ----

// Ends the connection after a final answer: stops sending, then reads and drops what the peer
// still sends for a short while, so the close does not reset the answer away before it is read.
Task<void> Connection::linger_close() {
  link_.set_phase(Phase::closing);
  if (::shutdown(socket_.fd(), SHUT_WR) != 0 || peer_gone_ || body_.peer_gone() || socket_.killed()) co_return;
  // The deadline kills the connection, which ends the wait for input. It is the record's: when
  // the input ends first, the record goes right after and takes the deadline out of the loop.
  socket_.kill_at(std::chrono::steady_clock::now() + kLinger);
  co_await discard_input();
}

Task<void> Connection::discard_input() {
  std::size_t total = 0;
  while (total < kMaxLingerInput && !socket_.killed()) {
    IoResult r = co_await socket_.read_some(st_->buf, st_->cap);
    if (r.ec) break;
    total += r.n;
  }
}

}  // namespace http::detail
