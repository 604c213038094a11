#include "fileserver/open_file_cache.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "fileserver/file_server.h"
#include "fileserver/test/descriptors.h"
#include "fileserver/test/settled.h"
#include "fileserver/test/unprivileged.h"
#include "http/test/testing.h"
#include "tests/temp_dir.h"

namespace fileserver {
namespace {

namespace fs = std::filesystem;

constexpr std::time_t kMod = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

struct Answer {
  int code = 0;
  std::string last_modified;
  std::string content_length;
  std::string content_type;
  std::string location;
  std::string body;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << a.code << " LM=" << a.last_modified << " CL=" << a.content_length << " CT=" << a.content_type
            << " Loc=" << a.location << " " << a.body.substr(0, 80);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.path().filename() != ".";
  return n;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::shared_ptr<const OpenFile> open_file(const std::string& p) {
  auto f = std::make_shared<OpenFile>();
  f->fd.reset(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(f->fd);
  EXPECT_EQ(::fstat(f->fd.get(), &f->st), 0);
  return f;
}

timespec now_realtime() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// A site root in a temporary directory, served under "/app/" with or without the descriptor cache,
// its files checked for changes the way the parameter says. Requests carry the receive time the
// kernel gives the server's sockets: the moment they are made.
class CachedFilesTest : public ::testing::TestWithParam<ChangeCheck> {
 public:  // the case table's changes use the helpers
  void SetUp() override {
    OpenFileCache::this_thread().clear();
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    // Without an inotify instance (the user's fs.inotify.max_user_instances used up by other
    // processes) the cache checks every request with a stat, which the stat cases cover.
    if (GetParam() == ChangeCheck::notify && !OpenFileCache::this_thread().change_watch().usable())
      GTEST_SKIP() << "no inotify instance to be had";
  }
  void TearDown() override { OpenFileCache::this_thread().clear(); }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes rel in place (same inode when it exists) and stamps it with kMod.
  void put(const std::string& rel, std::string_view content) {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
    stamp(rel);
  }
  void stamp(const std::string& rel) {
    using namespace std::chrono;
    fs::last_write_time(path(rel), file_clock::from_sys(sys_seconds(seconds(kMod))));
  }

  // Waits until every file made so far may enter the cache.
  void settle() { ASSERT_TRUE(testing::wait_until_settled(root_)) << "the files never settle"; }

  Answer get(const std::string& target, bool cache = true) { return get_received(target, now_realtime(), cache); }
  Answer get_received(const std::string& target, timespec received, bool cache = true) {
    http::testing::OwnedRequest req("GET", target);
    req.req.received = received;
    http::testing::ResponseRecorder rec;
    FileServer files(root_, cache, GetParam());
    StripPrefix site("/app/", files);
    http::testing::serve(site, rec, req.req);
    last_mapped_ = rec.mapped_sends > 0;
    const http::Header& h = rec.sent_header;
    return {rec.code,
            std::string(h.get("Last-Modified")),
            std::string(h.get("Content-Length")),
            std::string(h.get("Content-Type")),
            std::string(h.get("Location")),
            rec.body};
  }

  std::uint64_t hits() const { return OpenFileCache::this_thread().counters().hits; }
  std::uint64_t notified() const { return OpenFileCache::this_thread().counters().notified; }
  std::uint64_t polls() const { return OpenFileCache::this_thread().change_watch().counters().polls; }
  bool notify() const { return GetParam() == ChangeCheck::notify; }

 protected:
  tests::TempDir dir_{"open_file_cache_test"};
  std::string root_ = dir_.str();
  bool last_mapped_ = false;  // the last answer's body came from the cached file's mapping
};

// Between two requests for the same path, the file changes; the second answer must be the one a
// server without the cache gives, and the cache must hold no descriptor of a file that is gone.
TEST_P(CachedFilesTest, ChangedFilesAreAnsweredAsWithoutTheCache) {
  struct Case {
    const char* why;
    std::string name;
    std::function<void(CachedFilesTest&, const std::string&)> change;
    int code;
    std::string body;
    bool watched = true;  // what notification can vouch for (else each request stats the path)
  } cases[] = {
      {"unchanged", "same.txt", [](CachedFilesTest&, const std::string&) {}, 200, "original"},
      {"rewritten in place, same size and date", "inplace.txt",
       [](CachedFilesTest& t, const std::string& n) { t.put(n, "OVERRIDE"); }, 200, "OVERRIDE"},
      {"rewritten in place, longer", "longer.txt",
       [](CachedFilesTest& t, const std::string& n) { t.put(n, "original and more"); }, 200, "original and more"},
      {"truncated", "truncated.txt",
       [](CachedFilesTest& t, const std::string& n) {
         fs::resize_file(t.path(n), 0);
         t.stamp(n);
       },
       200, ""},
      {"replaced by rename, same size and date", "renamed.txt",
       [](CachedFilesTest& t, const std::string& n) {
         t.put("new.tmp", "REPLACED");
         fs::rename(t.path("new.tmp"), t.path(n));
       },
       200, "REPLACED"},
      {"deleted", "deleted.txt", [](CachedFilesTest& t, const std::string& n) { fs::remove(t.path(n)); }, 404,
       "404 page not found\n"},
      {"turned into a directory", "dir.txt",
       [](CachedFilesTest& t, const std::string& n) {
         fs::remove(t.path(n));
         fs::create_directory(t.path(n));
       },
       301, ""},
      {"symbolic link pointed elsewhere", "link.txt",
       [](CachedFilesTest& t, const std::string& n) {
         t.put("other.txt", "OTHERSTF");
         fs::remove(t.path(n));
         fs::create_symlink("other.txt", t.path(n));
       },
       200, "OTHERSTF"},
      {"index.html removed: the listing", "sub/index.html",
       [](CachedFilesTest& t, const std::string& n) { fs::remove(t.path(n)); }, 200, ""},
      {"its directory removed", "gone/file.txt",
       [](CachedFilesTest& t, const std::string&) { fs::remove_all(t.path("gone")); }, 404, "404 page not found\n"},
      {"its directory replaced by a file", "was-dir/file.txt",
       [](CachedFilesTest& t, const std::string&) {
         fs::remove_all(t.path("was-dir"));
         t.put("was-dir", "a file");
       },
       404, "404 page not found\n"},
      // What only the directories' watches see: the file itself is untouched.
      {"its directory renamed away", "moved/file.txt",
       [](CachedFilesTest& t, const std::string&) { fs::rename(t.path("moved"), t.path("moved-away")); }, 404,
       "404 page not found\n"},
      {"a directory further up renamed away", "up/down/file.txt",
       [](CachedFilesTest& t, const std::string&) { fs::rename(t.path("up"), t.path("up-away")); }, 404,
       "404 page not found\n"},
      {"its directory swapped for another holding the same name", "swapped/file.txt",
       [](CachedFilesTest& t, const std::string&) {
         t.put("swap-in/file.txt", "SWAPPED!");
         fs::rename(t.path("swapped"), t.path("swapped-old"));
         fs::rename(t.path("swap-in"), t.path("swapped"));
       },
       200, "SWAPPED!"},
      {"touched: a new time, the same bytes", "touched.txt",
       [](CachedFilesTest& t, const std::string& n) {
         using namespace std::chrono;
         fs::last_write_time(t.path(n), file_clock::from_sys(sys_seconds(seconds(kMod + 3600))));
       },
       200, "original"},
      // The same inode by another name, outside the path's directories: only its own watch sees it.
      {"rewritten through a hard link elsewhere", "linked/file.txt",
       [](CachedFilesTest& t, const std::string&) { t.put("elsewhere/hard-link", "THROUGH!"); }, 200, "THROUGH!"},
      {"truncated through a hard link elsewhere", "linked2/file.txt",
       [](CachedFilesTest& t, const std::string&) { fs::resize_file(t.path("elsewhere/hard-link2"), 3); }, 200, "ori"},
      // A symbolic link on the way is not watched: the stat per request stays, and is exact.
      {"through a linked directory, its target rewritten", "via/file.txt",
       [](CachedFilesTest& t, const std::string&) { t.put("real/file.txt", "BEHIND!!"); }, 200, "BEHIND!!", false},
  };
  for (const Case& c : cases) {
    if (c.name != "via/file.txt") put(c.name, "original");
  }
  put("real/file.txt", "original");
  fs::create_directory_symlink("real", path("via"));
  fs::create_directories(path("elsewhere"));
  fs::create_hard_link(path("linked/file.txt"), path("elsewhere/hard-link"));
  fs::create_hard_link(path("linked2/file.txt"), path("elsewhere/hard-link2"));
  settle();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string target = "/app/" + c.name;
    if (c.name == "sub/index.html") target = "/app/sub/";
    ASSERT_EQ(get(target).body, "original");
    std::uint64_t before = hits();
    std::uint64_t before_notified = notified();
    EXPECT_EQ(get(target).body, "original");
    EXPECT_EQ(hits(), before + 1) << "the second request of an unchanged file comes from the cache";
    EXPECT_EQ(notified(), before_notified + (notify() && c.watched ? 1 : 0)) << "and needs no stat when watched";

    c.change(*this, c.name);
    Answer cached = get(target);
    Answer fresh = get(target, false);
    EXPECT_EQ(cached, fresh);
    EXPECT_EQ(cached.code, c.code);
    if (c.name != "sub/index.html") {
      EXPECT_EQ(cached.body, c.body);
    }
    EXPECT_EQ(testing::descriptors_below(root_, true), 0u) << "the request that saw the change let go of the old file";
    // And again, now that the cache has seen the change.
    EXPECT_EQ(get(target), fresh);
  }
}

// A cached file whose permissions (or whose directory's) are taken away is refused as it would be
// without the cache. The files belong to the unprivileged user so that it can change them itself.
TEST_P(CachedFilesTest, FilesMadeUnreadableAreForbidden) {
  put("locked.txt", "secret");
  put("shut/inner.txt", "inside");
  for (const char* rel : {"locked.txt", "shut", "shut/inner.txt"}) {
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(path(rel).c_str(), 65534, 65534), 0);
    }
  }
  settle();
  testing::expect_unprivileged([&]() -> std::string {
    struct Step {
      const char* target;
      const char* chmod_path;  // made mode 0 before the second request
    } steps[] = {{"/app/locked.txt", "locked.txt"}, {"/app/shut/inner.txt", "shut"}};
    for (const Step& s : steps) {
      for (int i = 0; i < 2; ++i) {
        Answer a = get(s.target);
        if (a.code != 200) return std::string(s.target) + ": before, " + std::to_string(a.code);
      }
      if (hits() == 0) return std::string(s.target) + ": never cached";
      if (::chmod(path(s.chmod_path).c_str(), 0) != 0) return "chmod failed";
      Answer cached = get(s.target);
      Answer fresh = get(s.target, false);
      if (cached.code != 403 || cached.body != "403 Forbidden\n" || !(cached == fresh)) {
        return std::string(s.target) + ": after, " + std::to_string(cached.code) + " " + cached.body;
      }
    }
    return "";
  });
}

// Bytes written through a shared writable mapping change the file without always changing its
// metadata (only the first write to a clean page stamps the times). A cached file is still read
// afresh: its body, and the media type sniffed from it, follow.
TEST_P(CachedFilesTest, WritesThroughASharedMappingAreSeen) {
  const std::string before = "plain words, nothing more..........";
  const std::string after = "<html><p>now a page</p></html>.....";
  ASSERT_EQ(before.size(), after.size());
  put("mapped", before);
  put("mapped.txt", before);
  int fds[2] = {::open(path("mapped").c_str(), O_RDWR), ::open(path("mapped.txt").c_str(), O_RDWR)};
  char* maps[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_GE(fds[i], 0);
    void* m = ::mmap(nullptr, before.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fds[i], 0);
    ASSERT_NE(m, MAP_FAILED);
    maps[i] = static_cast<char*>(m);
    maps[i][0] = before[0];  // the write fault, and the time stamp it may bring, come now
  }
  settle();

  struct stat st_before[2];
  for (int i = 0; i < 2; ++i) {
    const std::string target = i == 0 ? "/app/mapped" : "/app/mapped.txt";
    ASSERT_EQ(get(target).body, before);
    std::uint64_t hits_before = hits();
    ASSERT_EQ(get(target).content_type, "text/plain; charset=utf-8");
    ASSERT_EQ(hits(), hits_before + 1);
    ASSERT_EQ(::fstat(fds[i], &st_before[i]), 0);
  }
  for (int i = 0; i < 2; ++i) std::memcpy(maps[i], after.data(), after.size());

  struct Want {
    const char* target;
    const char* type;
  } want[] = {{"/app/mapped", "text/html; charset=utf-8"}, {"/app/mapped.txt", "text/plain; charset=utf-8"}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].target);
    struct stat st;
    ASSERT_EQ(::fstat(fds[i], &st), 0);
    bool same = st.st_mtim.tv_sec == st_before[i].st_mtim.tv_sec &&
                st.st_mtim.tv_nsec == st_before[i].st_mtim.tv_nsec &&
                st.st_ctim.tv_sec == st_before[i].st_ctim.tv_sec && st.st_ctim.tv_nsec == st_before[i].st_ctim.tv_nsec;
    std::uint64_t hits_before = hits();
    Answer cached = get(want[i].target);
    bool cached_mapped = last_mapped_;
    EXPECT_EQ(cached, get(want[i].target, false));
    EXPECT_EQ(cached.body, after);
    EXPECT_EQ(cached.content_type, want[i].type);
    if (same) {
      EXPECT_EQ(hits(), hits_before + 1) << "unchanged metadata: the answer came from the cached descriptor";
      EXPECT_TRUE(cached_mapped) << "the cached file's body is sent from its mapping";
    }
  }
  for (int i = 0; i < 2; ++i) {
    ::munmap(maps[i], before.size());
    ::close(fds[i]);
  }
}

