// Media-type lookup by extension and content sniffing over a full 512-byte window.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "mime/mime.h"

namespace {

// The untimed first call matters because any one-off setup inside the lookup would otherwise be
// charged to the first iteration.
void BM_TypeByExtension(benchmark::State& state, std::string_view ext) {
  mime::type_by_extension(ext);  // build the table outside the timed loop
  for (auto _ : state) {
    // Hides the argument's value from the optimizer; the second call keeps the unused result from
    // being dropped along with the lookup.
    benchmark::DoNotOptimize(ext);
    benchmark::DoNotOptimize(mime::type_by_extension(ext));
  }
}
BENCHMARK_CAPTURE(BM_TypeByExtension, builtin_html, std::string_view(".html"));
BENCHMARK_CAPTURE(BM_TypeByExtension, builtin_upper_png, std::string_view(".PNG"));
BENCHMARK_CAPTURE(BM_TypeByExtension, host_woff2, std::string_view(".woff2"));
BENCHMARK_CAPTURE(BM_TypeByExtension, unknown, std::string_view(".no-such-ext"));

std::string html_page() {
  std::string page = "<!DOCTYPE html>\n<html><head><title>Quorpy</title></head><body>\n";
  while (page.size() < 512) page += "<p>A short message about nothing in particular.</p>\n";
  // The loop overshoots: 63 bytes of head plus nine 52-byte paragraphs make 531, so this cuts the
  // last paragraph short to land on exactly 512.
  page.resize(512);
  return page;
}

std::string plain_text() {
  std::string text;
  while (text.size() < 512) text += "The quick brown fox jumps over the lazy dog. ";
  text.resize(512);
  return text;
}

// No signature matches and the only binary byte is the last one: the worst case.
std::string late_binary() {
  std::string data = plain_text();
  data.back() = '\x01';
  return data;
}

std::string random_binary() {
  std::string data(512, '\0');
  // A fixed seed yields the same bytes on every run, which keeps results comparable. The unsigned
  // arithmetic wraps by definition, and the top byte is taken because the low bits of such a
  // generator repeat quickly.
  unsigned state = 12345;
  for (char& c : data) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  data[0] = '\x02';  // matches no signature
  return data;
}

void BM_DetectContentType(benchmark::State& state, std::string (*make)()) {
  const std::string data = make();
  for (auto _ : state) {
    benchmark::DoNotOptimize(data.data());
    benchmark::DoNotOptimize(mime::detect_content_type(data));
  }
  // Read after the loop, when the iteration count is final; 1000 iterations over 512 bytes report
  // 512000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK_CAPTURE(BM_DetectContentType, html_512, html_page);
BENCHMARK_CAPTURE(BM_DetectContentType, text_512, plain_text);
BENCHMARK_CAPTURE(BM_DetectContentType, late_binary_512, late_binary);
BENCHMARK_CAPTURE(BM_DetectContentType, binary_512, random_binary);

}  // namespace
