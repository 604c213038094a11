#pragma once
// How a thread's open-file cache learns from the kernel (inotify) that a cached file may have
// changed, so that a request for it needs no stat(2) of its path.

#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"

namespace fileserver {

// Whether a filesystem (statfs(2)'s f_type) is a local one whose every change goes through this
// kernel's VFS, which notifies it, and whose page cache holds what a read returns.
bool local_filesystem(decltype(statfs::f_type) type);

// One inotify instance per thread watches each cached file (by its descriptor, so the very inode
// that was opened) and every directory its path goes through, from "/" for an absolute path or
// from "." for a relative one. Any change that can alter what the path names or what the file
// holds (a write, truncation, chmod, chown, touch, rename, link or unlink of the file or of a
// directory on the way, a permission change of such a directory) queues an event before the call
// that made it returns; so does a mount or unmount anywhere in the process's mount namespace
// (/proc/self/mounts, polled beside the queue). An event drops the entries it concerns.
//
// Events come in through a queue that is read only now and then, so a watch alone says nothing
// about a change made a moment ago. What closes that gap is the time the kernel received the
// request's bytes (the socket's SO_TIMESTAMPNS stamp, http::Request::received): a change that
// returned before the client sent the request returned before that stamp was taken. Every event
// of such a change sits in the queue by then. So once a poll of the queue that starts after the
// stamp finds it empty (after reading what it held), every such change has been applied to the
// cache. current_for() answers that, polling at most once for all the requests of a loop turn:
// a poll that starts at time T vouches for every request received before T (vouching() below).
//
// Where notification does not see every change, nothing is watched and each request stats the
// path as before: filesystems other than the local ones listed in change_watch.cpp (network and
// user-space filesystems, overlays), paths through a symbolic link or a "." or ".." element,
// directories the process may not read, and a thread whose watch limit is used up (ENOSPC). A
// queue that overflowed drops every entry; what is cached afterwards is watched afresh.
//
// Belongs to one thread, like the cache that owns it.
class ChangeWatch {
 public:
  // One watch a cached entry depends on: the directory (or, with next empty, the file) watched
  // as wd, and the name in that directory the path goes on by.
  struct Dep {
    int wd = -1;
    std::string next;
  };

  // Where the events go.
  class Sink {
   public:
    // Whatever depends on wd by the name `name` (by any name, when name is empty) may have changed.
    virtual void changed(int wd, std::string_view name) = 0;
    // Anything may have changed: events were lost or the mounts moved.
    virtual void changed_all() = 0;

   protected:
    ~Sink() = default;
  };

  struct Counters {
    std::uint64_t polls = 0;    // polls of the queue, each one system call
    std::uint64_t events = 0;   // events read
    std::uint64_t refused = 0;  // files left to the stat per request
    std::uint64_t overflows = 0;
  };

  ChangeWatch();
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Whether the instance could be made; false leaves every file to the stat per request.
  bool usable() const { return static_cast<bool>(fd_) && static_cast<bool>(mounts_); }

  // Watches the file open as fd, whose fstat(2) was st, and each directory of path, then checks
  // that path still names that file; fills deps. False (deps empty) when the file must be checked
  // by stat(2) instead. Every change from the check on queues an event; any before it shows in it.
  bool arm(const char* path, int fd, const struct stat& st, std::vector<Dep>& deps);
  // Lets go of deps, as an entry that arm() filled goes; a watch nothing depends on is removed.
  void release(std::vector<Dep>& deps);

  // Whether every change that returned before `received` (CLOCK_REALTIME) has reached the sink:
  // polls the queue first, and reads what it holds, unless an earlier poll already vouches for it.
  // An unknown time ({0, 0}) counts as now, which only a poll from now on vouches for. False when
  // received is further back than kStampHorizon, or later than a poll that just began.
  bool current_for(const timespec& received, Sink& sink);
  // Reads what the queue holds now, for the cache's own sweeps.
  void poll(Sink& sink);

  // A stamp this far back is not relied on: the request waited long, or the stamp is not a
  // CLOCK_REALTIME reading at all.
  static constexpr std::int64_t kStampHorizon = 10'000'000'000;  // ns

