// One HTTP/1.1 connection: reads requests, runs the handler for each, frames and sends the answers.
//
// Answer framing, decided when the header block is sent:
//   status 1xx, 204, 304   no body, no Content-Length; body writes are dropped
//   handler set a length   exactly that Content-Length; writes past it fail, a short body closes
//   HEAD                   body counted, never sent; Content-Length = count when it stayed within
//                          the 2048-byte buffer and was not 0
//   body fits the buffer   Content-Length = its size, sent when the handler returns
//   body outgrows it       HTTP/1.1: Transfer-Encoding: chunked; HTTP/1.0: close-delimited
// Header block: status line, the handler's fields in its order, Connection, Content-Length or
// Transfer-Encoding, then Date last, all in one gathered write with the start of the body.
//
// Memory: an idle connection holds its socket, a few words of bookkeeping (Link) and one pending
// wait for readability. Everything a request needs (the Connection with its read buffer, header
// maps and output buffers) exists only while bytes are being served: the Connection lives in the
// frame of serve_busy, its state comes from the loop's pool and goes back there, shrunk to its
// normal size, once no received byte is left.

#include "http/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/chunked.h"
#include "base/number.h"
#include "http/date.h"
#include "http/error.h"
#include "http/request_parser.h"
#include "log/log.h"

