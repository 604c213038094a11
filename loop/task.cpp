#include "loop/task.h"

#include <array>
#include <cstdlib>
#include <new>

#include "base/pool.h"

namespace loop::detail {

namespace {

constexpr std::size_t kFrameStep = 64;
constexpr std::size_t kMaxPooledFrame = 4096;
constexpr std::size_t kClasses = kMaxPooledFrame / kFrameStep;
// Frames kept per size class and thread: enough for the nested frames of a few requests at once.
constexpr std::size_t kKeptPerClass = 64;

std::size_t size_class(std::size_t size) { return (size + kFrameStep - 1) / kFrameStep - 1; }

// Set once the thread's lists are gone (at thread exit): frames freed later go straight back.
thread_local bool lists_gone = false;

// One free list per size class; a frame of class c is (c + 1) * kFrameStep bytes.
struct FrameLists {
  std::array<base::FreeList<kKeptPerClass>, kClasses> of;
  FrameLists() = default;
  FrameLists(const FrameLists&) = delete;
  FrameLists& operator=(const FrameLists&) = delete;
  ~FrameLists() {
    lists_gone = true;
    for (auto& list : of) list.drain(std::free);
  }
};

FrameLists& lists() {
  thread_local FrameLists l;
  return l;
}

}  // namespace

void* allocate_frame(std::size_t size) {
  if (size <= kMaxPooledFrame) {
    const std::size_t c = size_class(size);
    if (!lists_gone) {
      if (void* f = lists().of[c].take()) return f;
    }
    size = (c + 1) * kFrameStep;
  }
  void* p = std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void free_frame(void* p, std::size_t size) noexcept {
  if (size <= kMaxPooledFrame && !lists_gone && lists().of[size_class(size)].give(p)) return;
  std::free(p);
}

}  // namespace loop::detail
