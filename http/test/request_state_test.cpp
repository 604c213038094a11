// The per-connection request state and its pool: a state taken from the pool is what a new one is,
// whatever the request before it left behind; the memory that grown heads hold stays within the
// server's bound; and in AddressSanitizer builds a view into a state that went back to the pool is
// reported when it is used.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/pool.h"
#include "base/sanitizer.h"
#include "http/request_state.h"

namespace {

using http::detail::HeadMemory;
using http::detail::HeldAnswer;
using http::detail::kReadBufferSize;
using http::detail::RequestState;
using http::detail::StatePool;

constexpr std::string_view kHead = "POST /a/b?c=d HTTP/1.0\r\nHost: h\r\nContent-Length: 3\r\nX: y\r\n\r\n";

// Sets every field of s to something a new state does not have, as a request that went wrong in
// every way would: a grown buffer with bytes left unread, a parser midway through a head, a parsed
// head of another request, a request view, answer headers, output and a buffered body.
void dirty(RequestState& s) {
  s.end = s.cap;
  ASSERT_TRUE(s.make_room());  // grows the buffer
  std::memset(s.buf, 'x', s.cap);
  s.start = 5;
  s.end = s.cap - 7;
  ASSERT_EQ(s.parser.parse(kHead, s.head), http::ParseStatus::complete);
  http::RequestHead half;
  s.parser.reset();
  ASSERT_EQ(s.parser.parse("GET / HTTP/1.1\r\nHost: x\r\nX-Half: ", half), http::ParseStatus::need_more);
  s.head.expect_continue = true;
  s.head.client_close = true;
  s.head.keep_alive = false;
  s.head.major = 0;
  s.head.minor = 9;
  s.req.method = "PATCH";
  s.req.target = "/t";
  s.req.url.path = "/t";
  s.req.host = "h";
  s.req.major = 0;
  s.req.minor = 9;
  s.req.header = &s.head.header;
  s.req.content_length = 99;
  s.req.body = reinterpret_cast<http::Body*>(&s);
  s.resp_header.add("X-Left", "over");
  s.hdr = "HTTP/1.1 500 Internal Server Error\r\n";
  s.out.assign(20000, 'o');
  s.body_len = 17;
  s.file_body.assign(3000, 'f');
  // An answer held for its report (already reported: none is held any more), with its request's copy.
  s.held_answers.push_back(std::make_unique<HeldAnswer>());
  s.held_answers.back()->hold(s.req, http::AnswerRecord{.committed = true, .status = 404});
}

void expect_new(const RequestState& s) {
  EXPECT_EQ(s.buf, s.inline_buf);
  EXPECT_EQ(s.cap, kReadBufferSize);
  EXPECT_EQ(s.start, 0u);
  EXPECT_EQ(s.end, 0u);
  EXPECT_EQ(s.parser.head_size(), 0u);
  EXPECT_FALSE(s.parser.error());
  EXPECT_FALSE(s.parser.head_request());
  const http::RequestHead& h = s.head;
  EXPECT_EQ(h.method, "");
  EXPECT_EQ(h.target, "");
  EXPECT_EQ(h.major, 1);
  EXPECT_EQ(h.minor, 1);
  EXPECT_TRUE(h.header.empty());
  EXPECT_EQ(h.path_storage, "");
  EXPECT_TRUE(h.url.path.empty() && h.url.raw_path.empty() && h.url.raw_query.empty());
  EXPECT_TRUE(h.host.empty());
  EXPECT_EQ(h.framing, http::BodyFraming::none);
  EXPECT_EQ(h.content_length, 0u);
  EXPECT_TRUE(h.keep_alive);
  EXPECT_FALSE(h.client_close);
  EXPECT_FALSE(h.expect_continue);
  const http::Request& r = s.req;
  EXPECT_TRUE(r.method.empty() && r.target.empty() && r.url.path.empty() && r.host.empty());
  EXPECT_EQ(r.major, 1);
  EXPECT_EQ(r.minor, 1);
  EXPECT_EQ(r.header, nullptr);
  EXPECT_EQ(r.content_length, 0);
  EXPECT_EQ(r.body, nullptr);
  EXPECT_TRUE(s.resp_header.empty());
  EXPECT_EQ(s.hdr, "");
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.body_len, 0u);
  EXPECT_EQ(s.file_body, "");
  EXPECT_EQ(s.held_count, 0u);
  for (const auto& held : s.held_answers) {
    EXPECT_TRUE(held->req.method.empty() && held->req.target.empty() && held->req.host.empty());
    EXPECT_EQ(held->req.header, nullptr);
    EXPECT_TRUE(held->header.empty());
    EXPECT_EQ(held->text, "");
  }
}

TEST(StatePool, HandsOutStatesAsNewOnes) {
  HeadMemory memory(64u << 20);
  StatePool pool(&memory);
  auto s = pool.take();
  expect_new(*s);
  dirty(*s);
  RequestState* was = s.get();
  pool.give(std::move(s));
  EXPECT_EQ(memory.in_use(), 0u);
  auto again = pool.take();
  if (base::kPoolsKeep) {
    EXPECT_EQ(again.get(), was);  // the same state, reused
  }
  expect_new(*again);

  // The parser, too, starts afresh: a head parses as it does with a new one.
  http::RequestHead h;
  EXPECT_EQ(again->parser.parse(kHead, h), http::ParseStatus::complete);
  EXPECT_EQ(again->parser.head_size(), kHead.size());
  EXPECT_EQ(h.target, "/a/b?c=d");
  EXPECT_EQ(h.content_length, 3u);
}