namespace http::detail {

namespace {

constexpr std::size_t kReadBufferSize = 4096;
constexpr std::size_t kBodyBufferSize = 2048;
constexpr std::uint64_t kMaxDrain = 256 * 1024;
constexpr std::size_t kMaxCoalesced = 64 * 1024;
constexpr std::size_t kDirectReadMin = 4096;  // body reads at least this big bypass the buffer
constexpr std::size_t kMaxPooled = 32;
constexpr std::size_t kMaxPooledString = 16 * 1024;
constexpr auto kFreshIdleAfter = std::chrono::seconds(5);
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr std::string_view k100Continue = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using base::append_number;

std::string peer_text(const tcp::socket& s) {
  error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

// Per-request state, pooled per loop.
struct ConnState {
  // Received bytes: [start, end) are not consumed yet. buf is inline, or big for a large head.
  char* buf = inline_buf;
  std::size_t cap = kReadBufferSize;
  std::unique_ptr<char[]> big;
  std::size_t start = 0;
  std::size_t end = 0;

  RequestParser parser;
  RequestHead head;
  ChunkedDecoder chunked;
  Request req;

  Header resp_header;
  std::string hdr;  // status line and handler fields, fixed when the status is written
  std::string out;  // bytes to send: answers to earlier pipelined requests, then this one's
  std::size_t body_len = 0;
  char body[kBodyBufferSize];
  char inline_buf[kReadBufferSize];

  std::size_t buffered() const { return end - start; }
  std::string_view data() const { return {buf + start, end - start}; }

  // Makes room after end for a read: moves unread bytes to the front, or grows the buffer (never
  // beyond the request-head limit, which the parser enforces first).
  void make_room() {
    if (end < cap) return;
    if (start > 0) {
      std::memmove(buf, buf + start, end - start);
      end -= start;
      start = 0;
      return;
    }
    resize(std::min(cap * 2, std::max(kMaxRequestHead, cap)));
  }

  void resize(std::size_t n) {
    std::unique_ptr<char[]> b(n > kReadBufferSize ? new char[n] : nullptr);
    char* to = b ? b.get() : inline_buf;
    std::memmove(to, buf + start, end - start);
    end -= start;
    start = 0;
    buf = to;
    cap = n > kReadBufferSize ? n : kReadBufferSize;
    big = std::move(b);
  }

  // Gives back what a large request made the buffer grow to, once the rest fits the normal size.
  void shrink_buffer() {
    if (cap > kReadBufferSize && buffered() <= kReadBufferSize) resize(kReadBufferSize);
  }

  // Ready for the next connection (or the next idle period of this one).
  void recycle() {
    start = end = 0;
    shrink_buffer();
    head.header.clear();  // gives back a large buffer, keeps a small one
    resp_header.clear();
    for (std::string* s : {&hdr, &out, &head.target, &head.path_storage}) {
      s->clear();
      if (s->capacity() > kMaxPooledString) std::string().swap(*s);
    }
    body_len = 0;
  }
};

Worker::Worker(ServerCore& core) : core_(core) {}
Worker::~Worker() = default;

std::unique_ptr<ConnState> Worker::take_state() {
  if (free_.empty()) return std::make_unique<ConnState>();
  std::unique_ptr<ConnState> s = std::move(free_.back());
  free_.pop_back();
  return s;
}

void Worker::give_state(std::unique_ptr<ConnState> s) {
  if (!s || free_.size() >= kMaxPooled) return;
  s->recycle();
  free_.push_back(std::move(s));
}

// What a connection keeps for its whole life, idle or not. Owned by the handler of whatever the
// connection waits for: its wait for readability, or the coroutine that serves it.
struct Link {
  enum class Phase : std::uint8_t { fresh, idle, active, closing };

  Link(Worker& w, tcp::socket s) : worker(w), sock(std::move(s)) {
    worker.add(this);
    // Sends are tried at once and only wait for the loop when the kernel's buffer is full; sendfile
    // needs the descriptor itself non-blocking.
    error_code ec;
    sock.non_blocking(true, ec);
  }
  ~Link() {
    worker.remove(this);
    worker.core().connection_closed();
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // A shutdown check: closes the connection when it counts as idle.
  void close_if_idle(std::chrono::steady_clock::time_point now) {
    bool idle = phase == Phase::idle || phase == Phase::closing ||
                (phase == Phase::fresh && now - opened > kFreshIdleAfter);
    if (!idle) return;
    killed = true;
    error_code ec;
    sock.cancel(ec);
  }

  Worker& worker;
  tcp::socket sock;
  Link* prev = nullptr;
  Link* next = nullptr;
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  Phase phase = Phase::fresh;
  bool killed = false;
};

using OutBuffers = std::array<asio::const_buffer, 5>;

// The connection while it serves received bytes.
class Connection final : public ResponseWriter, public Body {
 public:
  Connection(Link& l, std::unique_ptr<ConnState> st)
      : worker_(l.worker), core_(l.worker.core()), link_(l), sock_(l.sock), st_(std::move(st)) {}
  ~Connection() override { worker_.give_state(std::move(st_)); }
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
  enum class Framing : std::uint8_t { none, length, chunked, close };

  asio::awaitable<ParseStatus> read_head();
  void start_request();
  asio::awaitable<void> settle_body();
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
  asio::awaitable<error_code> send_rest(OutBuffers bufs);
  void sent(error_code ec);
  asio::awaitable<error_code> send_body(std::string_view extra, int flags = 0);
  asio::awaitable<error_code> fill_buffer();
  asio::awaitable<IoResult> send_file_fallback(int fd, std::uint64_t offset, std::uint64_t count);
  asio::awaitable<void> linger_close();
  asio::awaitable<void> discard_input();
  void body_failed(error_code ec);

  Worker& worker_;
  ServerCore& core_;
  Link& link_;
  tcp::socket& sock_;
  std::unique_ptr<ConnState> st_;
  bool peer_gone_ = false;  // reading from the peer failed; nothing more will come
  bool broken_ = false;     // writing to the peer failed; nothing more can be sent

  // The answer being written.
  bool wrote_header_ = false;
  bool committed_ = false;  // the header block is in out or sent
  bool no_body_ = false;
  bool is_head_ = false;
  bool handler_date_ = false;
  bool handler_connection_ = false;
  bool close_after_ = false;
  Framing framing_ = Framing::none;
  std::int64_t declared_ = -1;
  std::uint64_t written_ = 0;
  std::size_t pending_before_ = 0;  // bytes of out that answer earlier requests
  char chunk_line_[24];

  // The request body.
  BodyFraming body_framing_ = BodyFraming::none;
  std::uint64_t body_remaining_ = 0;
  bool body_done_ = true;
  bool body_malformed_ = false;
  error_code body_error_;
  bool expect_ = false;
  bool sent_100_ = false;
};

void Worker::add(Link* c) {
  c->next = conns_;
  if (conns_) conns_->prev = c;
  conns_ = c;
}

void Worker::remove(Link* c) {
  if (c->prev) c->prev->next = c->next;
  else conns_ = c->next;
  if (c->next) c->next->prev = c->prev;
}

void Worker::close_idle(std::chrono::steady_clock::time_point now) {
  for (Link* c = conns_; c != nullptr; c = c->next) c->close_if_idle(now);
}

// ---- the request loop ----

namespace {

using LinkPtr = std::unique_ptr<Link>;

void wait_readable(LinkPtr link);

// One busy period: from the first received bytes until none is left unread and every answer is
// sent. Its frame, holding the Connection, exists only that long.
asio::awaitable<bool> serve_busy(Link& link) {
  bool keep;
  {
    Connection c(link, link.worker.take_state());
    Connection::Arrived a = c.take_arrived();
    keep = a != Connection::Arrived::closed;
    if (a == Connection::Arrived::bytes) keep = co_await c.serve_buffered();
  }
  // A busy period that never waited would have its completion posted, keeping this coroutine's
  // frames alive until the loop gets to it; with many connections ready at once, more frames are
  // alive than the per-thread frame cache holds, and each request goes back to malloc. Passing
  // through the loop's executor here (it runs at once: this is its thread) lets the completion
  // run straight away instead.
  co_await asio::dispatch(asio::use_awaitable);
  co_return keep;
}

void on_readable(LinkPtr link, error_code ec) {
  if (ec || link->killed) return;
  Link& l = *link;
  auto done = [link = std::move(link)](std::exception_ptr e, bool keep) mutable {
    if (e || !keep || link->worker.core().shutting_down.load()) return;
    link->phase = Link::Phase::idle;
    wait_readable(std::move(link));
  };
  asio::co_spawn(l.sock.get_executor(), serve_busy(l), std::move(done));
}

// An idle connection is its Link and this one pending wait: no coroutine frame, no buffer. The
// handler owns the Link, so a wait that is dropped (the loop shutting down) closes the connection.
void wait_readable(LinkPtr link) {
  Link& l = *link;
  l.sock.async_wait(tcp::socket::wait_read,
                    [link = std::move(link)](error_code ec) mutable { on_readable(std::move(link), ec); });
}

}  // namespace

void start_connection(Worker& w, tcp::socket socket) { wait_readable(std::make_unique<Link>(w, std::move(socket))); }

Connection::Arrived Connection::take_arrived() {
  ConnState& st = *st_;
  error_code ec;
  std::size_t n = sock_.read_some(asio::buffer(st.buf, st.cap), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Arrived::nothing;  // woken for nothing
  if (ec) return Arrived::closed;
  st.end = n;
  return Arrived::bytes;
}

// The steps that usually complete at once (parsing a head that has arrived whole, sending an
// answer the kernel takes) are plain calls here, with a coroutine only for when they must wait.
asio::awaitable<bool> Connection::serve_buffered() {
  do {
    link_.phase = Phase::active;
    st_->parser.reset();
    ParseStatus s = st_->parser.parse(st_->data(), st_->head);
    if (s == ParseStatus::need_more) s = co_await read_head();
    if (peer_gone_ || broken_) co_return false;
    if (s != ParseStatus::complete) {
      error_response(st_->out, st_->parser.error(), st_->parser.head_request());
      error_code ec = co_await send_out();
      if (!ec) co_await linger_close();
      co_return false;
    }
    start_request();
    RequestHead& h = st_->head;
    // "OPTIONS *" is about the server itself: answered here, 200 with an empty body.
    if (!(h.method == "OPTIONS" && h.target == "*")) {
      std::string what;
      try {
        co_await core_.handler.serve(*this, st_->req);
      } catch (const std::exception& e) {
        what = e.what();
        if (what.empty()) what = "exception";
      } catch (...) {
        what = "unknown exception";
      }
      if (!what.empty()) {
        logging::print("http: panic serving " + peer_text(sock_) + ": " + what);
        // Send the answers to earlier requests, drop this one's, and close.
        st_->out.resize(std::min(st_->out.size(), pending_before_));
        co_await send_out();
        co_return false;
      }
    }
    if (!body_done_) co_await settle_body();
    if (broken_) co_return false;
    finish_response();
    if (close_after_ || core_.shutting_down.load()) {
      error_code ec = co_await send_out();
      if (!ec) co_await linger_close();
      co_return false;
    }
    // Answers to requests already received go out together with the ones that follow.
    if (st_->buffered() == 0 || st_->out.size() >= kMaxCoalesced) {
      OutBuffers rest{asio::buffer(st_->out)};
      error_code ec;
      if (!send_now(rest, 0, ec)) ec = co_await send_rest(rest);
      if (ec) co_return false;
    }
  } while (st_->buffered() > 0);
  co_return true;
}

// Reads until the head that has begun is complete or fails.
asio::awaitable<ParseStatus> Connection::read_head() {
  for (;;) {
    if (!st_->out.empty()) {
      error_code ec = co_await send_out();
      if (ec) co_return ParseStatus::need_more;
    }
    st_->make_room();
    auto [ec, n] = co_await sock_.async_read_some(
        asio::buffer(st_->buf + st_->end, st_->cap - st_->end), use_tuple);
    if (ec) {
      peer_gone_ = true;
      co_return ParseStatus::need_more;
    }
    st_->end += n;
    ParseStatus s = st_->parser.parse(st_->data(), st_->head);
    if (s != ParseStatus::need_more) co_return s;
  }
}

void Connection::start_request() {
  ConnState& st = *st_;
  RequestHead& h = st.head;
  st.start += st.parser.head_size();
  st.shrink_buffer();

  pending_before_ = st.out.size();
  wrote_header_ = committed_ = no_body_ = handler_date_ = handler_connection_ = false;
  framing_ = Framing::none;
  declared_ = -1;
  written_ = 0;
  close_after_ = !h.keep_alive;
  is_head_ = h.method == "HEAD";
  st.resp_header.clear();
  st.hdr.clear();
  st.body_len = 0;

  body_framing_ = h.framing;
  body_remaining_ = h.framing == BodyFraming::length ? h.content_length : 0;
  body_done_ = h.framing == BodyFraming::none;
  body_malformed_ = false;
  body_error_ = {};
  expect_ = h.expect_continue;
  sent_100_ = false;
  if (h.framing == BodyFraming::chunked) st.chunked.reset();

  Request& r = st.req;
  r.method = h.method;
  r.target = h.target;
  r.url = h.url;
  r.major = h.major;
  r.minor = h.minor;
  r.host = h.host;
  r.header = &h.header;
  r.content_length = h.framing == BodyFraming::chunked ? -1 : static_cast<std::int64_t>(h.content_length);
  r.body = this;
}

// ---- the answer ----

void Connection::write_header(int status) {
  if (wrote_header_) return;
  if (status < 100 || status > 999) status = 500;
  wrote_header_ = true;
  no_body_ = (status >= 100 && status < 200) || status == 204 || status == 304;

  std::string& hdr = st_->hdr;
  hdr.assign("HTTP/1.1 ");
  append_number(hdr, static_cast<std::uint64_t>(status));
  hdr.push_back(' ');
  std::string_view text = status_text(status);
  if (text.empty()) {
    hdr.append("status code ");
    append_number(hdr, static_cast<std::uint64_t>(status));
  } else {
    hdr.append(text);
  }
  hdr.append("\r\n");

  for (const Header::Field& f : st_->resp_header) {
    if (!is_token(f.name)) continue;
    if (iequals(f.name, "Content-Length")) {
      std::uint64_t v = 0;
      auto [p, e] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), v);
      if (declared_ < 0 && !no_body_ && e == std::errc() && p == f.value.data() + f.value.size() &&
          !f.value.empty() && f.value.front() != '+' && v <= static_cast<std::uint64_t>(INT64_MAX)) {
        declared_ = static_cast<std::int64_t>(v);
      }
      continue;
    }
    if (iequals(f.name, "Transfer-Encoding")) continue;  // framing is the server's
    if (iequals(f.name, "Date")) handler_date_ = true;
    if (iequals(f.name, "Connection")) {
      handler_connection_ = true;
      if (has_token(f.value, "close")) close_after_ = true;
    }
    hdr.append(f.name);
    hdr.append(": ");
    // A value cannot end the header early: CR and LF become spaces.
    std::size_t at = hdr.size();
    hdr.append(f.value);
    for (std::size_t i = at; i < hdr.size(); ++i) {
      if (hdr[i] == '\r' || hdr[i] == '\n') hdr[i] = ' ';
    }
    hdr.append("\r\n");
  }
}

void Connection::commit(Framing f, std::uint64_t length) {
  const RequestHead& h = st_->head;
  framing_ = f;
  committed_ = true;
  if (f == Framing::close || core_.shutting_down.load()) close_after_ = true;
  std::string& out = st_->out;
  out.append(st_->hdr);
  if (!handler_connection_) {
    if (close_after_) {
      // A plain HTTP/1.0 exchange closes anyway; say so where the client expected otherwise.
      if (h.proto_at_least(1, 1) || h.keep_alive || h.client_close) out.append("Connection: close\r\n");
    } else if (!h.proto_at_least(1, 1)) {
      out.append("Connection: keep-alive\r\n");
    }
  }
  if (f == Framing::length) {
    out.append("Content-Length: ");
    append_number(out, length);
    out.append("\r\n");
  } else if (f == Framing::chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  }
  if (!handler_date_) {
    out.append("Date: ");
    out.append(http_date_now());
    out.append("\r\n");
  }
  out.append("\r\n");
}

// The body outgrew the buffer while the handler is still writing.
void Connection::commit_streaming() {
  if (declared_ >= 0) commit(Framing::length, static_cast<std::uint64_t>(declared_));
  else if (st_->head.proto_at_least(1, 1)) commit(Framing::chunked);
  else commit(Framing::close);
}

asio::awaitable<error_code> Connection::send_out(asio::const_buffer a, asio::const_buffer b, asio::const_buffer c,
                                                 asio::const_buffer d, int flags) {
  OutBuffers bufs{asio::buffer(st_->out), a, b, c, d};
  error_code ec;
  if (!send_now(bufs, flags, ec)) ec = co_await send_rest(bufs);
  co_return ec;
}

bool Connection::send_now(OutBuffers& bufs, int flags, error_code& ec) {
  if (broken_) {
    ec = make_error_code(errc::response_failed);
    return true;
  }
  std::size_t total = asio::buffer_size(bufs);
  ec = {};
  if (total == 0) return true;
  // One gathered write straight away: the socket is non-blocking, so this takes what the kernel
  // accepts now. Only a full send buffer costs a wait for the event loop.
  std::size_t n = sock_.send(bufs, flags, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {}, n = 0;
  if (!ec && n < total) {
    for (asio::const_buffer& buf : bufs) {
      std::size_t k = std::min(n, buf.size());
      buf += k;
      n -= k;
    }
    return false;
  }
  sent(ec);
  return true;
}

asio::awaitable<error_code> Connection::send_rest(OutBuffers bufs) {
  auto [ec, n] = co_await asio::async_write(sock_, bufs, use_tuple);
  sent(ec);
  co_return ec;
}

void Connection::sent(error_code ec) {
  st_->out.clear();
  pending_before_ = 0;
  if (ec) {
    broken_ = true;
    close_after_ = true;
  }
}

// Sends pending bytes, the buffered body and extra, framed as the answer's body.
asio::awaitable<error_code> Connection::send_body(std::string_view extra, int flags) {
  std::size_t len = st_->body_len + extra.size();
  asio::const_buffer pre, post;
  if (framing_ == Framing::chunked && len > 0) {
    auto r = std::to_chars(chunk_line_, chunk_line_ + sizeof chunk_line_ - 2, len, 16);
    r.ptr[0] = '\r';
    r.ptr[1] = '\n';
    pre = asio::buffer(chunk_line_, static_cast<std::size_t>(r.ptr + 2 - chunk_line_));
    post = asio::buffer("\r\n", 2);
  }
  error_code ec = co_await send_out(pre, asio::buffer(st_->body, st_->body_len), asio::buffer(extra), post, flags);
  st_->body_len = 0;
  co_return ec;
}

void Connection::append_body_to_out() {
  ConnState& st = *st_;
  if (st.body_len == 0) return;
  if (framing_ == Framing::chunked) {
    auto r = std::to_chars(chunk_line_, chunk_line_ + sizeof chunk_line_, st.body_len, 16);
    st.out.append(chunk_line_, r.ptr);
    st.out.append("\r\n");
    st.out.append(st.body, st.body_len);
    st.out.append("\r\n");
  } else {
    st.out.append(st.body, st.body_len);
  }
  st.body_len = 0;
}

asio::awaitable<IoResult> Connection::write(std::string_view data) {
  if (!wrote_header_) write_header(200);
  if (broken_) co_return IoResult{0, make_error_code(errc::response_failed)};
  std::size_t n = data.size();
  if (no_body_) co_return IoResult{n, {}};
  error_code err;
  if (declared_ >= 0) {
    std::uint64_t room = static_cast<std::uint64_t>(declared_) - written_;
    if (n > room) {
      n = static_cast<std::size_t>(room);
      data = data.substr(0, n);
      err = make_error_code(errc::content_length_exceeded);
    }
  }
  written_ += n;
  if (is_head_) co_return IoResult{n, err};
  ConnState& st = *st_;
  if (st.body_len + n <= kBodyBufferSize) {
    std::memcpy(st.body + st.body_len, data.data(), n);
    st.body_len += n;
    co_return IoResult{n, err};
  }
  if (!committed_) commit_streaming();
  error_code ec = co_await send_body(data);
  if (ec) co_return IoResult{0, ec};
  co_return IoResult{n, err};
}

asio::awaitable<IoResult> Connection::send_file(int fd, std::uint64_t offset, std::uint64_t count) {
  if (!wrote_header_) write_header(200);
  if (broken_) co_return IoResult{0, make_error_code(errc::response_failed)};
  if (no_body_) co_return IoResult{static_cast<std::size_t>(count), {}};
  error_code err;
  if (declared_ >= 0 && count > static_cast<std::uint64_t>(declared_) - written_) {
    count = static_cast<std::uint64_t>(declared_) - written_;
    err = make_error_code(errc::content_length_exceeded);
  }
  if (is_head_) {
    written_ += count;
    co_return IoResult{static_cast<std::size_t>(count), err};
  }
  ConnState& st = *st_;
  // A small file joins the buffered body and goes out with the header block.
  if (st.body_len + count <= kBodyBufferSize) {
    std::size_t got = 0;
    while (got < count) {
      ssize_t r = ::pread(fd, st.body + st.body_len + got, count - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) co_return IoResult{got, error_code(errno, boost::system::system_category())};
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    st.body_len += got;
    written_ += got;
    co_return IoResult{got, got < count ? make_error_code(errc::body_truncated) : err};
  }

  if (!committed_) commit_streaming();
  // Header block and buffered body first, then the chunk line when chunked.
  if (framing_ == Framing::chunked) {
    append_body_to_out();
    auto r = std::to_chars(chunk_line_, chunk_line_ + sizeof chunk_line_ - 2, count, 16);
    r.ptr[0] = '\r';
    r.ptr[1] = '\n';
    st.out.append(chunk_line_, r.ptr + 2);
  }
  // One gathered write for all of it, held back (MSG_MORE) to share segments with the file.
  if (error_code ec = co_await send_body({}, MSG_MORE); ec) co_return IoResult{0, ec};

  // The bytes go from the file to the socket without passing through this process.
  std::uint64_t sent = 0;
  off_t off = static_cast<off_t>(offset);
  while (sent < count) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, 1u << 30));
    ssize_t r = ::sendfile(sock_.native_handle(), fd, &off, want);
    if (r > 0) {
      sent += static_cast<std::uint64_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [ec] = co_await sock_.async_wait(tcp::socket::wait_write, use_tuple);
      if (ec) {
        broken_ = close_after_ = true;
        co_return IoResult{static_cast<std::size_t>(sent), ec};
      }
      continue;
    }
    if (r < 0 && (errno == EINVAL || errno == ENOSYS) && sent == 0) {
      IoResult fr = co_await send_file_fallback(fd, offset, count);
      sent = fr.n;
      if (fr.ec) {
        written_ += sent;
        co_return fr;
      }
      break;
    }
    // The file ended early or failed: the framing promised more than can be sent.
    error_code ec = r == 0 ? make_error_code(errc::body_truncated) : error_code(errno, boost::system::system_category());
    broken_ = close_after_ = true;
    written_ += sent;
    co_return IoResult{static_cast<std::size_t>(sent), ec};
  }
  written_ += sent;
  if (framing_ == Framing::chunked) st.out.append("\r\n");
  co_return IoResult{static_cast<std::size_t>(sent), err};
}

asio::awaitable<IoResult> Connection::send_file_fallback(int fd, std::uint64_t offset, std::uint64_t count) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::unique_ptr<char[]> piece(new char[kPiece]);
  std::uint64_t sent = 0;
  while (sent < count) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, kPiece));
    ssize_t r = ::pread(fd, piece.get(), want, static_cast<off_t>(offset + sent));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      broken_ = close_after_ = true;
      co_return IoResult{static_cast<std::size_t>(sent),
                         r == 0 ? make_error_code(errc::body_truncated) : error_code(errno, boost::system::system_category())};
    }
    if (error_code ec = co_await send_out(asio::buffer(piece.get(), static_cast<std::size_t>(r))); ec) {
      co_return IoResult{static_cast<std::size_t>(sent), ec};
    }
    sent += static_cast<std::uint64_t>(r);
  }
  co_return IoResult{static_cast<std::size_t>(sent), {}};
}

