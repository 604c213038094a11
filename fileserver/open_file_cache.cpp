#include "fileserver/open_file_cache.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/statfs.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <functional>

#include "fileserver/conditional.h"

namespace fileserver {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// Inode times are stamped from the kernel's coarse clock, which moves by one tick (at most 10 ms);
// filesystems with whole-second times round further down.
constexpr std::int64_t kFineGranule = 50'000'000;
constexpr std::int64_t kCoarseGranule = 3 * kNsPerSecond;

std::int64_t ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec; }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::size_t default_share() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1024 / 4;
  return static_cast<std::size_t>(lim.rlim_cur / 4);
}

// The process's share and the entries that hold part of it, over every thread's cache.
std::atomic<std::size_t> share{default_share()};
std::atomic<std::size_t> held{0};

// One more entry, when the share has room for it.
bool take_share() {
  std::size_t now = held.load(std::memory_order_relaxed);
  do {
    if (now >= share.load(std::memory_order_relaxed)) return false;
  } while (!held.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

void give_share() {
  [[maybe_unused]] std::size_t was = held.fetch_sub(1, std::memory_order_relaxed);
  assert(was > 0);
}

// The calling thread's cache, once this_thread() has made it.
thread_local OpenFileCache* made_here = nullptr;

bool unchanged(const struct stat& was, const struct stat& now) {
  return was.st_dev == now.st_dev && was.st_ino == now.st_ino && was.st_size == now.st_size &&
         was.st_mode == now.st_mode && same_time(was.st_mtim, now.st_mtim) && same_time(was.st_ctim, now.st_ctim);
}

}  // namespace

void OpenFile::describe(std::string_view media_type) {
  type = media_type;
  ModTime modtime = modified_time(st.st_mtim);
  last_modified_size_ = 0;
  if (modtime.known) {
    http::format_http_date(modtime.seconds, last_modified_);
    last_modified_size_ = sizeof last_modified_;
  }
  content_length_size_ = base::write_number(content_length_, st.st_size);
  head_lines_.clear();
  last_modified_line_size_ = 0;
  if (!type.empty() && type.find_first_of("\r\n") == std::string_view::npos) {
    if (last_modified_size_ > 0) {
      head_lines_.append("Last-Modified: ");
      head_lines_.append(last_modified());
      head_lines_.append("\r\n");
      last_modified_line_size_ = head_lines_.size();
    }
    head_lines_.append("Content-Type: ");
    head_lines_.append(type);
    head_lines_.append("\r\nAccept-Ranges: bytes\r\n");
  }
}

OpenFile::~OpenFile() {
  if (map_ != nullptr) ::munmap(const_cast<char*>(map_), map_size_);
}

void OpenFile::map() {
  if (map_ != nullptr || !fd || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMapMax) {
    return;
  }
  // Elsewhere (a network or user-space filesystem) a read may go past the page cache, and so
  // must the answer.
  struct statfs fs {};
  if (::fstatfs(fd.get(), &fs) != 0 || !local_filesystem(fs.f_type)) return;
  auto size = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return;
  map_ = static_cast<const char*>(p);
  map_size_ = size;
}

OpenFileCache::OpenFileCache() : sweeper_([this] { sweep(clock::now()); }) {}

OpenFileCache::~OpenFileCache() {
  if (made_here == this) made_here = nullptr;
  // The descriptors close with the entries; their part of the share goes back now.
  for (const Entry& e : entries_) {
    if (e.used != 0) give_share();
  }
}

OpenFileCache& OpenFileCache::this_thread() {
  static thread_local OpenFileCache cache;
  made_here = &cache;
  return cache;
}

std::size_t OpenFileCache::release_this_thread() {
  if (made_here == nullptr) return 0;
  std::size_t n = made_here->size();
  made_here->clear();
  return n;
}

void OpenFileCache::set_descriptor_share(std::size_t n) { share.store(n, std::memory_order_relaxed); }

std::size_t OpenFileCache::descriptors_held() { return held.load(std::memory_order_relaxed); }

bool OpenFileCache::settled(const struct stat& st, const timespec& before) {
  // Zero nanoseconds are read as a filesystem with whole-second times. A fine timestamp that lands
  // on zero by chance merely waits 3 s instead of 50 ms.
  std::int64_t granule = st.st_ctim.tv_nsec == 0 ? kCoarseGranule : kFineGranule;
  return ns(before) - ns(st.st_ctim) >= granule;
}

OpenFileCache::Entry* OpenFileCache::lookup(std::string_view path, std::size_t hash) {
  for (Entry& e : entries_) {
    if (e.used != 0 && e.hash == hash && e.path == path) return &e;
  }
  return nullptr;
}

void OpenFileCache::vacate(Entry& e) {
  watch_.release(e.deps);
  e = Entry{};
}

void OpenFileCache::drop(Entry& e) {
  if (e.used == 0) return;
  vacate(e);
  give_share();
}

void OpenFileCache::hit(Entry& e) {
  e.used = ++clock_;
  e.used_at = clock::now();
  ++counters_.hits;
}

std::shared_ptr<const OpenFile> OpenFileCache::find(std::string_view path, const struct stat& st) {
  Entry* e = lookup(path, std::hash<std::string_view>{}(path));
  if (e != nullptr && !unchanged(e->file->st, st)) {
    drop(*e);
    e = nullptr;
  }
  if (e == nullptr) {
    ++counters_.misses;
    return nullptr;
  }
  hit(*e);
  return e->file;
}

std::shared_ptr<const OpenFile> OpenFileCache::find_current(std::string_view path, const timespec& received) {
  std::size_t hash = std::hash<std::string_view>{}(path);
  Entry* e = lookup(path, hash);
  if (e == nullptr || e->deps.empty()) return nullptr;
  // The poll may bring events that drop this very entry: look again afterwards.
  if (!watch_.current_for(received, *this)) return nullptr;
  e = lookup(path, hash);
  if (e == nullptr || e->deps.empty()) return nullptr;
  hit(*e);
  ++counters_.notified;
  return e->file;
}

void OpenFileCache::erase(std::string_view path) {
  if (Entry* e = lookup(path, std::hash<std::string_view>{}(path))) drop(*e);
}

bool OpenFileCache::insert(std::string_view path, std::shared_ptr<const OpenFile> file, bool watch) {
  std::size_t hash = std::hash<std::string_view>{}(path);
  Entry* slot = lookup(path, hash);
  if (slot == nullptr) {
    slot = entries_.data();
    for (Entry& e : entries_) {
      if (e.used < slot->used) slot = &e;  // a free slot (0) or the least recently used
    }
    if (slot->used == 0 && !take_share()) {
      // No room in the share: this thread's least recently used entry makes room, if it has one.
      Entry* oldest = nullptr;
      for (Entry& e : entries_) {
        if (e.used != 0 && (oldest == nullptr || e.used < oldest->used)) oldest = &e;
      }
      if (oldest == nullptr) return false;
      slot = oldest;
    }
  }
  // An entry given up for this one passes its part of the share on.
  if (slot->used != 0) vacate(*slot);
  slot->path.assign(path);
  slot->hash = hash;
  slot->used = ++clock_;
  slot->used_at = clock::now();
  if (watch) watch_.arm(slot->path.c_str(), file->fd.get(), file->st, slot->deps);
  slot->file = std::move(file);
  if (!sweeper_.armed()) sweeper_.arm(kIdle);
  return true;
}

void OpenFileCache::changed(int wd, std::string_view name) {
  for (Entry& e : entries_) {
    bool concerned = std::any_of(e.deps.begin(), e.deps.end(), [&](const ChangeWatch::Dep& d) {
      return d.wd == wd && (name.empty() || d.next == name);
    });
    if (concerned) drop(e);
  }
}

void OpenFileCache::changed_all() {
  for (Entry& e : entries_) {
    if (e.used != 0) drop(e);
  }
}

void OpenFileCache::sweep(clock::time_point now) {
  if (watched() > 0) watch_.poll(*this);
  clock::time_point oldest = clock::time_point::max();
  for (Entry& e : entries_) {
    if (e.used == 0) continue;
    if (e.used_at <= now - kIdle) {
      drop(e);
    } else {
      oldest = std::min(oldest, e.used_at);
    }
  }
  if (oldest == clock::time_point::max()) {
    sweeper_.cancel();
    return;
  }
  sweeper_.arm(std::max(oldest + kIdle - now, kSweepGap));
}

void OpenFileCache::clear() {
  for (Entry& e : entries_) drop(e);
  sweeper_.cancel();
}

std::size_t OpenFileCache::size() const {
  std::size_t n = 0;
  for (const Entry& e : entries_) n += e.used != 0;
  return n;
}

std::size_t OpenFileCache::watched() const {
  std::size_t n = 0;
  for (const Entry& e : entries_) n += e.used != 0 && !e.deps.empty();
  return n;
}

}  // namespace fileserver