TEST_P(CachedFilesTest, TheNumberOfCachedDescriptorsIsBounded) {
  constexpr std::size_t kFiles = 3 * OpenFileCache::kCapacity;
  for (std::size_t i = 0; i < kFiles; ++i) put("f" + std::to_string(i), "x");
  settle();
  std::size_t baseline = open_descriptors();
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < kFiles; ++i) ASSERT_EQ(get("/app/f" + std::to_string(i)).body, "x");
  }
  EXPECT_EQ(OpenFileCache::this_thread().size(), OpenFileCache::kCapacity);
  EXPECT_LE(open_descriptors(), baseline + OpenFileCache::kCapacity);
  OpenFileCache::this_thread().clear();
  EXPECT_EQ(open_descriptors(), baseline);
}

// The share bounds the descriptors that every thread's cache keeps together: a thread that holds
// none while the share is used up serves uncached, one that holds some gives up its oldest; what a
// thread's cache held goes back to the share when the thread ends, or its entries are dropped.
TEST_P(CachedFilesTest, TheShareBoundsEveryThreadTogether) {
  constexpr std::size_t kShare = 6;
  OpenFileCache::set_descriptor_share(kShare);
  for (int i = 0; i < 10; ++i) put("f" + std::to_string(i), "x");
  settle();
  ASSERT_EQ(OpenFileCache::descriptors_held(), 0u);
  std::thread([&] {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(get("/app/f" + std::to_string(i)).body, "x");
    EXPECT_EQ(OpenFileCache::this_thread().size(), 4u);
    EXPECT_EQ(OpenFileCache::descriptors_held(), 4u);
    std::thread([&] {
      // The share's last two, then this thread's own oldest make room.
      for (int i = 4; i < 10; ++i) EXPECT_EQ(get("/app/f" + std::to_string(i)).body, "x");
      EXPECT_EQ(OpenFileCache::this_thread().size(), 2u);
      EXPECT_EQ(OpenFileCache::descriptors_held(), kShare);
      struct stat st;
      ASSERT_EQ(::stat(path("f9").c_str(), &st), 0);
      EXPECT_NE(OpenFileCache::this_thread().find(path("f9"), st), nullptr) << "the newest is kept";
      // A thread that holds nothing serves all the same, uncached.
      std::thread([&] {
        EXPECT_EQ(get("/app/f0").body, "x");
        EXPECT_EQ(OpenFileCache::this_thread().size(), 0u);
      }).join();
    }).join();
    EXPECT_EQ(OpenFileCache::descriptors_held(), 4u);
    OpenFileCache::this_thread().clear();
    EXPECT_EQ(OpenFileCache::descriptors_held(), 0u);
  }).join();
  OpenFileCache::set_descriptor_share(1024);
}

