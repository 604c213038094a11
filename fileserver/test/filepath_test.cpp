/*
 * Checks the textual handling of request paths against expected strings, without touching the file
 * system. The cleaning table runs through clean(), which turns the buffer-writing clean_name into
 * a function returning a string; the other tests call their functions directly.
 */
#include "fileserver/filepath.h"

#include <gtest/gtest.h>

namespace fileserver {
namespace {

std::string clean(std::string_view path) {
  // One byte more than the path leaves room for the leading slash a name can gain: "a" becomes
  // "/a" and "" becomes "/". The string is then cut to the length clean_name returns.
  std::string out(path.size() + 1, '\0');
  out.resize(clean_name(path, out.data()));
  return out;
}

TEST(CleanName, Lexical) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a/b", "/a/b"},
      {"a/b/", "/a/b"},
      {"//a///b//", "/a/b"},
      {"/./a/./b/.", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/../..", "/"},
      {"/a/b/../../..", "/"},
      {"../../etc/passwd", "/etc/passwd"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"..", "/"},
      {"...", "/..."},
      {"/a/..b/c", "/a/..b/c"},
      {"/a/b../c", "/a/b../c"},
      {"/.hidden", "/.hidden"},
      {"..\\..\\x", "/..\\..\\x"},  // a backslash is an ordinary byte here
      {"/a//..//b", "/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(clean(c.path), c.want);
  }
}

TEST(NameBelowRoot, RelativeAndNulFree) {
  std::string out;
  ASSERT_TRUE(name_below_root("/", out));
  EXPECT_EQ(out, ".");
  ASSERT_TRUE(name_below_root("/../../x/", out));
  EXPECT_EQ(out, "x");
  ASSERT_TRUE(name_below_root("a/b", out));
  EXPECT_EQ(out, "a/b");
  // The explicit length 4 keeps the NUL and the b in the view; a plain literal would end at the
  // NUL. A refusal also clears out, which still held "a/b".
  EXPECT_FALSE(name_below_root(std::string_view("/a\0b", 4), out));
  EXPECT_EQ(out, "");
  // A NUL byte in an element that ".." removes is gone from the name.
  ASSERT_TRUE(name_below_root(std::string_view("/a\0/../b", 8), out));
  EXPECT_EQ(out, "b");
}

TEST(LastElement, TrailingSlashesIgnored) {
  EXPECT_EQ(last_element("/a/b"), "b");
  EXPECT_EQ(last_element("/a/b//"), "b");
  EXPECT_EQ(last_element("b"), "b");
  EXPECT_EQ(last_element("/"), "");
  EXPECT_EQ(last_element(""), "");
}

}  // namespace
}  // namespace fileserver
