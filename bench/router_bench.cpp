// Router dispatch cost per request, with the service's five routes and handlers that do nothing.
// The writer discards the answer and reuses its header storage, as a server connection does, so the
// figures are the router's own work (lookup, and for its own answers the headers and body writes).

#include <benchmark/benchmark.h>

#include "http/test/testing.h"
#include "router/router.h"

namespace {

class NullWriter final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void write_header(int status) override { status_ = status; }
  http::Task<http::IoResult> write(std::string_view data) override {
    bytes_ += data.size();
    co_return http::IoResult{data.size(), {}};
  }
  http::Task<http::IoResult> send_file(http::FileBody, std::uint64_t, std::uint64_t count) override {
    co_return http::IoResult{count, {}};
  }
  void reset() {
    header_.clear();
    status_ = 0;
  }

 private:
  http::Header header_;
  int status_ = 0;
  std::size_t bytes_ = 0;
};

class Noop final : public http::Handler {
 public:
  http::Task<void> serve(http::ResponseWriter&, http::Request&) override { co_return; }
};

// Serves one request over and over inside one coroutine, so each iteration costs what a server
// connection pays.
void serve_in_loop(benchmark::State& state, http::Handler& handler, const char* method, const char* target) {
  http::testing::OwnedRequest req(method, target);
  NullWriter w;
  http::run_to_completion([&]() -> http::Task<void> {
    for (auto _ : state) {
      w.reset();
      co_await handler.serve(w, req.req);
    }
  }());
}

void dispatch(benchmark::State& state, const char* method, const char* target) {
  Noop app;
  router::Mux mux;
  mux.handle("/app/", app);
  auto noop = [](http::ResponseWriter&, http::Request&) -> http::Task<void> { co_return; };
  mux.handle_func("GET /admin/metrics", noop);
  mux.handle_func("POST /admin/reset", noop);
  mux.handle_func("POST /api/validate_quorp", noop);
  mux.handle_func("GET /api/healthz", noop);

  serve_in_loop(state, mux, method, target);
}

// What a no-op handler costs when awaited without the router, for comparison.
void handler_alone(benchmark::State& state) {
  auto noop = [](http::ResponseWriter&, http::Request&) -> http::Task<void> { co_return; };
  http::HandlerFunc handler(noop);
  serve_in_loop(state, handler, "GET", "/api/healthz");
}

BENCHMARK(handler_alone);
BENCHMARK_CAPTURE(dispatch, healthz, "GET", "/api/healthz");
BENCHMARK_CAPTURE(dispatch, not_found, "GET", "/nowhere/at/all");
BENCHMARK_CAPTURE(dispatch, app_file, "GET", "/app/css/site.css");
BENCHMARK_CAPTURE(dispatch, method_not_allowed, "POST", "/api/healthz");
BENCHMARK_CAPTURE(dispatch, clean_path_redirect, "GET", "/api//healthz?x=1");

}  // namespace
