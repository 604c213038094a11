#include "http/request_state.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include "base/pool.h"

namespace http::detail {

namespace {

constexpr std::size_t kMaxPooled = 32;
constexpr std::size_t kMaxPooledString = 16 * 1024;
// The answer buffers (out above all, which gathers a pipelined batch's answers) keep up to this
// much: a batch of small answers fills tens of kilobytes, and giving that back at the end of every
// busy period only to take it again at the next costs the allocator a trim each time.
constexpr std::size_t kMaxPooledAnswer = 64 * 1024;

// The lowest memory limit of this process's control group and the groups above it (cgroup v2's
// memory.max, or v1's memory.limit_in_bytes); the largest size_t when none is set or readable.
std::size_t group_memory_limit() {
  std::size_t limit = SIZE_MAX;
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    // "0::/path" (v2) or "N:memory:/path" (v1, with maybe other controllers beside memory).
    std::size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    std::string base, file;
    if (controllers.empty()) {
      base = "/sys/fs/cgroup";
      file = "memory.max";
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      base = "/sys/fs/cgroup/memory";
      file = "memory.limit_in_bytes";
    } else {
      continue;
    }
    for (;;) {
      std::ifstream f(base + path + "/" + file);
      std::size_t v = 0;
      if (f >> v && v > 0) limit = std::min(limit, v);  // "max" reads as no number
      if (path.empty() || path == "/") break;
      std::size_t slash = path.rfind('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return limit;
}

}  // namespace

// ---- the bound on unfinished heads ----

HeadMemory::HeadMemory(std::size_t limit) : limit_(limit != 0 ? limit : default_limit()) {}

std::size_t HeadMemory::default_limit() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  std::size_t total =
      pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) : std::size_t{1} << 32;
  total = std::min(total, group_memory_limit());
  return std::max<std::size_t>(total / 4, std::size_t{64} << 20);
}

bool HeadMemory::take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void HeadMemory::give(std::size_t n) {
  [[maybe_unused]] std::size_t was = used_.fetch_sub(n, std::memory_order_relaxed);
  assert(was >= n);
}

// ---- one connection's state ----

RequestState::RequestState(HeadMemory* memory) : memory_(memory) {}

RequestState::~RequestState() {
  if (big_ != nullptr) ::munmap(big_, big_size_);
  if (memory_ != nullptr && charged_ != 0) memory_->give(charged_);
}

bool RequestState::make_room() {
  if (end < cap) return true;
  if (start > 0) {
    std::memmove(buf, buf + start, end - start);
    end -= start;
    start = 0;
    return true;
  }
  return resize(std::min(cap * 2, std::max(kMaxRequestHead, cap)));
}

void RequestState::charge(std::size_t held) {
  if (memory_ == nullptr) return;
  if (held < charged_) memory_->give(charged_ - held);
  charged_ = held;
}

bool RequestState::account_head() {
  std::size_t header = head.header.capacity() > kReadBufferSize ? head.header.capacity() : 0;
  std::size_t held = big_size_ + header;
  if (held > charged_ && memory_ != nullptr && !memory_->take(held - charged_)) return false;
  charge(held);
  return true;
}

bool RequestState::resize(std::size_t n) {
  std::size_t header = head.header.capacity() > kReadBufferSize ? head.header.capacity() : 0;
  std::size_t held = (n > kReadBufferSize ? n : 0) + header;
  if (held > charged_ && memory_ != nullptr) {
    // Only growing the buffer may be refused; shrinking it never fails, even when the head's copy
    // has grown meanwhile beyond what was counted.
    if (n > cap) {
      if (!memory_->take(held - charged_)) return false;
    } else {
      memory_->force(held - charged_);
    }
  }
  if (held > charged_) charged_ = held;  // taken; given back below once the old buffer is gone
  char* to = inline_buf;
  std::size_t size = 0;
  if (n > kReadBufferSize) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      charge(big_size_ + header);
      throw std::bad_alloc();
    }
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
  charge(held);
  return true;
}

void RequestState::shrink_buffer() {
  if (cap > kReadBufferSize && buffered() <= kReadBufferSize) {
    [[maybe_unused]] bool ok = resize(kReadBufferSize);  // shrinking takes nothing of the bound
    assert(ok);
  }
}

bool RequestState::recycle() {
  bool large = cap > kReadBufferSize;
  start = end = 0;
  shrink_buffer();
  // What holds memory keeps up to its normal size of it; every other field is as it was made.
  if (!parser.fresh()) parser.reset();  // it is reset as each head is taken
  head.reset();
  req = Request();
  resp_header.clear();
  record = AnswerRecord{};
  body_malformed = false;
  // Head memory is the client's: a large one asks for a trim.
  head.path_storage.clear();
  if (head.path_storage.capacity() > kMaxPooledString) std::string().swap(head.path_storage), large = true;
  if (head.header.capacity() > kMaxPooledString) head.header.release(), large = true;
  // Answer bytes are the server's own, bounded by what a batch gathers: no trim for them. A buffer
  // past the bound is freed, and the allocator trims after so large a free by itself.
  for (std::string* s : {&hdr, &out, &file_body}) {
    s->clear();
    if (s->capacity() > kMaxPooledAnswer) std::string().swap(*s);
  }
  body_len = 0;
  assert(held_count == 0);
  held_count = 0;
  for (auto& held : held_answers) {
    HeldAnswer& h = *held;
    h.req = Request();
    h.text.clear();
    h.header.clear();
    if (h.text.capacity() > kMaxPooledString) std::string().swap(h.text), large = true;
    if (h.header.capacity() > kMaxPooledString) h.header.release(), large = true;
  }
  if (charged_ != 0) charge(0);
  return large;
}

void HeldAnswer::hold(const Request& r, const AnswerRecord& a) {
  record = a;
  text.clear();
  std::string_view* const fields[] = {&req.method,       &req.target,        &req.url.path,
                                      &req.url.raw_path, &req.url.raw_query, &req.host};
  const std::string_view from[] = {r.method, r.target, r.url.path, r.url.raw_path, r.url.raw_query, r.host};
  std::size_t total = 0;
  for (std::string_view f : from) total += f.size();
  text.reserve(total);
  for (std::string_view f : from) text += f;
  req = r;
  std::size_t at = 0;
  for (std::size_t i = 0; i < std::size(from); ++i) {
    *fields[i] = std::string_view(text).substr(at, from[i].size());
    at += from[i].size();
  }
  if (r.header != nullptr) {
    header = *r.header;
    req.header = &header;
  }
  req.body = nullptr;  // gone with its request
  req.receive_stamping = nullptr;
}

// ---- the pool ----

std::unique_ptr<RequestState> StatePool::take() {
  if (free_.empty()) return std::make_unique<RequestState>(memory_);
  std::unique_ptr<RequestState> s = std::move(free_.back());
  free_.pop_back();
  return s;
}

void StatePool::give(std::unique_ptr<RequestState> s) {
  if (!s) return;
  // What a large request head took from the allocator (its fields and strings) is freed here;
  // trimming hands the freed pages back, so memory after hostile heads returns to its level.
  if (s->recycle()) ::malloc_trim(0);
  if (!base::kPoolsKeep || free_.size() >= kMaxPooled) return;
  free_.push_back(std::move(s));
}

}  // namespace http::detail
