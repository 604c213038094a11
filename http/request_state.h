#pragma once
// The buffers a connection needs while it serves requests, and the per-loop pool they come from.
// An idle connection holds none of this: a connection takes a state when bytes arrive and gives it
// back once no received byte is left, so a busy loop reuses a handful of states and stops
// allocating.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/chunked.h"
#include "http/handler.h"
#include "http/header.h"
#include "http/request_parser.h"

namespace http::detail {

inline constexpr std::size_t kReadBufferSize = 4096;
inline constexpr std::size_t kBodyBufferSize = 2048;

struct RequestState {
  RequestState();
  ~RequestState();
  RequestState(const RequestState&) = delete;
  RequestState& operator=(const RequestState&) = delete;

  // Received bytes: [start, end) are not consumed yet. buf is inline, or big for a large head.
  char* buf = inline_buf;
  std::size_t cap = kReadBufferSize;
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
  void make_room();
  // Gives back what a large request made the buffer grow to, once the rest fits the normal size.
  void shrink_buffer();
  // Ready for the next connection (or the next idle period of this one). True when it held memory
  // beyond its normal size, which has now gone back to the system.
  bool recycle();

 private:
  void resize(std::size_t n);
  // A grown buffer is mapped directly, so that giving it back returns it to the system at once
  // instead of leaving it with the allocator.
  char* big_ = nullptr;
  std::size_t big_size_ = 0;
};

// Per-loop free list of request states, bounded in count; touched only from the loop's thread.
class StatePool {
 public:
  std::unique_ptr<RequestState> take();
  void give(std::unique_ptr<RequestState> s);

 private:
  std::vector<std::unique_ptr<RequestState>> free_;
};

}  // namespace http::detail
