#pragma once
// The interface between the HTTP server and the code that answers requests: a request with a
// streamed body, a response writer, and the handler that takes both, a coroutine of the loop's
// task type (loop/task.h) that its connection owns and ends with it.

#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/address.h"
#include "base/io_error.h"
#include "base/number.h"
#include "http/header.h"
#include "http/request_fields.h"
#include "loop/io_result.h"
#include "loop/task.h"

namespace http {

using error_code = std::error_code;
// The request path's coroutine type and I/O outcome are the loop's.
using loop::IoResult;
using loop::run_to_completion;
using loop::Task;

// A request body, read as a stream so a body of any size is handled in constant memory.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to buf.size() bytes; {0, eof} at the end of the body. The first read of a request
  // that sent "Expect: 100-continue" sends "100 Continue" first. Other errors (http/error.h):
  // errc::body_truncated when the client went away, errc::bad_chunked_encoding; after either the
  // connection closes once the answer is sent.
  virtual Task<IoResult> read(std::span<char> buf) = 0;
};

// Whether the protocol version major.minor is at least want_major.want_minor.
constexpr bool proto_at_least(int major, int minor, int want_major, int want_minor) {
  return major > want_major || (major == want_major && minor >= want_minor);
}

struct URL {
  std::string_view path;       // percent-decoded path
  std::string_view raw_path;   // the path exactly as the client wrote it (without the query)
  std::string_view raw_query;  // after "?", without it; "" when there is none
};

// The receive stamping of the connection a request came on, as a handler may ask for it.
class ReceiveStamping {
 public:
  // Asks that the later requests of this connection carry the kernel's receive time
  // (Request::received), which costs a little on every receive from then on.
  virtual void stamp_receives() = 0;

 protected:
  ~ReceiveStamping() = default;
};

struct Request {
  std::string_view method;
  std::string_view target;  // request-target exactly as sent ("*", "/a?b", "http://h/a")
  URL url;
  int major = 1;
  int minor = 1;
  std::string_view host;
  const RequestFields* header = nullptr;
  // -1 when the length is not known in advance (chunked), else the declared length.
  std::int64_t content_length = 0;
  Body* body = nullptr;
  // The pattern of the route that serves the request ("GET /api/healthz"), set by the router as it
  // dispatches; empty when the router answers by itself.
  std::string_view route;
  // The client's address and port as the connection was accepted (unknown when there was none),
  // held by the connection's socket, which outlives its requests; nullptr outside a connection.
  const base::Address* peer = nullptr;
  // When the kernel received the request's bytes (CLOCK_REALTIME, as the socket stamps them): the
  // latest receive that brought any of them, or later. {0, 0} when not known, as it is until a
  // handler asks for it (receive_stamping). Lets the file server tell which changes to its files
  // came before the client sent the request.
  timespec received{};
  // The connection's, valid while the request is served; nullptr when there is none to ask.
  ReceiveStamping* receive_stamping = nullptr;

  bool proto_at_least(int maj, int min) const { return http::proto_at_least(major, minor, maj, min); }
};

// An open file that an answer's body is sent from, and what the answer's head was made from: the
// file's size and times as fstat(2) gave them then. The body holds only bytes the file held while
// it still had that size and those times: every byte is copied (by a read, or by the kernel from
// mapped when a send copies it) before the file is looked at again, and the last bytes go out only
// once that shows it unchanged; otherwise the answer is cut short and its connection closed. A
// write or truncation stamps the times, or changes the size, before it touches any byte, so bytes
// of a change always show in that look.
struct FileBody {
  int fd = -1;
  std::int64_t size = 0;
  timespec mtime{};
  timespec ctime{};
  // The whole file mapped read-only and shared (what the file's page cache holds), or empty. Only
  // ever handed to the kernel to copy from: past the end of a file truncated meanwhile, touching
  // it would fault.
  std::string_view mapped;
  // Which file the descriptor named then, so bytes read from it are never taken for another
  // file's that a later descriptor of the same number names.
  dev_t dev = 0;
  ino_t ino = 0;

