#include "fileserver/multipart.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "base/unique_fd.h"
#include "http/test/testing.h"
#include "tests/temp_dir.h"

namespace fileserver {
namespace {

constexpr std::string_view kBoundary = "0123456789abcdef";

// Two ranges of a file of 26 bytes, out of order, with and without a part Content-Type: the exact
// body, and a length that says as much.
TEST(Multipart, TwoRangesOfAKnownFileGiveExactBytes) {
  tests::TempDir dir("multipart_test");
  std::ofstream(dir / "abc.txt") << "abcdefghijklmnopqrstuvwxyz";
  base::UniqueFd fd(::open((dir / "abc.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  const ByteRange ranges[] = {{20, 3}, {0, 1}};

  struct Case {
    std::string_view type;
    std::string want;
  } cases[] = {
      {"text/plain; charset=utf-8",
       "--0123456789abcdef\r\nContent-Range: bytes 20-22/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "uvw\r\n"
       "--0123456789abcdef\r\nContent-Range: bytes 0-0/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "a\r\n"
       "--0123456789abcdef--\r\n"},
      {"",
       "--0123456789abcdef\r\nContent-Range: bytes 20-22/26\r\n\r\nuvw\r\n"
       "--0123456789abcdef\r\nContent-Range: bytes 0-0/26\r\n\r\na\r\n"
       "--0123456789abcdef--\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Multipart m{kBoundary, c.type, 26, ranges};
    EXPECT_EQ(m.content_type(), "multipart/byteranges; boundary=0123456789abcdef");
    http::testing::ResponseRecorder rec;
    run_to_completion(write_multipart(rec, http::FileBody::of(fd.get(), st), m));
    EXPECT_EQ(rec.body, c.want);
    EXPECT_EQ(m.length(), static_cast<std::int64_t>(c.want.size()));
  }
}

}  // namespace
}  // namespace fileserver
