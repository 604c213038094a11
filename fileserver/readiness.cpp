#include "fileserver/readiness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/unique_fd.h"

namespace fileserver {
namespace {

// The file server's own open flags, so that what passes here is what a request would open.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

constexpr const char* kDeleted =
    "site directory: deleted; the service must be started again to serve the one now at its path";

std::string failed(const char* step, int err) {
  return std::string("site directory: ") + step + ": " + std::strerror(err);
}

}  // namespace

std::string site_problem(const std::string& root) {
  base::UniqueFd fd(::open(root.c_str(), kOpenFlags));
  if (!fd) return failed("open", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed("stat", errno);
  if (!S_ISDIR(st.st_mode)) return "site directory: not a directory";
  // A directory that has been removed keeps working for those that hold it open, with no links
  // left and no entries, not even "." and "..".
  if (st.st_nlink == 0) return kDeleted;
  // Every file below is looked up through the directory: without search permission none opens.
  struct stat self {};
  if (::fstatat(fd.get(), ".", &self, 0) != 0) return failed("search", errno);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) return failed("read", errno);
  (void)fd.release();  // closedir closes it now
  errno = 0;
  if (::readdir(dir.get()) == nullptr) {
    if (errno != 0) return failed("read", errno);
    return kDeleted;
  }
  return {};
}

namespace {

// The root as the file server joins it with a request's "/": "" and "." become "./", "/" stays.
std::string root_with_slash(std::string_view root) {
  bool absolute = !root.empty() && root.front() == '/';
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (root.empty()) return absolute ? "/" : "./";
  std::string out;
  out.reserve(root.size() + 1);
  out.append(root).push_back('/');
  return out;
}

}  // namespace

Readiness::Readiness(std::string_view root) : root_(root_with_slash(root)) {}

http::Task<void> Readiness::serve(http::ResponseWriter& w, http::Request&) {
  std::string problem = site_problem(root_);
  bool ready = problem.empty();
  std::string body = ready ? std::string("ready\n") : problem + "\n";
  w.header().add("Content-Type", "text/plain; charset=utf-8");
  w.header().add("Cache-Control", "no-store");
  w.header().add("Content-Length", std::to_string(body.size()));
  w.write_header(ready ? 200 : 503);
  co_await w.write(body);
}

}  // namespace fileserver
