#pragma once
// Incremental reader of an HTTP/1.1 request head (request line and header section) over the bytes
// a connection has received. It touches no socket: the caller hands it every byte of the request
// received so far, from the request's first byte, and calls again when more arrive.
//
// Ownership: the parser keeps only offsets; everything the handler sees is copied into RequestHead,
// whose strings keep their capacity across requests, so the caller may move or compact its buffer
// between calls. Not thread-safe; one parser per connection.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/header.h"

namespace http {

// Request line + header lines + the empty line that ends them, counted afresh for each request.
inline constexpr std::size_t kMaxRequestHead = 1052672;

enum class ParseStatus : std::uint8_t {
  need_more,              // the head is not complete yet
  complete,               // head_size() bytes form a valid head
  bad_request,            // answer 400 and close
  header_too_large,       // answer 431 and close
  not_implemented,        // a transfer coding other than chunked: answer 501 and close
  version_not_supported,  // a well-formed version other than HTTP/1.x: answer 505 and close
};

enum class BodyFraming : std::uint8_t { none, length, chunked };

struct RequestHead {
  std::string method;
  std::string target;
  int major = 1;
  int minor = 1;
  Header header;
  std::string path_storage;  // decoded path; url.path views it
  URL url;                   // raw_path/raw_query view target
  std::string_view host;     // from an absolute-form target, else the Host field; views this head
  BodyFraming framing = BodyFraming::none;
  std::uint64_t content_length = 0;  // when framing is length
  bool keep_alive = true;       // the client allows another request on this connection
  bool client_close = false;    // the client sent "Connection: close"
  bool expect_continue = false; // "Expect: 100-continue" on HTTP/1.1

  bool proto_at_least(int maj, int min) const { return http::proto_at_least(major, minor, maj, min); }
};

class RequestParser {
 public:
  explicit RequestParser(std::size_t limit = kMaxRequestHead) : limit_(limit) {}

  // Forgets the previous request; the next parse() starts a new head.
  void reset();

  // data holds every byte of this request received so far (it may be longer than the head). Fills
  // head as lines complete; head is valid once complete is returned.
  ParseStatus parse(std::string_view data, RequestHead& head);

  // Bytes of data that form the head (leading empty lines included), once complete.
  std::size_t head_size() const { return head_size_; }
  // A short fixed reason for the last failure ("" otherwise); never contains client bytes.
  std::string_view error() const { return error_; }

 private:
  ParseStatus fail(ParseStatus s, std::string_view why) {
    error_ = why;
    return s;
  }
  ParseStatus request_line(std::string_view line, RequestHead& head);
  ParseStatus header_line(std::string_view line, RequestHead& head);
  ParseStatus finish(RequestHead& head);

  std::size_t limit_;
  std::size_t pos_ = 0;   // start of the first line not yet consumed
  std::size_t scan_ = 0;  // where the search for the next LF resumes
  std::size_t head_size_ = 0;
  bool in_headers_ = false;
  std::string_view error_;

  // What the header section said about framing, gathered line by line.
  int host_count_ = 0;
  bool have_length_ = false;
  bool length_conflict_ = false;
  std::uint64_t length_ = 0;
  bool have_te_ = false;
  bool te_malformed_ = false;
  bool te_last_chunked_ = false;
  int te_chunked_ = 0;
  int te_other_ = 0;
  bool conn_close_ = false;
  bool conn_keep_alive_ = false;
  bool expect_continue_ = false;
};

// Fixed answers of the server itself (status line, headers and body), for the statuses above.
std::string_view error_response(ParseStatus s);

}  // namespace http
