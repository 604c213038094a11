#include "metrics/thread_counters.h"

namespace metrics {

ThreadCounters::ThreadCounters(std::size_t cells) : cells_(cells) {}

ThreadCounters::~ThreadCounters() = default;

std::unique_ptr<ThreadCounters::Block> ThreadCounters::make_block() const {
  const std::size_t lines = (cells_ + kPerLine - 1) / kPerLine;
  return std::make_unique<Block>(lines == 0 ? 1 : lines);
}

std::vector<std::uint64_t> ThreadCounters::sum() const {
  std::vector<std::uint64_t> out(cells_, 0);
  blocks_.for_each([&](const Block& b) {
    for (std::size_t i = 0; i < cells_; ++i)
      out[i] += b.line[i / kPerLine].v[i % kPerLine].load(std::memory_order_relaxed);
  });
  return out;
}

}  // namespace metrics
