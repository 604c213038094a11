#pragma once
// A small per-thread cache of open regular files, so that a file asked for again is sent without
// opening, checking and closing it anew, and its answer head without formatting it anew.

#include <sys/stat.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/number.h"
#include "base/unique_fd.h"
#include "fileserver/change_watch.h"
#include "http/date.h"
#include "loop/timer.h"

namespace fileserver {

// An open regular file, its metadata as fstat(2) gave it just after opening, and the fields of a
// whole-file answer's head that follow from them and from its name. Whoever caches the file fills
// the head fields (describe()); they stay as they are for the life of the handle.
struct OpenFile {
  OpenFile() = default;
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  base::UniqueFd fd;
  struct stat st {};

  // Files up to this size are mapped (map()).
  static constexpr std::size_t kMapMax = std::size_t{1} << 30;
  // Maps the whole file read-only and shared, when it is a regular file of 1 to kMapMax bytes by
  // st on a local filesystem (local_filesystem()); otherwise, or when the system refuses, leaves
  // mapped() empty. A shared mapping shows the file's page cache, so its bytes are at every moment
  // those a read would return, and a send copies them as they are then. Past the end of a file
  // truncated meanwhile, touching them faults: they are only ever handed to the kernel (a send
  // copies from them, and fails with EFAULT there), never read by this process.
  void map();
  std::string_view mapped() const { return {map_, map_size_}; }

  // The media type by the name's extension; "" when there is none, and the type is then sniffed
  // from the content on every request. Views a table that lives as long as the process.
  std::string_view type;
  // The Last-Modified value ("" when none is sent) and the decimal size.
  std::string_view last_modified() const { return {last_modified_, last_modified_size_}; }
  std::string_view content_length() const { return {content_length_, content_length_size_}; }
  // The field lines a whole-file answer of this file begins with, as one prepared run: Last-Modified
  // (when sent), Content-Type and Accept-Ranges, each with its CRLF. "" when the type is sniffed.
  std::string_view head_lines() const { return head_lines_; }
  // The first of them, the Last-Modified line, alone: a 304's fixed field. "" when none is sent, or
  // when head_lines() is.
  std::string_view last_modified_line() const { return {head_lines_.data(), last_modified_line_size_}; }

  // Sets type to media_type and fills last_modified(), content_length() and head_lines() from st.
  void describe(std::string_view media_type);

 private:
  std::string head_lines_;
  std::size_t last_modified_line_size_ = 0;
  char last_modified_[http::kHttpDateSize] = {};
  std::size_t last_modified_size_ = 0;
  char content_length_[base::kMaxNumberSize] = {};
  std::size_t content_length_size_ = 0;
  const char* map_ = nullptr;
  std::size_t map_size_ = 0;
};

// An entry is used only while the path still names the very file that was opened, with the same
// device, inode, size, modification time and change time (and mode). Any write, truncation,
// chmod, chown, rename over the path, deletion or replacement changes one of them, so such a file
// is opened afresh and answered exactly as it would be without the cache. There are two ways to
// know that nothing changed:
//
//   - by one stat(2) of the path per request (find()), which works everywhere;
//   - by the kernel's change notifications (find_current()): an entry armed when it went in
//     (insert() with watch) is dropped by any event that concerns its file or a directory on its
//     path, and is used without a stat while the watch vouches for the request (the argument, and
//     where it cannot vouch, is in fileserver/change_watch.h); otherwise the request takes the stat.
//
// What is kept is the descriptor, a read-only shared mapping of the file, and what follows from
// the name and that metadata alone (the fields of OpenFile). No copy of file bytes is kept, nor
// anything derived from them, such as a media type sniffed from the content: a write through a
// shared writable mapping changes the bytes without always changing the modification time, so
// only the page cache itself is exact. A read of the file and the mapping both show it.
//
// Nothing is held that is no longer needed: an entry whose path stat(2) shows changed, gone or no
// longer a regular file is dropped by that request (find(), erase()), one that an event concerns
// by whoever reads the event, and every entry unused for kIdle is dropped by the thread's event
// loop with no request needed (sweep(), run from a loop::Timer, which also reads the events
// waiting). A dropped entry's descriptor closes once no request still sends from it: entries are
// shared handles, held by the cache and by each request that sends from them.
//
// Each thread has its own cache (this_thread()), touched by that thread alone: no lock is taken.
// The number of cached descriptors is at most kCapacity per thread, and at most the process's
// share (set_descriptor_share()) over every thread together, so that what the cache keeps follows
// the descriptor limit rather than the number of threads. A thread that finds the process out of
// descriptors gives its entries back (release_this_thread()), and so does every serving thread
// when accepting a connection finds none.
class OpenFileCache final : private ChangeWatch::Sink {
 public:
  using clock = std::chrono::steady_clock;