// Completes the answer once the handler is done and the request body settled.
void Connection::finish_response() {
  ConnState& st = *st_;
  if (body_malformed_ && !wrote_header_ && st.body_len == 0) {
    // The body's framing broke while the handler read it and the handler answered nothing.
    error_response(st.out, errc::bad_chunked_encoding, is_head_);
    committed_ = close_after_ = true;
    return;
  }
  if (!wrote_header_) write_header(200);
  if (!committed_) {
    if (no_body_) {
      commit(Framing::none);
    } else if (declared_ >= 0) {
      if (!is_head_ && written_ < static_cast<std::uint64_t>(declared_)) close_after_ = true;
      commit(Framing::length, static_cast<std::uint64_t>(declared_));
    } else if (is_head_) {
      if (written_ > 0 && written_ <= kBodyBufferSize) commit(Framing::length, written_);
      else commit(Framing::none);
    } else {
      commit(Framing::length, st.body_len);
    }
    if (is_head_ || no_body_) st.body_len = 0;
    append_body_to_out();
    return;
  }
  append_body_to_out();
  if (framing_ == Framing::chunked) st.out.append("0\r\n\r\n");
  if (framing_ == Framing::length && written_ < static_cast<std::uint64_t>(declared_)) close_after_ = true;
}

// ---- the request body ----

