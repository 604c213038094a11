#pragma once
// A test helper: a fresh directory of the test's own, made under the system's temporary directory
// (or a given one) and removed with everything in it when the helper goes. As a fixture's member it
// is made before SetUp and removed after TearDown; a directory that cannot be made throws, which
// fails the test that wanted it.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace tests {

class TempDir {
 public:
  // A directory named prefix followed by six random characters, in parent.
  explicit TempDir(const std::string& prefix,
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string tmpl = (parent / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;  // a test that failed half-way may have left anything; remove what can be
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The directory's path as a string, and that of rel below it.
  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tests
