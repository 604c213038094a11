#include "metrics/thread_counters.h"

namespace metrics {

namespace {
std::atomic<std::size_t> next_id{0};
}  // namespace

thread_local std::vector<ThreadCounters::Line*> ThreadCounters::blocks_of_this_thread;

ThreadCounters::ThreadCounters(std::size_t cells) : id_(next_id.fetch_add(1)), cells_(cells) {}

ThreadCounters::~ThreadCounters() = default;

ThreadCounters::Line* ThreadCounters::attach() {
  const std::size_t lines = (cells_ + kPerLine - 1) / kPerLine;
  auto block = std::make_unique<Line[]>(lines == 0 ? 1 : lines);
  Line* p = block.get();
  {
    std::lock_guard lock(mu_);
    blocks_.push_back(std::move(block));
  }
  std::vector<Line*>& mine = blocks_of_this_thread;
  if (mine.size() <= id_) mine.resize(id_ + 1, nullptr);
  mine[id_] = p;
  return p;
}

std::vector<std::uint64_t> ThreadCounters::sum() const {
  std::vector<std::uint64_t> out(cells_, 0);
  std::lock_guard lock(mu_);
  for (const auto& b : blocks_) {
    for (std::size_t i = 0; i < cells_; ++i) out[i] += b[i / kPerLine].v[i % kPerLine].load(std::memory_order_relaxed);
  }
  return out;
}

}  // namespace metrics