  static constexpr std::size_t kCapacity = 32;
  // An entry unused this long is dropped. Sweeps run when the oldest entry reaches that age, but
  // no more often than kSweepGap, so an entry goes between kIdle and kIdle + kSweepGap after its
  // last use.
  static constexpr clock::duration kIdle = std::chrono::seconds(1);
  static constexpr clock::duration kSweepGap = std::chrono::milliseconds(250);

  struct Counters {
    std::uint64_t hits = 0;  // answers from an entry, either way
    std::uint64_t misses = 0;
    std::uint64_t notified = 0;  // hits without a stat (find_current())
  };

  OpenFileCache();
  ~OpenFileCache();
  OpenFileCache(const OpenFileCache&) = delete;
  OpenFileCache& operator=(const OpenFileCache&) = delete;

  // The calling thread's cache.
  static OpenFileCache& this_thread();
  // Drops every entry of the calling thread's cache, when the thread has one (none is made):
  // for when the process is out of descriptors. Returns how many it dropped; each one's
  // descriptor closes once no request still sends from it.
  static std::size_t release_this_thread();

  // The most descriptors that the caches of every thread together keep: a free slot is filled only
  // while the count is below it, else an entry of the same thread makes room, or the file goes
  // uncached. Set at start; lowering it drops nothing, and the caches keep no more than it as
  // their entries go. Until it is set: a quarter of the descriptor limit.
  static void set_descriptor_share(std::size_t n);
  // Entries that the caches of every thread hold now.
  static std::size_t descriptors_held();

  // Whether an open file whose metadata is st may be cached, given `before`, a CLOCK_REALTIME
  // reading taken before the fstat(2) that gave st: its change time must lie at least one
  // timestamp granule before `before` (50 ms for filesystems with sub-second times, 3 s for those
  // that store whole seconds), so that any later change stamps a later time.
  //
  // Change times are only as fine as the filesystem's clock: a file is taken into the cache only
  // once its change time lies further in the past than that granularity, so a later change cannot
  // leave the same time; this is also what lets arming tell a change made between the open and the
  // watches.
  static bool settled(const struct stat& st, const timespec& before);

  // The cached file for path when st, a stat(2) of path taken just now, describes it unchanged;
  // otherwise nullptr, and an entry for path that no longer matches is dropped.
  std::shared_ptr<const OpenFile> find(std::string_view path, const struct stat& st);

  // The cached file for path without a stat: when its entry is watched and the thread's change
  // notifications vouch that every change made before `received` (the kernel's receive time of
  // the request, CLOCK_REALTIME; {0, 0} when not known) has been seen. That may take one poll of
  // the notification queue, which then vouches for the other requests of the turn as well; a
  // request with no receive time always takes one.
  // nullptr otherwise: the caller then stats the path and asks find().
  std::shared_ptr<const OpenFile> find_current(std::string_view path, const timespec& received);

  // Drops the entry for path, if there is one: for when stat(2) finds nothing there, or something
  // other than a regular file.
  void erase(std::string_view path);

  // Caches file under path, in place of an entry for the same path or of the least recently used
  // (where a free slot would take the process over its share), and arms the sweep when it is not
  // armed. False when the file was left uncached: the share is used up and this thread holds no
  // entry to give up for it. With watch, path and file are watched for changes
  // (ChangeWatch::arm(); path NUL-terminated), so that find_current() may answer for them; a file
  // that cannot be watched is cached all the same, for find(). Without an event loop on this
  // thread (unit tests) nothing is swept but what sweep() is called for.
  bool insert(std::string_view path, std::shared_ptr<const OpenFile> file, bool watch = false);

  // Reads the change notifications waiting, then drops the entries last used at or before
  // now - kIdle and, while entries remain, arms the sweep for when the oldest of them reaches that
  // age (at least kSweepGap from now).
  void sweep(clock::time_point now);

  // Drops every entry.
  void clear();

  std::size_t size() const;
  // Entries that find_current() may answer for.
  std::size_t watched() const;
  Counters counters() const { return counters_; }
  const ChangeWatch& change_watch() const { return watch_; }

 private:
  struct Entry {
    std::string path;
    std::size_t hash = 0;
    std::uint64_t used = 0;  // recency order; 0: the slot is free
    clock::time_point used_at{};
    std::shared_ptr<const OpenFile> file;
    std::vector<ChangeWatch::Dep> deps;  // its watches; empty when it is checked by stat alone
  };

  Entry* lookup(std::string_view path, std::size_t hash);
  // Empties e, keeping its part of the share for the entry that takes the slot.
  void vacate(Entry& e);
  // Empties e, if it holds an entry, and gives its part of the share back.
  void drop(Entry& e);
  void hit(Entry& e);
  // ChangeWatch::Sink
  void changed(int wd, std::string_view name) override;
  void changed_all() override;

  ChangeWatch watch_;  // before the entries, which hold its watches
  std::array<Entry, kCapacity> entries_;
  std::uint64_t clock_ = 0;
  Counters counters_;
  loop::Timer sweeper_;
};

}  // namespace fileserver