void Connection::body_failed(error_code ec) {
  body_error_ = ec;
  close_after_ = true;
  if (ec != errc::bad_chunked_encoding) peer_gone_ = true;
}

// Reads more bytes from the peer into the (empty or compacted) read buffer.
asio::awaitable<error_code> Connection::fill_buffer() {
  if (!st_->out.empty()) {
    if (error_code ec = co_await send_out(); ec) co_return ec;
  }
  ConnState& st = *st_;
  if (st.start == st.end) st.start = st.end = 0;
  st.make_room();
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(st.buf + st.end, st.cap - st.end), use_tuple);
  if (ec) co_return ec == asio::error::eof ? make_error_code(errc::body_truncated) : ec;
  st.end += n;
  co_return error_code{};
}

asio::awaitable<IoResult> Connection::read(std::span<char> buf) {
  if (body_error_) co_return IoResult{0, body_error_};
  if (body_done_) co_return IoResult{0, asio::error::eof};
  if (buf.empty()) co_return IoResult{0, {}};
  ConnState& st = *st_;
  if (expect_ && !sent_100_) {
    // No 100 once the answer has begun, or when the client sent the body without waiting.
    sent_100_ = true;
    if (!committed_ && st.buffered() == 0) {
      st.out.append(k100Continue);
      if (error_code ec = co_await send_out(); ec) {
        body_failed(ec);
        co_return IoResult{0, ec};
      }
    }
  }

  if (body_framing_ == BodyFraming::length) {
    if (st.buffered() == 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), body_remaining_));
      if (want >= kDirectReadMin) {
        if (!st.out.empty()) {
          if (error_code ec = co_await send_out(); ec) co_return IoResult{0, ec};
        }
        auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), want), use_tuple);
        if (ec) {
          body_failed(ec == asio::error::eof ? make_error_code(errc::body_truncated) : ec);
          co_return IoResult{0, body_error_};
        }
        body_remaining_ -= n;
        body_done_ = body_remaining_ == 0;
        co_return IoResult{n, {}};
      }
      if (error_code ec = co_await fill_buffer(); ec) {
        body_failed(ec);
        co_return IoResult{0, ec};
      }
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), body_remaining_, st.buffered()}));
    std::memcpy(buf.data(), st.buf + st.start, n);
    st.start += n;
    body_remaining_ -= n;
    body_done_ = body_remaining_ == 0;
    co_return IoResult{n, {}};
  }

  // chunked
  for (;;) {
    if (st.buffered() > 0) {
      auto r = st.chunked.decode(st.buf + st.start, st.buffered(), buf.data(), buf.size());
      st.start += r.consumed;
      if (r.status == ChunkedDecoder::Status::error) {
        body_malformed_ = true;
        body_failed(make_error_code(errc::bad_chunked_encoding));
        co_return IoResult{0, body_error_};
      }
      if (r.status == ChunkedDecoder::Status::done) body_done_ = true;
      if (r.produced > 0) co_return IoResult{r.produced, {}};
      if (body_done_) co_return IoResult{0, asio::error::eof};
    }
    if (error_code ec = co_await fill_buffer(); ec) {
      body_failed(ec);
      co_return IoResult{0, ec};
    }
  }
}

