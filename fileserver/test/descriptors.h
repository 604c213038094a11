#pragma once
// A test helper: what this process's open descriptors hold, from /proc/self/fd.

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace fileserver::testing {

// Descriptors of this process that hold a file below dir; with deleted, only those whose file no
// longer has that name (the link reads "PATH (deleted)").
inline std::size_t descriptors_below(const std::string& dir, bool deleted) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    n += !ec && target.starts_with(dir + "/") && (!deleted || target.ends_with(" (deleted)"));
  }
  return n;
}

}  // namespace fileserver::testing