// Out of descriptors, a request for a file that is not cached is still answered: the thread's
// cache gives its descriptors back and the open is tried again.
TEST_P(CachedFilesTest, OutOfDescriptorsTheCacheGivesItsDescriptorsBack) {
  for (int i = 0; i < 8; ++i) put("f" + std::to_string(i), "x");
  put("late", "late");
  settle();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(get("/app/f" + std::to_string(i)).body, "x");
  ASSERT_EQ(OpenFileCache::this_thread().size(), 8u);
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t saved = lim.rlim_cur;
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  lim.rlim_cur = static_cast<rlim_t>(lowest) + 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  Answer late = get("/app/late");
  for (int fd : held) ::close(fd);
  lim.rlim_cur = saved;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(late.code, 200);
  EXPECT_EQ(late.body, "late");
  EXPECT_LE(OpenFileCache::this_thread().size(), 1u) << "the entries went back";
}

// A file still being sent keeps its descriptor when its entry is replaced or evicted; the least
// recently used entry is the one that goes.
TEST_P(CachedFilesTest, EntriesAreSharedAndTheLeastRecentlyUsedGoes) {
  OpenFileCache cache;
  put("a", "a");
  std::shared_ptr<const OpenFile> in_use = open_file(path("a"));
  int fd = in_use->fd.get();
  cache.insert("a", in_use);
  for (std::size_t i = 0; i < OpenFileCache::kCapacity; ++i) {
    put("b" + std::to_string(i), "b");
    cache.insert("b" + std::to_string(i), open_file(path("b" + std::to_string(i))));
    if (i == 0) {
      ASSERT_EQ(cache.find("a", in_use->st), in_use);  // a is used again: b0 is now the oldest
    }
  }
  struct stat st;
  ASSERT_EQ(::stat(path("b0").c_str(), &st), 0);
  EXPECT_EQ(cache.find("b0", st), nullptr) << "b0 was the least recently used";
  ASSERT_EQ(::stat(path("b1").c_str(), &st), 0);
  EXPECT_NE(cache.find("b1", st), nullptr);
  put("c", "c");
  cache.insert("c", open_file(path("c")));
  EXPECT_EQ(cache.size(), OpenFileCache::kCapacity);
  EXPECT_EQ(cache.find("a", in_use->st), nullptr) << "the oldest after b0";
  EXPECT_TRUE(is_open(fd));
  in_use.reset();
  EXPECT_FALSE(is_open(fd));
}

