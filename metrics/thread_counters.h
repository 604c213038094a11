#pragma once
// Counters kept per thread and summed when read. A thread adds to a block of its own with a relaxed
// load and store (no read-modify-write, no lock, no cache line written by another thread); a reader
// sums the blocks of every thread that has added. A block belongs to its counter set, not to its
// thread, so what a thread added stays in the sums after the thread has ended.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/per_thread.h"

namespace metrics {

class ThreadCounters {
 public:
  // A set of `cells` counters, every one 0.
  explicit ThreadCounters(std::size_t cells);
  ~ThreadCounters();
  ThreadCounters(const ThreadCounters&) = delete;
  ThreadCounters& operator=(const ThreadCounters&) = delete;

  std::size_t size() const { return cells_; }

  class Cells;
  // The calling thread's block, found once for several adds. Valid while the set is.
  Cells local();
  // Adds n to cell i (i < size()) in the calling thread's block. Only the calling thread writes
  // its block, so the sum seen by a reader may lag by the adds in flight, never lose one.
  void add(std::size_t i, std::uint64_t n = 1);

  // Each cell summed over every thread's block. Any thread, at any time.
  std::vector<std::uint64_t> sum() const;

 private:
  static constexpr std::size_t kPerLine = 8;
  // One cache line of cells, so that no two threads' blocks share a line.
  struct alignas(64) Line {
    std::atomic<std::uint64_t> v[kPerLine] = {};
  };

  // A thread's cells, in lines of their own.
  struct Block {
    explicit Block(std::size_t lines) : line(std::make_unique<Line[]>(lines)) {}
    std::unique_ptr<Line[]> line;
  };

  Line* block() {
    return blocks_.local([this] { return make_block(); }).line.get();
  }
  // The calling thread's first add: its block, every cell 0.
  [[gnu::noinline]] std::unique_ptr<Block> make_block() const;

  const std::size_t cells_;
  base::PerThread<Block> blocks_;
};

// One thread's cells, for the thread that found them only.
class ThreadCounters::Cells {
 public:
  void add(std::size_t i, std::uint64_t n = 1) const {
    std::atomic<std::uint64_t>& c = line_[i / kPerLine].v[i % kPerLine];
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

 private:
  friend class ThreadCounters;
  explicit Cells(Line* line) : line_(line) {}
  Line* line_;
};

inline ThreadCounters::Cells ThreadCounters::local() { return Cells(block()); }
inline void ThreadCounters::add(std::size_t i, std::uint64_t n) { local().add(i, n); }

}  // namespace metrics
