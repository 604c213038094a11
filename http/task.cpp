#include "http/task.h"

#include <array>
#include <cstdlib>
#include <new>
#include <utility>

#include "base/sanitizer.h"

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

// Each class is a stack of free frames linked through their first bytes, with its length. A frame
// on a list is poisoned whole for AddressSanitizer (the link included), so a stale handle that
// resumes or destroys a freed frame is reported; it is unpoisoned as it leaves the list.
struct FrameLists {
  struct Free {
    Free* next;
  };
  std::array<Free*, kClasses> head{};
  std::array<std::size_t, kClasses> count{};
  ~FrameLists() {
    lists_gone = true;
    for (std::size_t c = 0; c < kClasses; ++c) {
      for (Free* f = head[c]; f != nullptr;) {
        base::unpoison_memory(f, (c + 1) * kFrameStep);
        std::free(std::exchange(f, f->next));
      }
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
        base::unpoison_memory(f, (c + 1) * kFrameStep);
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
      base::poison_memory(p, (c + 1) * kFrameStep);
      return;
    }
  }
  std::free(p);
}

}  // namespace http::detail