// Entries unused for kIdle are dropped by a sweep; one used since stays, and the sweep that drops
// an entry a request still sends from leaves its descriptor open until that request ends.
TEST_P(CachedFilesTest, SweepsDropIdleEntries) {
  using clock = OpenFileCache::clock;
  OpenFileCache cache;
  std::vector<std::shared_ptr<const OpenFile>> files;
  for (const char* name : {"a", "b", "c"}) {
    put(name, name);
    files.push_back(open_file(path(name)));
    cache.insert(name, files.back());
  }
  int fd_a = files[0]->fd.get();
  int fd_b = files[1]->fd.get();
  std::shared_ptr<const OpenFile> sending = files[0];
  files.clear();  // the cache holds a and b alone, and a request still sends from a

  clock::time_point start = clock::now();
  cache.sweep(start);
  EXPECT_EQ(cache.size(), 3u) << "nothing is idle yet";
  cache.sweep(start + OpenFileCache::kIdle / 2);
  EXPECT_EQ(cache.size(), 3u);

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  struct stat st;
  ASSERT_EQ(::stat(path("c").c_str(), &st), 0);
  ASSERT_NE(cache.find("c", st), nullptr);  // c is used again, later than a and b

  cache.sweep(start + OpenFileCache::kIdle + std::chrono::milliseconds(10));
  EXPECT_EQ(cache.size(), 1u) << "a and b were unused for kIdle";
  EXPECT_FALSE(is_open(fd_b));
  EXPECT_TRUE(is_open(fd_a)) << "still being sent";
  sending.reset();
  EXPECT_FALSE(is_open(fd_a));
  EXPECT_NE(cache.find("c", st), nullptr);

  cache.sweep(clock::now() + OpenFileCache::kIdle);
  EXPECT_EQ(cache.size(), 0u);
}

