// The request reader: ns per request for a typical browser GET (8 header fields), the same with
// the bytes arriving in two reads, a 16-deep pipeline, and a chunked body; plus a round trip
// through the real server over loopback for scale; and the coroutine frames of one health-check
// request taken from the per-thread frame lists, against the same from the global operator new.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <new>
#include <string>
#include <thread>

#include "http/chunked.h"
#include "http/request_parser.h"
#include "http/server.h"
#include "http/test/test_client.h"
#include "loop/task.h"

namespace {

const std::string kGet =
    "GET /app/assets/logo.png?v=3 HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: image/avif,image/webp,*/*\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Referer: http://localhost:8080/app/\r\n"
    "Sec-Fetch-Dest: image\r\n"
    "\r\n";

void BM_ParseGet(benchmark::State& state) {
  // Parser and head are built once, outside the timed loop, so an iteration pays for reset and
  // parse but not for construction.
  http::RequestParser parser;
  http::RequestHead head;
  for (auto _ : state) {
    parser.reset();
    http::ParseStatus s = parser.parse(kGet, head);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(head.header.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGet.size()));
}
BENCHMARK(BM_ParseGet);

void BM_ParseGetInTwoReads(benchmark::State& state) {
  http::RequestParser parser;
  http::RequestHead head;
  const std::string_view first = std::string_view(kGet).substr(0, kGet.size() / 2);
  for (auto _ : state) {
    parser.reset();
    benchmark::DoNotOptimize(parser.parse(first, head));
    // The second call gets the whole request from its first byte, not just the new half, and there
    // is no reset in between: the caller keeps the bytes in one growing buffer and offers it
    // again.
    benchmark::DoNotOptimize(parser.parse(kGet, head));
  }
}
BENCHMARK(BM_ParseGetInTwoReads);

void BM_ParsePipeline16(benchmark::State& state) {
  std::string batch;
  for (int i = 0; i < 16; ++i) batch += "GET /api/healthz HTTP/1.1\r\nHost: localhost:8080\r\n\r\n";
  http::RequestParser parser;
  http::RequestHead head;
  for (auto _ : state) {
    std::string_view rest = batch;
    while (!rest.empty()) {
      parser.reset();
      if (parser.parse(rest, head) != http::ParseStatus::complete) state.SkipWithError("parse failed");
      // These GETs carry no body, so the next request starts right where this head ends.
      rest.remove_prefix(parser.head_size());
    }
  }
  // Counts requests, while the time per iteration covers all 16 of them.
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_ParsePipeline16);

void BM_DecodeChunked(benchmark::State& state) {
  std::string body;
  // The size line is hexadecimal: 400 is 1024. Each chunk thus takes 5 + 1024 + 2 = 1031 bytes,
  // and the 64 of them carry 65536 bytes of data.
  for (int i = 0; i < 64; ++i) body += "400\r\n" + std::string(1024, 'x') + "\r\n";
  body += "0\r\n\r\n";
  // A quarter of the decoded data, so one pass over the body takes several decode calls, each
  // writing over the output of the last.
  std::string out(16384, '\0');
  http::ChunkedDecoder d;
  for (auto _ : state) {
    d.reset();
    std::string_view in = body;
    while (!d.done()) {
      auto r = d.decode(in.data(), in.size(), out.data(), out.size());
      // Input moves on by what was consumed, which differs from what was written out because the
      // chunk framing is dropped.
      in.remove_prefix(r.consumed);
      benchmark::DoNotOptimize(out.data());
    }
  }
  // The rate is over encoded bytes, framing included: 65989 per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeChunked);

// The frames one health-check request makes, outermost first (release build, g++ 12), each freed
// as its task ends.
constexpr std::size_t kRequestFrames[] = {312, 776, 168, 248};

template <void* (*Take)(std::size_t), void (*Give)(void*, std::size_t) noexcept>
void request_frames(benchmark::State& state) {
  void* frames[std::size(kRequestFrames)];
  for (auto _ : state) {
    for (std::size_t i = 0; i < std::size(kRequestFrames); ++i) {
      frames[i] = Take(kRequestFrames[i]);
      benchmark::DoNotOptimize(frames[i]);
    }
    for (std::size_t i = std::size(kRequestFrames); i-- > 0;) Give(frames[i], kRequestFrames[i]);
  }
  state.SetItemsProcessed(state.iterations());
}

void* global_new(std::size_t size) { return ::operator new(size); }
void global_delete(void* p, std::size_t) noexcept { ::operator delete(p); }

void BM_RequestFramesFromLists(benchmark::State& state) {
  request_frames<loop::detail::allocate_frame, loop::detail::free_frame>(state);
}
BENCHMARK(BM_RequestFramesFromLists);

void BM_RequestFramesFromOperatorNew(benchmark::State& state) { request_frames<global_new, global_delete>(state); }
BENCHMARK(BM_RequestFramesFromOperatorNew);

class Hello final : public http::Handler {
 public:
  http::Task<void> serve(http::ResponseWriter& w, http::Request&) override {
    w.header().add("Content-Type", "text/plain; charset=utf-8");
    w.write_header(200);
    co_await w.write("OK");
  }
};

// Request and answer over one kept-alive loopback connection; range(0) requests per send.
void BM_ServerRoundTrip(benchmark::State& state) {
  Hello h;
  // Port 0 lets the kernel pick a free port; the client below asks the server which one it got.
  http::Server server("127.0.0.1:0", h, {1});
  // Listening comes before the serving thread starts, so the port is known when the client
  // connects. A true result means failure.
  if (server.listen()) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread t([&] { server.serve(); });
  {
    http::testing::Client c(server.port());
    std::string batch;
    for (int i = 0; i < state.range(0); ++i) batch += "GET /api/healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (auto _ : state) {
      c.send(batch);
      // Reads one answer for each request sent, so none is left over to be counted in the next
      // iteration.
      for (int i = 0; i < state.range(0); ++i) {
        if (!c.read_response()) state.SkipWithError("no answer");
      }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
  }
  // The thread uses server by reference and must be joined before this function returns; shutdown,
  // with a deadline one second away, comes first so that serve can end.
  server.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  t.join();
}
// Wall time is used because the server works on another thread, whose CPU time the benchmark
// thread's own clock would miss.
BENCHMARK(BM_ServerRoundTrip)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace
