#pragma once
// Incremental reader of an HTTP/1.1 request head (request line and header section) over the bytes
// a connection has received; it touches no socket.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/error.h"
#include "http/handler.h"
#include "http/header.h"
#include "http/limits.h"
#include "http/request_fields.h"

namespace http {

enum class ParseStatus : std::uint8_t {
  need_more,  // the head is not complete yet
  complete,   // head_size() bytes form a valid head
  error,      // refused: error() says why (http/error.h) and error_response() gives the answer
};

enum class BodyFraming : std::uint8_t { none, length, chunked };

// The method, target and fields view the head's one copy in header (header.head()): a head is
// therefore neither copied nor moved.
struct RequestHead {
  RequestHead() = default;
  RequestHead(const RequestHead&) = delete;
  RequestHead& operator=(const RequestHead&) = delete;

  std::string_view method;
  std::string_view target;
  int major = 1;
  int minor = 1;
  RequestFields header;
  std::string path_storage;  // decoded path when it differs from the raw one; url.path views it
  URL url;                   // raw_path/raw_query view target
  std::string_view host;     // from an absolute-form target, else the Host field; views this head
  BodyFraming framing = BodyFraming::none;
  std::uint64_t content_length = 0;  // when framing is length
  // Another request may follow on this connection: the client allows it, and the head held no
  // field whose name only resembles a framing field ("Transfer_Encoding", "Content-Length-"),
  // which an intermediary might have taken for the real one and framed the message by.
  bool keep_alive = true;
  bool client_close = false;     // the client sent "Connection: close"
  bool expect_continue = false;  // "Expect: 100-continue" on HTTP/1.1

  bool proto_at_least(int maj, int min) const { return http::proto_at_least(major, minor, maj, min); }
  // Makes the head what a new one is, keeping the memory its strings and header buffer hold.
  void reset();
};

// The caller hands parse() every byte of the request received so far, from the request's first
// byte, and calls again when more arrive. The parser keeps only offsets; everything the handler
// sees is copied into RequestHead, whose strings keep their capacity across requests, so the
// caller may move or compact its buffer between calls. The field lines go over in one copy once
// the head is complete (http/request_fields.h): the copy costs the bytes of those lines and
// nothing per field, whatever the shape of the head. Not thread-safe; one parser per connection.
class RequestParser {
 public:
  explicit RequestParser(std::size_t limit = kMaxRequestHead) : limit_(limit) {}

  // Forgets the previous request; the next parse() starts a new head.
  void reset();
  // Whether nothing has been parsed since the last reset() (or since construction): every other
  // member changes only once a line has been consumed or an error found.
  bool fresh() const { return pos_ == 0 && scan_ == 0 && head_size_ == 0 && !begun_ && error_ == errc{}; }

  // data holds every byte of this request received so far (it may be longer than the head). Fills
  // head as lines complete; head is valid once complete is returned.
  ParseStatus parse(std::string_view data, RequestHead& head);

  // Whether the bytes parsed so far hold the first byte of a request: anything but the empty lines
  // that may come before the request line (a CR at the end may still be the start of one).
  bool request_begun() const { return begun_; }
  // Bytes of data that form the head (leading empty lines included), once complete.
  std::size_t head_size() const { return head_size_; }
  // Why the last parse() returned error; empty otherwise.
  std::error_code error() const { return error_ == errc{} ? std::error_code() : make_error_code(error_); }
  // Whether the request line, as far as it was read, names the method HEAD: an answer to the
  // refused request then carries no body.
  bool head_request() const { return head_request_; }

 private:
  ParseStatus fail(errc why) {
    error_ = why;
    return ParseStatus::error;
  }
  ParseStatus request_line(std::string_view line, RequestHead& head);
  ParseStatus header_line(std::string_view line);
  ParseStatus finish(std::string_view data, RequestHead& head);

  std::size_t limit_;
  std::size_t pos_ = 0;   // start of the first line not yet consumed
  std::size_t scan_ = 0;  // where the search for the next LF resumes
  std::size_t head_size_ = 0;
  std::size_t line_at_ = 0;       // where the request line starts (after empty lines)
  std::size_t fields_begin_ = 0;  // where the field lines start
  std::size_t method_size_ = 0, target_at_ = 0, target_size_ = 0;
  std::size_t fields_ = 0;      // field lines read
  const char* base_ = nullptr;  // the data of the parse() under way
  bool in_headers_ = false;
  bool head_request_ = false;
  bool begun_ = false;
  errc error_{};  // none yet: no error_code is made for a head that parses

  // What the header section said about framing, gathered line by line.
  int host_count_ = 0;
  std::size_t host_at_ = 0, host_size_ = 0;  // the Host field's value in data
  bool have_length_ = false;
  std::uint64_t length_ = 0;
  bool framing_lookalike_ = false;
  bool have_te_ = false;
  bool te_malformed_ = false;
  bool te_last_chunked_ = false;
  int te_chunked_ = 0;
  int te_other_ = 0;
  bool conn_close_ = false;
  bool conn_keep_alive_ = false;
  bool expect_continue_ = false;
};

}  // namespace http