// A path whose stat finds nothing, or something other than a regular file, drops its entry there.
TEST_P(CachedFilesTest, EraseDropsOnlyThatPath) {
  OpenFileCache cache;
  put("a", "a");
  put("b", "b");
  std::shared_ptr<const OpenFile> a = open_file(path("a"));
  int fd_a = a->fd.get();
  cache.insert("a", std::move(a));
  cache.insert("b", open_file(path("b")));
  cache.erase("missing");
  EXPECT_EQ(cache.size(), 2u);
  cache.erase("a");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(is_open(fd_a));
  struct stat st;
  ASSERT_EQ(::stat(path("b").c_str(), &st), 0);
  EXPECT_NE(cache.find("b", st), nullptr);
}

// What only notification has to get right: when the queue was last read against when a request
// came in.
class NotifiedFilesTest : public CachedFilesTest {
 protected:
  // Caches rel and checks that the next request for it needs no stat.
  void cache_watched(const std::string& rel) {
    const std::string target = "/app/" + rel;
    settle();
    ASSERT_EQ(get(target).code, 200);
    std::uint64_t before = notified();
    ASSERT_EQ(get(target).code, 200);
    ASSERT_EQ(notified(), before + 1) << rel << " is watched";
  }
};

// Requests that came in together (one loop turn) cost one poll of the notification queue between
// them. A change made after that poll is seen by a request sent after the change, even in the
// same turn: its receive time is later than the poll, so the queue is polled again first.
TEST_P(NotifiedFilesTest, AChangeJustBeforeARequestInTheMiddleOfABusyTurnIsSeen) {
  struct Case {
    const char* why;
    std::string name;
    std::function<void(NotifiedFilesTest&)> change;
    int code;
    std::string body;
  } cases[] = {
      {"rewritten", "a/rewritten.txt", [](NotifiedFilesTest& t) { t.put("a/rewritten.txt", "CHANGED!"); }, 200,
       "CHANGED!"},
      {"its directory renamed", "b/file.txt",
       [](NotifiedFilesTest& t) { fs::rename(t.path("b"), t.path("b-renamed")); }, 404, "404 page not found\n"},
      {"through a hard link", "c/file.txt", [](NotifiedFilesTest& t) { t.put("c-link", "LINKED!!"); }, 200, "LINKED!!"},
      {"its directory shut", "d/file.txt", [](NotifiedFilesTest& t) { ASSERT_EQ(::chmod(t.path("d").c_str(), 0), 0); },
       0, ""},
  };
  for (const Case& c : cases) put(c.name, "original");
  fs::create_hard_link(path("c/file.txt"), path("c-link"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string target = "/app/" + c.name;
    cache_watched(c.name);

    timespec came = now_realtime();  // the turn's requests all came in now
    std::uint64_t polls_before = polls(), notified_before = notified();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get_received(target, came).body, "original");
    EXPECT_EQ(polls(), polls_before + 1) << "one poll for the requests of the turn";
    EXPECT_EQ(notified(), notified_before + 5);

    c.change(*this);
    Answer after = get(target);  // sent after the change, answered in the same turn
    EXPECT_EQ(polls(), polls_before + 2);
    if (c.code == 0) {
      // Root may pass through a shut directory; the answer is then whatever the stat-checked
      // server gives.
      ASSERT_EQ(::chmod(path("d").c_str(), 0), 0);
      EXPECT_EQ(after, get(target, false));
      ASSERT_EQ(::chmod(path("d").c_str(), 0755), 0);
      continue;
    }
    EXPECT_EQ(after.code, c.code);
    EXPECT_EQ(after.body, c.body);
    EXPECT_EQ(after, get(target, false));
  }
}

