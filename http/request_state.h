#pragma once
// The buffers a connection needs while it serves requests, the per-loop pool they come from, and
// the bound on what unfinished heads may hold.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/header.h"
#include "http/request_fields.h"
#include "http/request_parser.h"

namespace http::detail {

inline constexpr std::size_t kReadBufferSize = 4096;
inline constexpr std::size_t kBodyBufferSize = 2048;

// The memory that unfinished request heads hold beyond each connection's normal read buffer (the
// grown read buffers and large copies of heads), summed over every connection of a server, and its
// bound. Shared by the server's loops.
class HeadMemory {
 public:
  // limit 0: default_limit().
  explicit HeadMemory(std::size_t limit = 0);

  // A quarter of the memory this process may use: the machine's, or less where its control group
  // sets a lower limit.
  static std::size_t default_limit();

  // Takes n bytes of the bound; false, taking nothing, when that would pass the limit.
  bool take(std::size_t n);
  // Takes n bytes whatever the limit: for memory already held that was not counted yet.
  void force(std::size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void give(std::size_t n);
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  std::atomic<std::size_t> used_{0};
  std::size_t limit_;
};

// An answer that waits in out for the send that carries its last byte, and a copy of its request
// as the observer is to see it then (the request's own fields are the next request's by then).
struct HeldAnswer {
  AnswerRecord record;
  Request req;
  RequestFields header;
  std::string text;  // the bytes req's views point at

  // Takes r's fields, each copied.
  void hold(const Request& r, const AnswerRecord& a);
};

// An idle connection holds none of this: a connection takes a state when bytes arrive and gives it
// back once no received byte is left, so a busy loop reuses a handful of states and stops
// allocating.
struct RequestState {
  explicit RequestState(HeadMemory* memory = nullptr);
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
  Request req;

  // The record of the answer being written, as the observer is told of it. The answer writer fills
  // it in as it goes (committed, status); the request body reads whether the answer has begun, and
  // marks it closing when the rest of the body cannot be got past. So each reads what it needs of
  // the other here, and neither refers to the other.
  AnswerRecord record;
  bool body_malformed = false;  // the body's chunked framing broke while the handler read it

  Header resp_header;
  std::string hdr;  // status line and handler fields, fixed when the status is written
  std::string out;  // bytes to send: answers to earlier pipelined requests, then this one's
  std::size_t body_len = 0;
  char body[kBodyBufferSize];
  std::string file_body;  // a file's bytes read for the answer being written, sent with its head
  char inline_buf[kReadBufferSize];
  // With an observer: the answers in out whose report waits for their send, the first held_count of held_answers.
  std::vector<std::unique_ptr<HeldAnswer>> held_answers;  // each where its request's views point
  std::size_t held_count = 0;

  std::size_t buffered() const { return end - start; }
  std::string_view data() const { return {buf + start, end - start}; }

  // Makes room after end for a read: moves unread bytes to the front, or grows the buffer (never
  // beyond the request-head limit, which the parser enforces first). False, changing nothing, when
  // growing would take the server's unfinished heads past their memory bound.
  [[nodiscard]] bool make_room();
  // Brings what the head's copy holds beyond its normal size into the memory bound; false
  // when that passes the bound.
  [[nodiscard]] bool account_head();
  // Gives back what a large request made the buffer grow to, once the rest fits the normal size.
  void shrink_buffer();
  // Makes the state what a new one is, keeping only memory of its normal size for reuse. True when
  // it held memory beyond that, which has now gone back to the system.
  bool recycle();

 private:
  [[nodiscard]] bool resize(std::size_t n);
  void charge(std::size_t held);
  // A grown buffer is mapped directly, so that giving it back returns it to the system at once
  // instead of leaving it with the allocator.
  char* big_ = nullptr;
  std::size_t big_size_ = 0;
  HeadMemory* memory_;
  std::size_t charged_ = 0;  // of memory_, for the grown buffer and the head's copy
};

// Per-loop free list of request states, bounded in count; touched only from the loop's thread.
// A state comes out of it as a newly made one is. A state given back is recycled in every build,
// then kept as base::kPoolsKeep says: in AddressSanitizer builds it is destroyed, so a view into
// it kept past its busy period is reported however the states are handed out afterwards.
class StatePool {
 public:
  explicit StatePool(HeadMemory* memory = nullptr) : memory_(memory) {}
  StatePool(const StatePool&) = delete;
  StatePool& operator=(const StatePool&) = delete;

  std::unique_ptr<RequestState> take();
  void give(std::unique_ptr<RequestState> s);

 private:
  HeadMemory* memory_;
  std::vector<std::unique_ptr<RequestState>> free_;
};

}  // namespace http::detail