// After the handler: read what it left of the body so the connection can serve the next request,
// or mark the connection to close when that is not worth it or not possible.
asio::awaitable<void> Connection::settle_body() {
  if (body_error_ || (expect_ && !sent_100_) ||
      (body_framing_ == BodyFraming::length && body_remaining_ > kMaxDrain)) {
    close_after_ = true;
    co_return;
  }
  ConnState& st = *st_;
  std::uint64_t budget = kMaxDrain;
  while (!body_done_) {
    if (st.buffered() > 0) {
      if (body_framing_ == BodyFraming::length) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(body_remaining_, st.buffered()));
        st.start += n;
        body_remaining_ -= n;
        body_done_ = body_remaining_ == 0;
      } else {
        auto r = st.chunked.decode(st.buf + st.start, st.buffered(), nullptr, budget);
        st.start += r.consumed;
        budget -= r.produced;
        if (r.status == ChunkedDecoder::Status::error) {
          body_failed(make_error_code(errc::bad_chunked_encoding));
          co_return;
        }
        if (r.status == ChunkedDecoder::Status::done) body_done_ = true;
        else if (budget == 0) {
          close_after_ = true;
          co_return;
        }
      }
      continue;
    }
    if (error_code ec = co_await fill_buffer(); ec) {
      body_failed(ec);
      co_return;
    }
  }
}

// ---- closing ----

// Ends the connection after a final answer: stops sending, then reads and drops what the peer
// still sends for a short while, so the close does not reset the answer away before it is read.
asio::awaitable<void> Connection::linger_close() {
  link_.phase = Phase::closing;
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (peer_gone_ || link_.killed || ec) co_return;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(sock_.get_executor(), kLinger);
  co_await (discard_input() || timer.async_wait(use_tuple));
}

asio::awaitable<void> Connection::discard_input() {
  if (!st_) st_ = worker_.take_state();
  std::size_t total = 0;
  while (total < kMaxDrain && !link_.killed) {
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(st_->buf, st_->cap), use_tuple);
    if (ec) break;
    total += n;
  }
}

}  // namespace http::detail