  static FileBody of(int fd, const struct stat& st, std::string_view mapped = {}) {
    return {fd, st.st_size, st.st_mtim, st.st_ctim, mapped, st.st_dev, st.st_ino};
  }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the status is written have no effect.
  virtual Header& header() = 0;
  // Writes the status line and the headers (into the output buffer). Only the first call counts.
  virtual void write_header(int status) = 0;
  // write_header(status) as if the fields of lines ("Name: value\r\n" each, names canonical,
  // none of Content-Length, Transfer-Encoding, Connection or Date) and then, unless it is -1,
  // Content-Length: content_length had been added to header() first: for a handler that keeps an
  // answer's fixed fields as one prepared run. By default it adds them so.
  virtual void write_header_with(int status, std::string_view lines, std::int64_t content_length) {
    Header& h = header();
    while (!lines.empty()) {
      const std::size_t end = lines.find("\r\n");
      const std::string_view line = lines.substr(0, end);
      const std::size_t colon = line.find(':');
      h.add(line.substr(0, colon), line.substr(colon + 2));
      lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
    }
    if (content_length >= 0) {
      char digits[base::kMaxNumberSize];
      h.add("Content-Length", std::string_view(digits, base::write_number(digits, content_length)));
    }
    write_header(status);
  }
  // Writes body bytes, writing status 200 first when no status was written. Bytes are buffered
  // (2048 bytes); a full buffer is sent with chunked framing unless Content-Length was set.
  // For HEAD, and for statuses that carry no body, bytes are counted but never sent. Bytes past a
  // Content-Length the handler set are cut off with errc::content_length_exceeded.
  virtual Task<IoResult> write(std::string_view data) = 0;
  // Sends count bytes of file from offset, as FileBody describes. Same rules as write(); the
  // handler is expected to have set Content-Length. file.fd may be shared with other requests at
  // the same moment (the file server keeps descriptors open across requests): it is read by
  // position only, never through its file offset. A file found changed ends the answer with
  // errc::file_changed.
  // The writer keeps its own copy of file: only the descriptor and the mapping it names must stay
  // open until the returned task has ended.
  virtual Task<IoResult> send_file(FileBody file, std::uint64_t offset, std::uint64_t count) = 0;
};

// What became of one answer, as the server finished it: what the metrics and the access log tell.
struct AnswerRecord {
  // The header block went out (false: the connection closed with no answer, as after a handler
  // that threw before writing anything).
  bool committed = false;
  // As the client gets it; 500 for a handler that threw before its answer began.
  int status = 0;
  // Body bytes of the answer framed and handed to the kernel: none for HEAD or a status without a
  // body, never more than a Content-Length the handler declared.
  std::uint64_t body_bytes = 0;
  bool closes = false;  // the connection closes after this answer
  // The HTTP server answered by itself (a refused head, "OPTIONS *"); the router never saw it.
  bool server_answered = false;
  // CLOCK_REALTIME: when the kernel received the request's first bytes (a clock reading as the
  // server took them up when the kernel gave no stamp), and when the answer's last byte was handed
  // to the kernel.
  timespec received{};
  timespec finished{};
};

// Told of what the server's connections do, on the thread that serves each connection. Every
// request whose head was read gets exactly one request_started() and then one answer_finished(),
// the requests the server answers by itself included. Must not throw; must outlive the server.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void connection_accepted() noexcept {}
  virtual void request_started() noexcept {}
  // r is valid for the call only; for a refused head it holds what the request line gave.
  virtual void answer_finished(const Request& r, const AnswerRecord& a) noexcept = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<void> serve(ResponseWriter& w, Request& r) = 0;
};

// A handler made from a callable.
class HandlerFunc final : public Handler {
 public:
  using Fn = std::function<Task<void>(ResponseWriter&, Request&)>;
  explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  Task<void> serve(ResponseWriter& w, Request& r) override { return fn_(w, r); }

 private:
  Fn fn_;
};

// Status text of a code ("Not Found"); "" for unknown codes.
std::string_view status_text(int code);

}  // namespace http