// recycle() is true (the pool then trims the allocator) only for what a large head held: the
// answers a pipelined batch gathers in out are the server's own bytes, and their buffer is kept for
// the next busy period up to a bound, so ordinary batches cost no trim.
TEST(StatePool, OnlyLargeHeadsAskForATrim) {
  struct Case {
    const char* what;
    std::size_t out_bytes;
    std::size_t path_bytes;
    bool trims;
    bool keeps_out;
  };
  const Case cases[] = {
      {"a batch of small answers", 20 * 1024, 0, false, true},
      {"answers past the bound", 100 * 1024, 0, false, false},
      {"a large decoded path", 0, 40 * 1024, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestState s;
    s.out.assign(c.out_bytes, 'o');
    s.head.path_storage.assign(c.path_bytes, 'p');
    const std::size_t cap = s.out.capacity();
    EXPECT_EQ(s.recycle(), c.trims);
    EXPECT_TRUE(s.out.empty());
    if (c.keeps_out) EXPECT_EQ(s.out.capacity(), cap);
    else EXPECT_LT(s.out.capacity(), cap);
  }
}

TEST(HeadMemory, GrownBuffersStayWithinTheBound) {
  // Room for one buffer grown to 64 KiB and a bit: the second one cannot grow as far.
  HeadMemory memory(100 * 1024);
  RequestState a(&memory), b(&memory);
  auto grow = [](RequestState& s, std::size_t to) {
    while (s.cap < to) {
      s.end = s.cap;
      if (!s.make_room()) return false;
    }
    return true;
  };
  ASSERT_TRUE(grow(a, 64 * 1024));
  EXPECT_EQ(memory.in_use(), 64u * 1024);
  EXPECT_TRUE(grow(b, 32 * 1024));
  std::size_t before = b.cap;
  EXPECT_FALSE(grow(b, 64 * 1024));
  EXPECT_EQ(b.cap, before);  // a refused growth changes nothing
  EXPECT_EQ(b.end, b.cap);
  EXPECT_EQ(memory.in_use(), 96u * 1024);

  // A large header map counts too.
  std::string value(30 * 1024, 'v');
  a.head.header.add("X-Big", value);
  EXPECT_FALSE(a.account_head());
  a.recycle();
  EXPECT_EQ(memory.in_use(), 32u * 1024);
  b.recycle();
  EXPECT_EQ(memory.in_use(), 0u);
  a.head.header.add("X-Big", value);
  EXPECT_TRUE(a.account_head());
  const std::size_t map = a.head.header.capacity();
  EXPECT_EQ(memory.in_use(), map);
  {
    RequestState c(&memory);
    EXPECT_TRUE(grow(c, 8 * 1024));
    EXPECT_EQ(memory.in_use(), map + 8 * 1024);
  }  // a state that goes gives back what it held
  EXPECT_EQ(memory.in_use(), map);
  a.recycle();
  EXPECT_EQ(memory.in_use(), 0u);
}

TEST(HeadMemory, ShrinkingNeverFails) {
  // A head whose header map grew past what was counted, while the bound is used up: giving back
  // the grown buffer still works, and what the map holds is counted from then on.
  HeadMemory memory(64 * 1024);
  RequestState a(&memory);
  a.end = a.cap;
  ASSERT_TRUE(a.make_room());  // 8 KiB
  a.head.header.add("X-Big", std::string(40 * 1024, 'v'));
  RequestState b(&memory);
  while (b.cap < 32 * 1024) {
    b.end = b.cap;
    ASSERT_TRUE(b.make_room());
  }
  a.start = a.end = 0;
  a.shrink_buffer();
  EXPECT_EQ(a.cap, kReadBufferSize);
  EXPECT_EQ(memory.in_use(), 32u * 1024 + a.head.header.capacity());
  a.recycle();
  b.recycle();
  EXPECT_EQ(memory.in_use(), 0u);
}

// A busy period as the connection has one: a head parsed, an answer queued and one held for its
// report, with its copy of the request.
void serve(RequestState& s) {
  ASSERT_EQ(s.parser.parse(kHead, s.head), http::ParseStatus::complete);
  s.out.assign(1000, 'o');
  std::memcpy(s.buf, kHead.data(), kHead.size());
  s.end = kHead.size();
  const std::string target(200, 't');
  http::Request r;
  r.target = target;
  s.held_answers.push_back(std::make_unique<HeldAnswer>());
  s.held_answers.back()->hold(r, http::AnswerRecord{});
}

// Views a handler or the connection might keep by mistake past the end of a busy period are
// reported when used while the state would wait in the pool, and when a later busy period has
// been handed a state and used it (AddressSanitizer builds keep no state, so that is another one).
TEST(StatePoolDeathTest, ViewIntoAPooledStateIsReported) {
  if (!base::kAddressSanitizer) GTEST_SKIP() << "needs AddressSanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto use_after_return = [](int which, bool later_period) {
    StatePool pool;
    auto s = pool.take();
    serve(*s);
    std::string_view views[] = {s->data(), s->head.header.get("X"), s->out, s->held_answers.back()->req.target};
    pool.give(std::move(s));
    std::unique_ptr<RequestState> next;
    if (later_period) {
      next = pool.take();
      serve(*next);
    }
    volatile char c = views[which][0];
    (void)c;
  };
  for (bool later_period : {false, true}) {
    for (int which = 0; which < 4; ++which) {
      SCOPED_TRACE(testing::Message() << "view " << which << (later_period ? ", after a later busy period" : ""));
      EXPECT_DEATH(use_after_return(which, later_period), "heap-use-after-free");
    }
  }
}

}  // namespace