  // CLOCK_REALTIME read between two readings of CLOCK_MONOTONIC, in ns.
  struct Reading {
    std::int64_t real = 0;
    std::int64_t mono_before = 0;
    std::int64_t mono_after = 0;
  };

  // What it takes for the changes before a request's receive stamp to have reached the sink.
  enum class Vouching {
    last_poll,  // the last poll that found the queue drained vouches: no system call
    next_poll,  // a poll that begins now vouches, once it has found the queue drained
    not_yet,    // not even a poll that begins now vouches (the stamp is not before now); the
                // queue is polled all the same
    never,      // nothing vouches: the stamp is further back than kStampHorizon
  };

  // The rule current_for() follows, given the reading taken just before the last poll that found
  // the queue drained (polled; nullptr when there is none: no poll yet, or the last one failed),
  // one taken now, and the request's receive stamp (CLOCK_REALTIME; {0, 0} when unknown).
  //
  // A poll that starts at time T vouches for every request received before T. An unknown stamp
  // counts as now: all that is known is that the request came before this reading, so the next
  // poll vouches for it and none before. Otherwise the comparison is between two readings of
  // CLOCK_REALTIME, the stamp's clock, which can be set. A step between the poll and the stamp
  // could make a later receive look earlier, so each poll also records how far CLOCK_REALTIME
  // stood from CLOCK_MONOTONIC (which only NTP slews, as it does CLOCK_REALTIME): when that
  // distance has moved by more than the readings' own spread, a step came, and the queue is polled
  // again before anything is vouched for. The stamp must come before the poll's reading by more
  // than the spread of both readings. Pure: the caller takes the readings and makes the poll.
  static Vouching vouching(const Reading* polled, const Reading& now, const timespec& received);

  std::size_t watches() const { return watches_.size(); }
  Counters counters() const { return counters_; }

 private:
  struct Record {
    std::uint32_t uses = 0;
  };

  static bool read_clocks(Reading& out);
  // Polls and reads the queue as of `at`, a reading taken just before; false when it failed.
  bool drain(const Reading& at, Sink& sink);
  bool read_events(Sink& sink);
  // Adds a watch (or one more use of it), checking the filesystem of a new one with statfs_path
  // or, when that is null, with fstatfs(fd). -1 when refused.
  int add(const char* watch_path, std::uint32_t mask, const char* statfs_path, int fd);
  void unuse(int wd);

  base::UniqueFd fd_;
  base::UniqueFd mounts_;
  std::unordered_map<int, Record> watches_;
  bool vouching_ = false;  // polled_ holds a poll that found the queue drained
  Reading polled_;
  Counters counters_;
};

inline ChangeWatch::Vouching ChangeWatch::vouching(const Reading* polled, const Reading& now,
                                                   const timespec& received) {
  assert(now.mono_before <= now.mono_after && (polled == nullptr || polled->mono_before <= polled->mono_after));
  if (received.tv_sec == 0 && received.tv_nsec == 0) return Vouching::next_poll;
  std::int64_t stamp = static_cast<std::int64_t>(received.tv_sec) * 1'000'000'000 + received.tv_nsec;
  if (stamp < now.real - kStampHorizon) return Vouching::never;
  // Whether the poll at `then` started after the stamp was taken, allowing for the spread of both
  // readings, and with no step of CLOCK_REALTIME since (its distance from CLOCK_MONOTONIC then
  // and now agrees within that spread).
  auto vouches = [&](const Reading& then) {
    std::int64_t lo_then = then.real - then.mono_after, hi_then = then.real - then.mono_before;
    std::int64_t lo_now = now.real - now.mono_after, hi_now = now.real - now.mono_before;
    if (hi_then < lo_now || hi_now < lo_then) return false;
    std::int64_t margin = (hi_then - lo_then) + (hi_now - lo_now);
    return stamp + margin < then.real;
  };
  if (polled != nullptr && vouches(*polled)) return Vouching::last_poll;
  // A poll that begins now starts after the reading now.
  return vouches(now) ? Vouching::next_poll : Vouching::not_yet;
}

}  // namespace fileserver
