#include "fileserver/readiness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/unique_fd.h"
#include "fileserver/test/unprivileged.h"
#include "http/test/testing.h"
#include "tests/temp_dir.h"

namespace fileserver {
namespace {

namespace fs = std::filesystem;

struct Answer {
  int code = 0;
  std::string type, cache, body;
};

Answer ask(const std::string& root) {
  Readiness ready(root);
  http::testing::OwnedRequest req("GET", "/ready");
  http::testing::ResponseRecorder rec;
  http::testing::serve(ready, rec, req.req);
  return {rec.code, std::string(rec.sent_header.get("Content-Type")), std::string(rec.sent_header.get("Cache-Control")),
          rec.body};
}

// "" when root answers code and body, else what it answered.
std::string answers(const std::string& root, int code, const std::string& body) {
  Answer a = ask(root);
  if (a.code == code && a.body == body && a.type == "text/plain; charset=utf-8" && a.cache == "no-store") return "";
  return root + ": " + std::to_string(a.code) + " " + a.type + " [" + a.cache + "] " + a.body;
}

constexpr const char* kDeleted =
    "site directory: deleted; the service must be started again to serve the one now at its path\n";

// What the file server would meet at its root, each made afresh below a temporary directory, and
// the answer: the mode of the site directory decides, whatever it holds (the permission cases run
// without the power to override permission bits).
TEST(Readiness, FollowsWhatTheSiteDirectoryLets) {
  struct Case {
    const char* what;
    std::function<void(const std::string& site)> make;
    int code;
    const char* body;
  };
  auto files = [](const std::string& site) {
    fs::create_directories(site + "/assets");
    std::ofstream(site + "/index.html") << "<p>hi</p>";
  };
  auto with_mode = [files](mode_t mode) {
    return [files, mode](const std::string& site) {
      files(site);
      ::chmod(site.c_str(), mode);
    };
  };
  const Case cases[] = {
      {"a site", files, 200, "ready\n"},
      {"an empty directory: served as an empty listing", [](const std::string& s) { fs::create_directory(s); }, 200,
       "ready\n"},
      {"read-only for its user", with_mode(0500), 200, "ready\n"},
      {"mode 000", with_mode(0), 503, "site directory: open: Permission denied\n"},
      {"search only: cannot be listed", with_mode(0100), 503, "site directory: open: Permission denied\n"},
      {"listable but not searched: no file opens", with_mode(0400), 503, "site directory: search: Permission denied\n"},
      {"missing", [](const std::string&) {}, 503, "site directory: open: No such file or directory\n"},
      {"a file", [](const std::string& s) { std::ofstream(s) << "x"; }, 503, "site directory: open: Not a directory\n"},
  };
  testing::expect_unprivileged([&cases]() -> std::string {
    tests::TempDir tmp("readiness_test");
    ::chmod(tmp.str().c_str(), 0777);
    std::string wrong;
    int n = 0;
    for (const Case& c : cases) {
      std::string site = tmp / ("site" + std::to_string(n++));
      c.make(site);
      // The same with the root spelled with a trailing slash, as a request's path joins it.
      for (const std::string& root : {site, site + "/"}) {
        std::string got = answers(root, c.code, c.body);
        if (!got.empty()) wrong += std::string(c.what) + ": " + got + "\n";
      }
      ::chmod(site.c_str(), 0700);  // for the clean-up
    }
    return wrong;
  });
}

// The service serves its working directory as ".". Removed from under it, and even made again at the
// same path, the directory it holds is the removed one: it still opens, and lists nothing.
TEST(Readiness, RemovedWorkingDirectoryIsNotReady) {
  tests::TempDir tmp("readiness_cwd");
  std::string site = tmp / "site";
  fs::create_directory(site);
  std::ofstream(site + "/index.html") << "<p>hi</p>";
  base::UniqueFd back(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(back);
  ASSERT_EQ(::chdir(site.c_str()), 0);
  EXPECT_EQ(answers(".", 200, "ready\n"), "");
  EXPECT_EQ(answers("", 200, "ready\n"), "");  // "" is "." to the file server too

  fs::remove_all(site);
  EXPECT_EQ(answers(".", 503, kDeleted), "");
  fs::create_directory(site);
  std::ofstream(site + "/index.html") << "<p>hi</p>";
  EXPECT_EQ(answers(".", 503, kDeleted), "");
  EXPECT_EQ(answers(site, 200, "ready\n"), "");  // the new one, by its path, is fine

  ASSERT_EQ(::fchdir(back.get()), 0);
}

}  // namespace
}  // namespace fileserver
