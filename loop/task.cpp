#include "loop/task.h"

#include <array>
#include <cstdlib>
#include <new>
#include <utility>

#include "base/sanitizer.h"

namespace loop::detail {

namespace {

constexpr std::size_t kFrameStep = 64;
constexpr std::size_t kMaxPooledFrame = 4096;
constexpr std::size_t kClasses = kMaxPooledFrame / kFrameStep;
// Frames kept per size class and thread: enough for the nested frames of a few requests at once.
constexpr std::size_t kKeptPerClass = 64;

std::size_t size_class(std::size_t size) { return (size + kFrameStep - 1) / kFrameStep - 1; }

// Under AddressSanitizer a freed frame first waits, poisoned, behind this many others before it
// joins its list, as freed memory waits in the sanitizer's own quarantine: a frame freed and at
// once needed again would otherwise come straight back, and a stale handle to it would run the
// new coroutine unreported. Without the sanitizer, frames join their lists at once.
constexpr std::size_t kQuarantine = base::kAddressSanitizer ? 1024 : 0;

// Set once the thread's lists are gone (at thread exit): frames freed later go straight back.
thread_local bool lists_gone = false;

// Each class is a stack of free frames, each linked to the next through its last eight bytes,
// with its length. A frame on a list is poisoned for AddressSanitizer but for that link, so a stale
// handle that resumes or destroys a freed frame (whose resume and destroy entries lead it) is
// reported, while the leak checker can still follow the links; it is unpoisoned as it leaves the
// list.
void** link_of(void* frame, std::size_t c) {
  return reinterpret_cast<void**>(static_cast<char*>(frame) + (c + 1) * kFrameStep - sizeof(void*));
}

struct FrameLists {
  std::array<void*, kClasses> head{};
  std::array<std::size_t, kClasses> count{};
  // Frames waiting to join their lists, oldest at `next` once the ring is full.
  struct Held {
    void* p = nullptr;
    std::size_t c = 0;
  };
  std::array<Held, (kQuarantine > 0 ? kQuarantine : 1)> held{};
  std::size_t next = 0;
  ~FrameLists() {
    lists_gone = true;
    for (Held& h : held) {
      if (h.p != nullptr) {
        base::unpoison_memory(h.p, (h.c + 1) * kFrameStep);
        std::free(h.p);
      }
    }
    for (std::size_t c = 0; c < kClasses; ++c) {
      for (void* f = head[c]; f != nullptr;) {
        base::unpoison_memory(f, (c + 1) * kFrameStep);
        std::free(std::exchange(f, *link_of(f, c)));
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
      if (void* f = l.head[c]) {
        base::unpoison_memory(f, (c + 1) * kFrameStep);
        l.head[c] = *link_of(f, c);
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
    std::size_t c = size_class(size);
    FrameLists& l = lists();
    if constexpr (kQuarantine > 0) {
      // In goes this frame, out comes the oldest one waiting, which joins its list below.
      base::poison_memory(p, (c + 1) * kFrameStep);
      FrameLists::Held out = std::exchange(l.held[l.next], FrameLists::Held{p, c});
      l.next = l.next + 1 == kQuarantine ? 0 : l.next + 1;
      if (out.p == nullptr) return;
      p = out.p;
      c = out.c;
      base::unpoison_memory(p, (c + 1) * kFrameStep);
    }
    if (l.count[c] < kKeptPerClass) {
      ::new (link_of(p, c)) void*(l.head[c]);
      l.head[c] = p;
      ++l.count[c];
      base::poison_memory(p, (c + 1) * kFrameStep - sizeof(void*));
      return;
    }
  }
  std::free(p);
}

}  // namespace loop::detail
