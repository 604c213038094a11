/*
 * Checks the exact bytes that json::append_string and json::append_record add to the end of a
 * caller's std::string. Tables pair raw input with its escaped form, first for whole strings and
 * then for one special sequence moved through plain text. Small record types carry a static fields
 * tuple that ties each JSON key to a string_view member, which is how append_record finds what to
 * write. Other checks compare the buffer's address before and after a call, so they depend on
 * reserving room before taking the pointer.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>

namespace {

using namespace std::string_literals;

struct Escape {
  std::string in;
  std::string out;  // between the quotes
};

TEST(AppendString, EscapingTable) {
  const Escape table[] = {
      Escape{"", ""},
      Escape{"hello world", "hello world"},
      Escape{"a/b\x7f~", "a/b\x7f~"},  // "/" and DEL unchanged
      Escape{"\"", "\\\""},
      Escape{"\\", "\\\\"},
      Escape{"<b>&amp;</b>", "\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e"},
      Escape{"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      Escape{"\x01", "\\u0001"},
      Escape{"\x1f", "\\u001f"},
      Escape{"\x0b\x0e", "\\u000b\\u000e"},
      Escape{"\0x"s, "\\u0000x"},
      Escape{"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},                        // é unchanged
      Escape{"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},  // € and U+1F600
      Escape{"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},  // U+FFFF, U+10FFFF
      Escape{"a\xe2\x80\xa8z\xe2\x80\xa9", "a\\u2028z\\u2029"},
      Escape{"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},  // neighbours of U+2028/9
      Escape{"\xff", "\\ufffd"},
      Escape{"\x80", "\\ufffd"},
      Escape{"\xc0\xaf", "\\ufffd\\ufffd"},                        // overlong "/"
      Escape{"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},             // overlong, 3 bytes
      Escape{"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // encoded surrogate
      Escape{"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      Escape{"\xe2\x82", "\\ufffd\\ufffd"},                        // cut at the end
      Escape{"\xe2\x82x", "\\ufffd\\ufffdx"},                      // cut before ASCII
      Escape{"\xe2\xe2\x82\xac", "\\ufffd\xe2\x82\xac"},           // bad lead, then a whole €
      Escape{"\xc3\xa9\xa9<", "\xc3\xa9\\ufffd\\u003c"},
  };
  for (const Escape& row : table) {
    std::string out;
    json::append_string(out, row.in);
    EXPECT_EQ(out, "\"" + row.out + "\"") << "input: " << testing::PrintToString(row.in);
  }
}

// The member is a view, so the text must outlive the append_record call.
struct cleaned {
  std::string_view CleanedBody;
  static constexpr std::tuple fields{json::field<cleaned>{"cleaned_body", &cleaned::CleanedBody}};
};

struct failure {
  std::string_view Err;
  static constexpr std::tuple fields{json::field<failure>{"error", &failure::Err}};
};

// Keys come from the declaration, not the member names, and fields keep their order.
struct two_fields {
  std::string_view B;
  std::string_view A;
  static constexpr std::tuple fields{json::field<two_fields>{"b_key", &two_fields::B},
                                     json::field<two_fields>{"a<key", &two_fields::A}};
};

TEST(AppendRecord, CompactRecord) {
  std::string out;
  json::append_record(out, cleaned{""});
  out.push_back('\n');
  EXPECT_EQ(out, "{\"cleaned_body\":\"\"}\n");
  // 19 bytes of braces, key, colon and empty quotes, plus the newline that the caller adds.
  EXPECT_EQ(out.size(), 20u);

  out.clear();
  json::append_record(out, failure{"Unable to deserialize JSON"});
  out.push_back('\n');
  EXPECT_EQ(out, "{\"error\":\"Unable to deserialize JSON\"}\n");
  EXPECT_EQ(out.size(), 39u);

  out.clear();
  json::append_record(out, failure{"Quorp is too long"});
  // No newline was appended here, so the 1 stands for it: 29 + 1.
  EXPECT_EQ(out.size() + 1, 30u);

  out.clear();
  json::append_record(out, two_fields{"x\"y", "<"});
  EXPECT_EQ(out, "{\"b_key\":\"x\\\"y\",\"a\\u003ckey\":\"\\u003c\"}");
}

TEST(AppendString, AppendsWithoutReallocatingWhenReserved) {
  // Room for the worst case: every byte written as six.
  const std::string widest(140, '<');
  std::string out;
  out.reserve(20 + 6 * widest.size());
  const char* data = out.data();
  json::append_record(out, cleaned{widest});
  // 19 fixed bytes plus 140 * 6 = 840, one below the reserved 860.
  EXPECT_EQ(out.size(), 859u);
  EXPECT_EQ(out.data(), data);

  // Room for the exact form only.
  const std::string text = std::string(100, 'a') + "<\xff";
  out.clear();
  // clear() keeps the capacity of 860, which would hide any growth past the smaller reservation
  // below.
  out.shrink_to_fit();
  // Exactly the 114 bytes of output. A writer that first reserved six bytes for each of the 102
  // input bytes would move the buffer and fail the address check.
  out.reserve(100 + 6 + 6 + 2);
  data = out.data();
  json::append_string(out, text);
  EXPECT_EQ(out, "\"" + std::string(100, 'a') + "\\u003c\\ufffd\"");
  EXPECT_EQ(out.data(), data);
}

}  // namespace

namespace {

// Each byte that needs attention, at every offset within and across groups of eight plain bytes,
// is written the same as alone.
TEST(AppendString, SpecialBytesAtEveryOffset) {
  const Escape specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\n", "\\n"},
      {"\x7f", "\x7f"},
      {" ", " "},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\\ufffd"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xe2\x82", "\\ufffd\\ufffd"},
  };
  for (const Escape& s : specials) {
    for (std::size_t lead = 0; lead < 20; ++lead) {
      // The second copy starts 11 bytes after the first ends, so it falls at another offset in its
      // group of eight. It also ends the input, so e2 82 is tested both before a plain byte and
      // cut off by the end.
      const std::string in = std::string(lead, 'a') + s.in + std::string(11, 'b') + s.in;
      std::string out;
      json::append_string(out, in);
      EXPECT_EQ(out, "\"" + std::string(lead, 'a') + s.out + std::string(11, 'b') + s.out + "\"") << lead;
    }
  }
}

}  // namespace
