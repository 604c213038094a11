#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// Only A-Z change case; every other byte, 0x80 and up too, stays as it is.
TEST(Ascii, CaseOfEveryByte) {
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<char>(i);
    const bool up = i >= 'A' && i <= 'Z';
    const bool low = i >= 'a' && i <= 'z';
    EXPECT_EQ(base::ascii::lower(c), up ? static_cast<char>(i + 32) : c) << i;
    EXPECT_EQ(base::ascii::upper(c), low ? static_cast<char>(i - 32) : c) << i;
    EXPECT_EQ(base::ascii::lower(static_cast<unsigned char>(i)), static_cast<unsigned char>(base::ascii::lower(c)));
    EXPECT_EQ(base::ascii::is_digit(c), i >= '0' && i <= '9') << i;
    EXPECT_EQ(base::ascii::is_alnum(c), up || low || (i >= '0' && i <= '9')) << i;
  }
  EXPECT_EQ(base::ascii::to_lower(std::string_view("Content-TYPE \xC4\xB0 @[`{")), "content-type \xC4\xB0 @[`{");
}

// Every length across the word-at-a-time paths, with a difference at each place: a letter in the
// other case is equal; bytes that differ in the case bit alone but are no letters ('@' and '`',
// '[' and '{', 0xC1 and 0xE1, whose low seven bits are letters) are not.
TEST(Ascii, Iequals) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a, b;
    for (std::size_t i = 0; i < n; ++i) {
      a.push_back(static_cast<char>('a' + i % 26));
      b.push_back(static_cast<char>('A' + i % 26));
    }
    EXPECT_TRUE(base::ascii::iequals(a, b)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      for (const auto& [x, y] : {std::pair{'@', '`'}, {'[', '{'}, {'\xC1', '\xE1'}, {'a', 'b'}}) {
        std::string c = a, d = b;
        c[i] = x;
        d[i] = y;
        EXPECT_FALSE(base::ascii::iequals(c, d)) << n << " " << i << " " << int(x);
      }
    }
  }
  EXPECT_TRUE(base::ascii::iequals("\xC1", "\xC1"));
  EXPECT_FALSE(base::ascii::iequals("abc", "abcd"));
}

}  // namespace
