#pragma once
// A small per-thread cache of open regular files, so that a file asked for again is sent without
// opening, checking and closing it anew.
//
// Each request checks its entry with one stat(2) of the path: the cached descriptor is used only
// when the path still names the very file that was opened, with the same device, inode, size,
// modification time and change time (and mode). Any write, truncation, chmod, chown, rename over
// the path, deletion or replacement changes one of them, so such a file is opened afresh and
// answered exactly as it would be without the cache. Change times are only as fine as the
// filesystem's clock: a file is taken into the cache only once its change time lies further in
// the past than that granularity (see settled()), so a later change cannot leave the same time.
//
// Each thread has its own cache (this_thread()): no lock is taken. Entries are shared handles, so
// a file still being sent keeps its descriptor open when its entry is replaced; a handle may be
// passed to another thread. The number of cached descriptors is at most kCapacity per thread.

#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace fileserver {

// An open regular file and its metadata as fstat(2) gave it just after opening.
struct OpenFile {
  base::UniqueFd fd;
  struct stat st {};
};

class OpenFileCache {
 public:
  static constexpr std::size_t kCapacity = 32;

  struct Counters {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
  };

  // The calling thread's cache.
  static OpenFileCache& this_thread();

  // Whether an open file whose metadata is st may be cached, given `before`, a CLOCK_REALTIME
  // reading taken before the fstat(2) that gave st: its change time must lie at least one
  // timestamp granule before `before` (50 ms for filesystems with sub-second times, 3 s for those
  // that store whole seconds), so that any later change stamps a later time.
  static bool settled(const struct stat& st, const timespec& before);

  // The cached file for path when st, a stat(2) of path taken just now, describes it unchanged;
  // otherwise nullptr, and an entry for path that no longer matches is dropped.
  std::shared_ptr<const OpenFile> find(std::string_view path, const struct stat& st);

  // Caches file under path, in place of an entry for the same path or of the least recently used.
  void insert(std::string_view path, std::shared_ptr<const OpenFile> file);

  // Drops every entry (their descriptors close once no request uses them).
  void clear();

  std::size_t size() const;
  Counters counters() const { return counters_; }

 private:
  struct Entry {
    std::string path;
    std::size_t hash = 0;
    std::uint64_t used = 0;  // 0: the slot is free
    std::shared_ptr<const OpenFile> file;
  };

  std::array<Entry, kCapacity> entries_;
  std::uint64_t clock_ = 0;
  Counters counters_;
};

}  // namespace fileserver
