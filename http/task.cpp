#include "http/task.h"

#include <array>
#include <cstdlib>
#include <vector>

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

struct FrameLists {
  std::array<std::vector<void*>, kClasses> free;
  ~FrameLists() {
    lists_gone = true;
    for (auto& list : free) {
      for (void* p : list) std::free(p);
    }
  }
};

FrameLists& lists() {
  thread_local FrameLists l;
  return l;
}

}  // namespace

void* allocate_frame(std::size_t size) {
  if (size <= kMaxPooledFrame && !lists_gone) {
    std::vector<void*>& list = lists().free[size_class(size)];
    if (!list.empty()) {
      void* p = list.back();
      list.pop_back();
      return p;
    }
    size = (size_class(size) + 1) * kFrameStep;
  }
  void* p = std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void free_frame(void* p, std::size_t size) noexcept {
  if (size <= kMaxPooledFrame && !lists_gone) {
    std::vector<void*>& list = lists().free[size_class(size)];
    if (list.size() < kKeptPerClass) {
      // The list's room is reserved once, so keeping a frame never allocates.
      if (list.capacity() == 0) {
        try {
          list.reserve(kKeptPerClass);
        } catch (const std::bad_alloc&) {
          std::free(p);
          return;
        }
      }
      list.push_back(p);
      return;
    }
  }
  std::free(p);
}

}  // namespace http::detail
