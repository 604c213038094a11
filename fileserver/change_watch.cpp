#include "fileserver/change_watch.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fileserver {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// Two readings of the clocks taken further apart than this are taken again: the spread of the
// readings is the margin every comparison allows for.
constexpr std::int64_t kMaxSpread = 50'000;  // 50 us
constexpr int kClockTries = 3;

// Whatever changes the file's bytes or metadata, or takes it away.
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_CLOSE_WRITE;
// Whatever changes what a name in the directory stands for, or who may pass through it. IN_ATTRIB
// comes both for the directory and, with the name, for what is in it.
constexpr std::uint32_t kDirMask =
    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

}  // namespace

// Not here, on purpose: network filesystems (changes made by other hosts), FUSE (by the daemon),
// overlays (changes to the layers below), and anything unknown.
bool local_filesystem(decltype(statfs::f_type) type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC: return true;
    default: return false;
  }
}

namespace {

std::int64_t ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec; }

bool same_file(const struct stat& a, const struct stat& b) {
  auto same_time = [](const timespec& x, const timespec& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim);
}

}  // namespace

ChangeWatch::ChangeWatch()
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), mounts_(::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC)) {}

ChangeWatch::~ChangeWatch() = default;

bool ChangeWatch::read_clocks(Reading& out) {
  for (int i = 0; i < kClockTries; ++i) {
    timespec m0{}, r{}, m1{};
    ::clock_gettime(CLOCK_MONOTONIC, &m0);
    ::clock_gettime(CLOCK_REALTIME, &r);
    ::clock_gettime(CLOCK_MONOTONIC, &m1);
    out = {ns(r), ns(m0), ns(m1)};
    if (out.mono_after - out.mono_before <= kMaxSpread) return true;
  }
  return false;
}

int ChangeWatch::add(const char* watch_path, std::uint32_t mask, const char* statfs_path, int fd) {
  int wd = ::inotify_add_watch(fd_.get(), watch_path, mask);
  if (wd < 0) return -1;  // ENOSPC (the limit), EACCES, ENOTDIR (not a directory, or a link to one) ...
  auto [it, fresh] = watches_.try_emplace(wd);
  if (fresh) {
    struct statfs fs {};
    int r = statfs_path != nullptr ? ::statfs(statfs_path, &fs) : ::fstatfs(fd, &fs);
    if (r != 0 || !local_filesystem(fs.f_type)) {
      watches_.erase(it);
      ::inotify_rm_watch(fd_.get(), wd);
      return -1;
    }
  }
  ++it->second.uses;
  return wd;
}

void ChangeWatch::unuse(int wd) {
  auto it = watches_.find(wd);
  if (it == watches_.end()) return;  // the kernel took it away already (IN_IGNORED)
  if (--it->second.uses == 0) {
    ::inotify_rm_watch(fd_.get(), wd);
    watches_.erase(it);
  }
}

bool ChangeWatch::arm(const char* path, int fd, const struct stat& st, std::vector<Dep>& deps) {
  deps.clear();
  if (!usable()) return false;
  std::string_view rest(path);
  bool absolute = rest.starts_with('/');
  if (!absolute && rest.starts_with("./")) rest.remove_prefix(2);

  // The directories from "/" or "." down, each watched before the one below it: from the moment a
  // directory is watched, any change to the name the path goes on by is an event of its own.
  std::string dir = absolute ? "/" : ".";
  auto refuse = [&] {
    release(deps);
    ++counters_.refused;
    return false;
  };
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (name.empty()) continue;
    if (name == "." || name == "..") return refuse();
    // IN_DONT_FOLLOW with IN_ONLYDIR refuses a symbolic link: the path is watched only where it
    // names directories themselves.
    int wd = add(dir.c_str(), kDirMask | IN_ONLYDIR | IN_DONT_FOLLOW, dir.c_str(), -1);
    if (wd < 0) return refuse();
    deps.push_back({wd, std::string(name)});
    if (dir.size() > 1 || !absolute) dir.push_back('/');
    dir.append(name);
  }
  if (deps.empty()) return refuse();

  // The file by its descriptor: the very inode that was opened, whatever the path names now.
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  int wd = add(self, kFileMask, nullptr, fd);
  if (wd < 0) return refuse();
  deps.push_back({wd, std::string()});

  // Whatever changed between the fstat and the watches shows here; lstat, so that a final element
  // that is a symbolic link is not taken for the file it points to.
  struct stat now {};
  if (::lstat(path, &now) != 0 || !same_file(st, now)) return refuse();
  return true;
}

void ChangeWatch::release(std::vector<Dep>& deps) {
  for (const Dep& d : deps) unuse(d.wd);
  deps.clear();
}

bool ChangeWatch::read_events(Sink& sink) {
  alignas(inotify_event) char buf[8192];
  constexpr std::size_t kLargest = sizeof(inotify_event) + NAME_MAX + 1;
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      sink.changed_all();
      return false;
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += sizeof(inotify_event) + ev->len;
      ++counters_.events;
      if (ev->mask & IN_Q_OVERFLOW) {
        ++counters_.overflows;
        sink.changed_all();
        continue;
      }
      std::string_view name = ev->len > 0 ? std::string_view(ev->name, ::strnlen(ev->name, ev->len)) : "";
      sink.changed(ev->wd, name);
      // The watch is gone (removed, its inode deleted, its filesystem unmounted): nothing depends
      // on it any more, since the sink dropped whatever did.
      if (ev->mask & IN_IGNORED) watches_.erase(ev->wd);
    }
    // A read takes every event that fits: room left for the largest means none was left.
    if (sizeof buf - static_cast<std::size_t>(n) >= kLargest) return true;
  }
}

bool ChangeWatch::drain(const Reading& at, Sink& sink) {
  vouching_ = false;
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}};
  int r;
  do {
    ++counters_.polls;
    r = ::poll(fds, 2, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return false;
  // A mount or unmount may have put other files under any path.
  if (fds[1].revents & (POLLPRI | POLLERR)) sink.changed_all();
  if ((fds[0].revents & POLLIN) && !read_events(sink)) return false;
  if (fds[0].revents & (POLLERR | POLLNVAL)) return false;
  polled_ = at;
  vouching_ = true;
  return true;
}

bool ChangeWatch::current_for(const timespec& received, Sink& sink) {
  if (!usable()) return false;
  Reading now;
  if (!read_clocks(now)) return false;
  switch (vouching(vouching_ ? &polled_ : nullptr, now, received)) {
    case Vouching::last_poll: return true;
    case Vouching::next_poll: return drain(now, sink);
    case Vouching::not_yet: drain(now, sink); return false;
    case Vouching::never: return false;
  }
  return false;
}

void ChangeWatch::poll(Sink& sink) {
  if (!usable()) return;
  Reading now;
  if (read_clocks(now)) {
    drain(now, sink);
  } else {
    vouching_ = false;
    read_events(sink);
  }
}

}  // namespace fileserver
