#include "http/task.h"

#include <array>
#include <cstdlib>
#include <new>
#include <utility>

namespace http::detail {

namespace {

constexpr std::size_t kFrameStep = 64;
constexpr std::size_t kMaxPooledFrame = 4096;
constexpr std::size_t kClasses = kMaxPooledFrame / kFrameStep;
// Frames kept per size class and thread: enough for the nested frames of a few requests at once.
constexpr std::size_t kKeptPerClass = 64;

std::size_t size_class(std::size_t size) { return (size + kFrameStep - 1) / kFrameStep - 1; }

// Set once the thread's lists are gone (at thread exit): frames freed later go straight back.
thread_local bool lists_gone = false;

// Each class is a stack of free frames linked through their first bytes, with its length.
struct FrameLists {
  struct Free {
    Free* next;
  };
  std::array<Free*, kClasses> head{};
  std::array<std::size_t, kClasses> count{};
  ~FrameLists() {
    lists_gone = true;
    for (Free* f : head) {
      while (f != nullptr) std::free(std::exchange(f, f->next));
    }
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
      FrameLists& l = lists();
      if (FrameLists::Free* f = l.head[c]) {
        l.head[c] = f->next;
        --l.count[c];
        return f;
      }
    }
    size = (c + 1) * kFrameStep;
  }
  void* p = std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void free_frame(void* p, std::size_t size) noexcept {
  if (size <= kMaxPooledFrame && !lists_gone) {
    const std::size_t c = size_class(size);
    FrameLists& l = lists();
    if (l.count[c] < kKeptPerClass) {
      l.head[c] = ::new (p) FrameLists::Free{l.head[c]};
      ++l.count[c];
      return;
    }
  }
  std::free(p);
}

}  // namespace http::detail
