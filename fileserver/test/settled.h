#pragma once
// A test helper: waits until files may enter the open-file cache, in place of guessing how long
// that takes on the filesystem at hand.

#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "fileserver/open_file_cache.h"
#include "tests/wait_until.h"

namespace fileserver::testing {

// Waits until the regular file at path, or each one below the directory at path, may be cached:
// until its change time lies further back than the filesystem's timestamps resolve (up to 3 s
// where they are whole seconds; OpenFileCache::settled). False when that never comes.
inline bool wait_until_settled(const std::string& path) {
  return tests::wait_until([&] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto settled = [&](const std::filesystem::path& p) {
      struct stat st;
      return ::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || OpenFileCache::settled(st, now);
    };
    if (!settled(path)) return false;
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return true;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path, ec)) {
      if (!settled(e.path())) return false;
    }
    return true;
  });
}

}  // namespace fileserver::testing
