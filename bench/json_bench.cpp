// Cost of the validation route's JSON work: reading a typical quorp body with the streaming field
// reader and writing the one-field answer into a reserved buffer. Neither step should allocate.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <tuple>

#include "json/field_reader.h"
#include "json/writer.h"

namespace {

// A 140-byte request body as clients send it.
constexpr std::string_view kQuorp =
    R"({"body":"I had something really interesting for breakfast today: a kerfuffle of pancakes & )"
    R"(sharbert <3 \u00e9t\u00e9 au caf\u00e9, yum!!!!"})";
static_assert(kQuorp.size() == 140);

// The room for the text, as the service gives it: its 140-byte limit.
char kept[140];

struct Answer {
  std::string_view CleanedBody;
  static constexpr std::tuple fields{json::field<Answer>{"cleaned_body", &Answer::CleanedBody}};
};

void BM_ReadQuorp(benchmark::State& state) {
  for (auto _ : state) {
    json::FieldReader reader("body", kept);
    reader.feed(kQuorp);
    const bool ok = reader.finish();
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(reader.text().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kQuorp.size()));
}
BENCHMARK(BM_ReadQuorp);

void BM_ReadQuorpByteAtATime(benchmark::State& state) {
  for (auto _ : state) {
    json::FieldReader reader("body", kept);
    for (std::size_t i = 0; i < kQuorp.size() && !reader.done(); ++i) reader.feed(kQuorp.substr(i, 1));
    const bool ok = reader.finish();
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ReadQuorpByteAtATime);

void BM_WriteAnswer(benchmark::State& state) {
  json::FieldReader reader("body", kept);
  reader.feed(kQuorp);
  if (!reader.finish()) {
    state.SkipWithError("body did not read");
    return;
  }
  const std::string_view text = reader.text();
  std::string out;
  out.reserve(2048);
  for (auto _ : state) {
    out.clear();
    json::append_record(out, Answer{text});
    out.push_back('\n');
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteAnswer);

void BM_ReadAndWrite(benchmark::State& state) {
  std::string out;
  out.reserve(2048);
  for (auto _ : state) {
    json::FieldReader reader("body", kept);
    reader.feed(kQuorp);
    if (!reader.finish() || reader.text_length() > 140) {
      state.SkipWithError("body did not read");
      return;
    }
    out.clear();
    json::append_record(out, Answer{reader.text()});
    out.push_back('\n');
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ReadAndWrite);

// Throughput over a long string under a key that is not read, fed in 64 KiB pieces.
void BM_SkipLongString(benchmark::State& state) {
  const std::string chunk(1 << 16, 'x');
  constexpr int kChunks = 16;
  for (auto _ : state) {
    json::FieldReader reader("body", kept);
    reader.feed(R"({"other":")");
    for (int i = 0; i < kChunks; ++i) reader.feed(chunk);
    reader.feed(R"(","body":"hi"})");
    benchmark::DoNotOptimize(reader.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * chunk.size()));
}
BENCHMARK(BM_SkipLongString);

// The same under the wanted key: every byte is decoded and counted.
void BM_DecodeLongString(benchmark::State& state) {
  const std::string chunk(1 << 16, 'x');
  constexpr int kChunks = 16;
  for (auto _ : state) {
    json::FieldReader reader("body", kept);
    reader.feed(R"({"body":")");
    for (int i = 0; i < kChunks; ++i) reader.feed(chunk);
    reader.feed(R"("})");
    benchmark::DoNotOptimize(reader.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * chunk.size()));
}
BENCHMARK(BM_DecodeLongString);

}  // namespace