// A receive time that cannot vouch for a request leaves it to the stat, which is exact.
TEST_P(NotifiedFilesTest, RequestsWithoutAUsableReceiveTimeAreChecked) {
  auto shifted = [](std::int64_t seconds) {
    timespec t = now_realtime();
    t.tv_sec += seconds;
    return t;
  };
  struct Case {
    const char* why;
    std::function<timespec()> received;
  } cases[] = {
      {"from long ago", [&] { return shifted(-2 * ChangeWatch::kStampHorizon / 1'000'000'000); }},
      {"later than now", [&] { return shifted(5); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string name = "stamp" + std::to_string(round++) + ".txt";
    put(name, "original");
    cache_watched(name);
    std::uint64_t hits_before = hits(), notified_before = notified();
    EXPECT_EQ(get_received("/app/" + name, c.received()).body, "original");
    EXPECT_EQ(hits(), hits_before + 1) << "still from the cache, after a stat";
    EXPECT_EQ(notified(), notified_before);
    put(name, "CHANGED!");
    EXPECT_EQ(get_received("/app/" + name, c.received()).body, "CHANGED!");
  }
}

// A request whose receive time is not known came in before now: a poll of its own vouches for it,
// and a change made before it is seen.
TEST_P(NotifiedFilesTest, RequestsWithoutAReceiveTimeTakeAPollOfTheirOwn) {
  put("unstamped.txt", "original");
  cache_watched("unstamped.txt");
  for (const char* body : {"original", "CHANGED!"}) {
    SCOPED_TRACE(body);
    if (std::string_view(body) != "original") put("unstamped.txt", body);
    std::uint64_t polls_before = polls(), notified_before = notified();
    EXPECT_EQ(get_received("/app/unstamped.txt", timespec{}).body, body);
    EXPECT_EQ(polls(), polls_before + 1);
    // The change drops the entry, and the fresh file is not settled yet: no cache the second time.
    if (std::string_view(body) == "original") {
      EXPECT_EQ(notified(), notified_before + 1);
    }
  }
}

// More events than the queue holds: the overflow empties the cache, the change is seen, and what
// is cached afterwards is watched again.
TEST_P(NotifiedFilesTest, AnOverflowedQueueEmptiesTheCacheAndWatchingResumes) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 1'000'000) GTEST_SKIP() << "queue limit " << limit;
  put("flood.txt", "original");
  put("other.txt", "other...");
  cache_watched("flood.txt");
  cache_watched("other.txt");
  std::uint64_t overflows = OpenFileCache::this_thread().change_watch().counters().overflows;

  int fd = ::open(path("flood.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Alternating kinds, which the kernel cannot fold into one.
  for (long i = 0; i < limit; ++i) {
    ASSERT_EQ(::pwrite(fd, "o", 1, 0), 1);
    ASSERT_EQ(::fchmod(fd, i % 2 == 0 ? 0600 : 0644), 0);
  }
  ASSERT_EQ(::pwrite(fd, "OVERFLOW", 8, 0), 8);
  ::close(fd);
  ASSERT_EQ(::chmod(path("flood.txt").c_str(), 0644), 0);

  EXPECT_EQ(get("/app/flood.txt").body, "OVERFLOW");
  EXPECT_GT(OpenFileCache::this_thread().change_watch().counters().overflows, overflows);
  std::uint64_t misses = OpenFileCache::this_thread().counters().misses;
  EXPECT_EQ(get("/app/other.txt").body, "other...");
  EXPECT_EQ(OpenFileCache::this_thread().counters().misses, misses + 1)
      << "every entry went with the lost events, this one too";
  cache_watched("flood.txt");
  EXPECT_EQ(get("/app/flood.txt").body, "OVERFLOW");
}

INSTANTIATE_TEST_SUITE_P(Notify, NotifiedFilesTest, ::testing::Values(ChangeCheck::notify),
                         [](const ::testing::TestParamInfo<ChangeCheck>&) { return "Notify"; });

INSTANTIATE_TEST_SUITE_P(Checks, CachedFilesTest, ::testing::Values(ChangeCheck::notify, ChangeCheck::stat),
                         [](const ::testing::TestParamInfo<ChangeCheck>& i) {
                           return i.param == ChangeCheck::notify ? "Notify" : "Stat";
                         });

TEST(OpenFileCacheSettled, ChangeTimeMustBeOlderThanOneGranule) {
  auto at = [](std::time_t s, long ns) { return timespec{s, ns}; };
  struct Case {
    const char* why;
    timespec ctime;
    bool settled;
  } cases[] = {
      {"changed 10 ms before", at(999, 990'000'000), false},
      {"changed 49 ms before", at(999, 951'000'000), false},
      {"changed 50 ms before", at(999, 950'000'000), true},
      {"changed long ago", at(100, 1), true},
      {"changed later than the clock reading", at(1001, 5), false},
      {"whole seconds, 2 s before", at(998, 0), false},
      {"whole seconds, 3 s before", at(997, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    struct stat st {};
    st.st_ctim = c.ctime;
    EXPECT_EQ(OpenFileCache::settled(st, at(1000, 0)), c.settled);
  }
}

}  // namespace
}  // namespace fileserver
