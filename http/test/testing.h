#pragma once
// Test doubles for handlers: a response recorder and a request body held in memory, plus a way to
// run a handler to completion without a network.

#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "base/io_error.h"
#include "http/handler.h"
#include "http/url.h"

namespace http::testing {

class ResponseRecorder final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void write_header(int status) override {
    if (wrote_header) return;
    wrote_header = true;
    code = status;
    sent_header = header_;
  }
  Task<IoResult> write(std::string_view data) override {
    if (!wrote_header) write_header(200);
    body.append(data);
    co_return IoResult{data.size(), {}};
  }
  // Takes the bytes from the mapping when there is one, as the kernel would when sending them.
  Task<IoResult> send_file(FileBody file, std::uint64_t offset, std::uint64_t count) override {
    if (!wrote_header) write_header(200);
    if (offset <= file.mapped.size() && count <= file.mapped.size() - offset) {
      ++mapped_sends;
      body.append(file.mapped.substr(offset, count));
      co_return IoResult{static_cast<std::size_t>(count), {}};
    }
    std::string buf(count, '\0');
    ssize_t n = ::pread(file.fd, buf.data(), count, static_cast<off_t>(offset));
    if (n < 0) co_return IoResult{0, error_code(errno, std::system_category())};
    buf.resize(static_cast<std::size_t>(n));
    body.append(buf);
    co_return IoResult{buf.size(), {}};
  }

  int code = 200;
  bool wrote_header = false;
  Header sent_header;  // the headers as they were when the status was written
  std::string body;
  int mapped_sends = 0;  // bodies taken from a file's mapping

 private:
  Header header_;
};

// A body served from a string, in pieces of at most `piece` bytes.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data, std::size_t piece = 1 << 20) : data_(std::move(data)), piece_(piece) {}
  Task<IoResult> read(std::span<char> buf) override {
    if (pos_ >= data_.size()) co_return IoResult{0, base::io_error::eof};
    std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{n, {}};
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Runs handler.serve(w, r) to completion on the calling thread; the doubles above never wait.
inline void serve(Handler& handler, ResponseWriter& w, Request& r) { run_to_completion(handler.serve(w, r)); }

}  // namespace http::testing

namespace http::testing {

// A request whose strings it owns, for calling handlers directly.
struct OwnedRequest {
  OwnedRequest(std::string method_, std::string target_, std::string body_ = {})
      : method(std::move(method_)), target(std::move(target_)), body_size(body_.size()), body(std::move(body_)) {
    reparse();
  }
  // Call after changing target.
  void reparse() {
    req = Request{};
    req.method = method;
    req.target = target;
    parse_request_target(target, path_storage, req.url);
    req.header = &header;
    req.content_length = static_cast<std::int64_t>(body_size);
    req.body = &body;
  }

  std::string method, target;
  std::size_t body_size;
  std::string path_storage;
  RequestFields header;
  StringBody body;
  Request req;
};

}  // namespace http::testing
