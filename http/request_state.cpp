#include "http/request_state.h"

#include <malloc.h>
#include <sys/mman.h>
#include <algorithm>
#include <cstring>
#include <new>

namespace http::detail {

namespace {

constexpr std::size_t kMaxPooled = 32;
constexpr std::size_t kMaxPooledString = 16 * 1024;

}  // namespace

RequestState::RequestState() = default;

RequestState::~RequestState() {
  if (big_ != nullptr) ::munmap(big_, big_size_);
}

void RequestState::make_room() {
  if (end < cap) return;
  if (start > 0) {
    std::memmove(buf, buf + start, end - start);
    end -= start;
    start = 0;
    return;
  }
  resize(std::min(cap * 2, std::max(kMaxRequestHead, cap)));
}

void RequestState::resize(std::size_t n) {
  char* to = inline_buf;
  std::size_t size = 0;
  if (n > kReadBufferSize) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    to = static_cast<char*>(p);
    size = n;
  }
  std::memmove(to, buf + start, end - start);
  end -= start;
  start = 0;
  if (big_ != nullptr) ::munmap(big_, big_size_);
  big_ = size != 0 ? to : nullptr;
  big_size_ = size;
  buf = to;
  cap = size != 0 ? size : kReadBufferSize;
}

void RequestState::shrink_buffer() {
  if (cap > kReadBufferSize && buffered() <= kReadBufferSize) resize(kReadBufferSize);
}

bool RequestState::recycle() {
  bool large = cap > kReadBufferSize;
  start = end = 0;
  shrink_buffer();
  // A header map gives storage past its pooled size back to the system itself when cleared.
  head.header.clear();
  resp_header.clear();
  for (std::string* s : {&hdr, &out, &head.target, &head.path_storage}) {
    s->clear();
    if (s->capacity() > kMaxPooledString) std::string().swap(*s), large = true;
  }
  body_len = 0;
  return large;
}

std::unique_ptr<RequestState> StatePool::take() {
  if (free_.empty()) return std::make_unique<RequestState>();
  std::unique_ptr<RequestState> s = std::move(free_.back());
  free_.pop_back();
  return s;
}

void StatePool::give(std::unique_ptr<RequestState> s) {
  if (!s) return;
  // What a large request head took from the allocator (its fields and strings) is freed here;
  // trimming hands the freed pages back, so memory after hostile heads returns to its level.
  if (s->recycle()) ::malloc_trim(0);
  if (free_.size() >= kMaxPooled) return;
  free_.push_back(std::move(s));
}

}  // namespace http::detail
