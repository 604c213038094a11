#include "json/field_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// Counts heap allocations so that tests can check that reading allocates nothing. The replacement
// pairs malloc with free, which g++ cannot see through once the standard containers are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::string_literals;

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// The room for the text that these readers get: one byte more than the service's 140-byte limit.
constexpr std::size_t kKept = 141;

struct Outcome {
  bool ok = false;
  std::string text;
  std::size_t length = 0;
  std::size_t consumed = 0;  // bytes consumed, on success
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << (o.ok ? "ok" : "failed") << " text=\"" << o.text << "\" length=" << o.length << " consumed=" << o.consumed;
}

// Feeds `body` in pieces cut at the given offsets, the way a socket would deliver it.
Outcome read_split(std::string_view body, const std::vector<std::size_t>& cuts) {
  char kept[kKept];
  json::FieldReader reader("body", kept);
  std::size_t consumed = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size() && !reader.done(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
    const std::string_view piece = body.substr(from, to - from);
    const std::size_t n = reader.feed(piece);
    consumed += n;
    if (n < piece.size()) {
      EXPECT_TRUE(reader.done()) << "stopped early without an outcome";
    }
    from = to;
  }
  Outcome out;
  out.ok = reader.finish();
  if (out.ok) {
    out.text = reader.text();
    out.length = reader.text_length();
    out.consumed = consumed;
  }
  return out;
}

// Reads `body` in one piece, then one byte at a time, then (for short bodies) in two pieces cut at
// every offset; every way must give the same outcome.
Outcome read(std::string_view body) {
  Outcome whole = read_split(body, {});
  std::vector<std::size_t> bytes;
  for (std::size_t i = 1; i < body.size(); ++i) bytes.push_back(i);
  EXPECT_EQ(read_split(body, bytes), whole) << "fed one byte at a time: " << body;
  if (body.size() <= 256) {
    for (std::size_t i = 1; i < body.size(); ++i) {
      EXPECT_EQ(read_split(body, {i}), whole) << "cut at " << i << ": " << body;
    }
  }
  return whole;
}

struct Case {
  std::string body;
  bool ok;
  std::string text{};  // a default, so that cases may leave it out
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Outcome out = read(c.body);
    EXPECT_EQ(out.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(out.text, c.text);
      EXPECT_EQ(out.length, c.text.size());
    }
  }
}

TEST(FieldReader, KeyMatching) {
  check({
      {R"({"body":"hi"})", true, "hi"},
      {R"({"BODY":"hi"})", true, "hi"},
      {R"({"Body":"hi"})", true, "hi"},
      {R"({"bOdY":"hi"})", true, "hi"},
      {R"({"\u0062\u004fdy":"hi"})", true, "hi"},  // the key is unescaped first
      {R"({"bodies":"hi"})", true},
      {R"({"body ":"hi"})", true},
      {R"({"bod":"hi"})", true},
      {R"({"":"hi"})", true},
      {R"({"b\u00f6dy":"hi"})", true},
      {"{\"bod\xff\":\"hi\"}", true},  // U+FFFD in the key
      {R"({"other":"x","body":"hi","more":"y"})", true, "hi"},
  });
}

TEST(FieldReader, NonAsciiCharactersThatFoldToAscii) {
  // U+212A KELVIN SIGN folds to k, U+017F LONG S to s; U+0130 has no simple folding.
  for (std::string_view key : {"\"\xe2\x84\xaa\xc5\xbf\"", R"("\u212A\u017f")", "\"K\xc5\xbf\""}) {
    const std::string body = "{" + std::string(key) + ":\"v\"}";
    SCOPED_TRACE(body);
    char kept[kKept];
    json::FieldReader reader("ks", kept);
    reader.feed(body);
    ASSERT_TRUE(reader.finish());
    EXPECT_EQ(reader.text(), "v");
  }
  char kept[kKept];
  json::FieldReader reader("is", kept);
  reader.feed("{\"\xc4\xb0s\":\"v\"}");
  ASSERT_TRUE(reader.finish());
  EXPECT_EQ(reader.text(), "");
}

TEST(FieldReader, RepeatedKeysAndKinds) {
  check({
      {R"({"body":"first","body":"second"})", true, "second"},
      {R"({"body":"long first text","BODY":""})", true, ""},
      {R"({"body":"kept","body":null})", true, "kept"},
      {R"({"body":null})", true},
      {R"({"body":null,"body":"x"})", true, "x"},
      {R"({"body":12})", false},
      {R"({"body":12,"body":"later"})", false},
      {R"({"body":"earlier","x":1,"Body":-0.5})", false},
      {R"({"body":true})", false},
      {R"({"body":false})", false},
      {R"({"body":{}})", false},
      {R"({"body":[]})", false},
      {R"({"body":{"body":"x"}})", false},
      {R"({"body":"x","nested":{"body":1,"BODY":[{"body":true}]}})", true, "x"},
      {R"({"a":[1,{"b":[true,false,null,{}]},"s",[[]]],"c":{"d":{"e":-1.5E-3}}})", true},
  });
}

TEST(FieldReader, TopLevelValue) {
  check({
      {"null", true},
      {"{}", true},
      {" \t\r\n{ \"body\" : \"a\" , \"x\" : [ 1 , 2 ] }", true, "a"},
      {"\n null", true},
      {"[]", false},
      {R"(["body"])", false},
      {R"("body")", false},
      {"12", false},
      {"true", false},
      {"false", false},
      {"", false},
      {" \t\r\n", false},
      {"\f{}", false},  // form feed is not white space
      {"\xef\xbb\xbf{}", false},
      {"nul", false},
      {"nulL", false},
  });
}

TEST(FieldReader, StopsAtTheEndOfTheFirstValue) {
  const std::string first = R"({"body":"one"})";
  for (std::string rest : {R"({"body":"two"})", "}", "]", " garbage \x01\xff", "\"", ",", "\n"}) {
    const std::string body = first + rest;
    SCOPED_TRACE(body);
    const Outcome out = read(body);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.text, "one");
    EXPECT_EQ(out.consumed, first.size());
  }
  const Outcome null = read("null{");
  EXPECT_TRUE(null.ok);
  EXPECT_EQ(null.consumed, 4u);

  // Once done, the reader takes nothing more.
  char kept[kKept];
  json::FieldReader reader("body", kept);
  EXPECT_EQ(reader.feed("{}"), 2u);
  EXPECT_TRUE(reader.done());
  EXPECT_EQ(reader.feed("{}"), 0u);
  EXPECT_TRUE(reader.finish());
}

TEST(FieldReader, CutShortOrMalformed) {
  check({
      {R"({"body":"hi")", false},      {R"({"body":"hi)", false},
      {R"({"body":)", false},          {R"({"body")", false},
      {R"({"body":"a\)", false},       {R"({"body":"a\u00)", false},
      {R"({"body":"hi",)", false},     {R"({"body":"hi",})", false},
      {R"({"body" "hi"})", false},     {R"({"body":"hi";})", false},
      {R"({body:"hi"})", false},       {R"({'body':'hi'})", false},
      {R"({"a":[1,]})", false},        {R"({"a":[1 2]})", false},
      {R"({"a":[}})", false},          {R"({"a":{]})", false},
      {R"({"a":tru})", false},         {R"({"a":nulL})", false},
      {R"({"a":True})", false},        {"{", false},
      {"{\"body\":\"a\nb\"}", false},                                // raw line feed
      {"{\"body\":\"a\tb\"}", false},  {"{\"x\":\"\x1f\"}", false},  // also under keys that are not read
      {"{\"x\\n\x01\":1}", false},     {"{\"body\":\"a\x7f\"}", true, "a\x7f"},
      {R"({"body":"\x"})", false},     {R"({"body":"\u12G4"})", false},
      {R"({"body":"\U0041"})", false},
  });
}

TEST(FieldReader, Numbers) {
  for (std::string n : {"0", "-0", "1", "-1", "10", "123456789", "0.5", "-0.0", "1.25", "1e5", "1E+5", "1e-05", "0e0",
                        "-1.5E-300", "12345678901234567890123e99999"}) {
    check({{R"({"n":)" + n + "}", true}, {R"({"n":[)" + n + "," + n + "]}", true}});
  }
  for (std::string n : {"01", "-01", "00", "1.", "1.e5", ".5", "-", "+1", "1e", "1e+", "1E-", "0x1", "1ee5", "1.5.2",
                        "--1", "Infinity", "NaN", "- 1", "1e5.0"}) {
    check({{R"({"n":)" + n + "}", false}});
  }
}

TEST(FieldReader, Unescaping) {
  check({
      {R"({"body":"\"\\\/\b\f\n\r\t"})", true, "\"\\/\b\f\n\r\t"},
      {R"({"body":"\u0041\u00e9\u20AC\u0000"})", true, "A\xc3\xa9\xe2\x82\xac\0"s},
      {R"({"body":"\ud83d\ude00"})", true, "\xf0\x9f\x98\x80"},
      {R"({"body":"\uDBFF\uDFFF"})", true, "\xf4\x8f\xbf\xbf"},
      {R"({"body":"\ud800"})", true, std::string(kReplacement)},
      {R"({"body":"\udc00"})", true, std::string(kReplacement)},
      {R"({"body":"a\ud800b"})", true, "a" + std::string(kReplacement) + "b"},
      {R"({"body":"\ud800\n"})", true, std::string(kReplacement) + "\n"},
      {R"({"body":"\ud800\u0041"})", true, std::string(kReplacement) + "A"},
      {R"({"body":"\ud800\ud800\udc00"})", true, std::string(kReplacement) + "\xf0\x90\x80\x80"},
      {R"({"body":"\udc00\ud800"})", true, std::string(kReplacement) + std::string(kReplacement)},
      {"{\"body\":\"\\ud800\xc3\xa9\"}", true, std::string(kReplacement) + "\xc3\xa9"},
      {"{\"body\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
  });
}

TEST(FieldReader, InvalidUtf8BecomesReplacementPerByte) {
  const std::string r(kReplacement);
  check({
      {"{\"body\":\"a\xff"
       "b\"}",
       true, "a" + r + "b"},
      {"{\"body\":\"\x80\"}", true, r},
      {"{\"body\":\"\xc0\xaf\"}", true, r + r},                  // overlong
      {"{\"body\":\"\xed\xa0\x80\"}", true, r + r + r},          // encoded surrogate
      {"{\"body\":\"\xf4\x90\x80\x80\"}", true, r + r + r + r},  // above U+10FFFF
      {"{\"body\":\"\xe2\x82\"}", true, r + r},                  // cut by the closing quote
      {"{\"body\":\"\xe2\x82x\"}", true, r + r + "x"},
      {"{\"body\":\"\xf0\x9f\x98\\n\"}", true, r + r + r + "\n"},
      {"{\"body\":\"\xe2\xe2\x82\xac\"}", true, r + "\xe2\x82\xac"},
      {"{\"body\":\"\xe2\x82\x0a\"}", false},  // then a raw control byte
      {"{\"x\":\"\xff\",\"body\":\"ok\"}", true, "ok"},
  });
  const Outcome out = read("{\"body\":\"\xff\"}");
  EXPECT_EQ(out.length, 3u);
}

TEST(FieldReader, LengthsOfDecodedText) {
  std::string euros46, euros47, e70;
  for (int i = 0; i < 46; ++i) euros46 += "\xe2\x82\xac";
  euros47 = euros46 + "\xe2\x82\xac";
  for (int i = 0; i < 70; ++i) e70 += "\\u00e9";

  Outcome out = read(R"({"body":")" + euros46 + "\"}");
  EXPECT_EQ(out.length, 138u);
  EXPECT_EQ(out.text, euros46);

  out = read(R"({"body":")" + euros47 + "\"}");
  EXPECT_EQ(out.length, 141u);

  out = read(R"({"body":")" + e70 + "\"}");
  EXPECT_EQ(out.length, 140u);
  std::string e70_decoded;
  for (int i = 0; i < 70; ++i) e70_decoded += "\xc3\xa9";
  EXPECT_EQ(out.text, e70_decoded);

  // Past the kept bytes only whole characters are kept: 71 é are 142 bytes, 140 of them kept.
  out = read(R"({"body":")" + e70 + "\\u00e9\"}");
  EXPECT_EQ(out.length, 142u);
  EXPECT_EQ(out.text, e70_decoded);

  out = read(R"({"body":")" + std::string(500, 'a') + "\"}");
  EXPECT_EQ(out.length, 500u);
  EXPECT_EQ(out.text, std::string(kKept, 'a'));
}

TEST(FieldReader, KeepsWithinTheCallersRoom) {
  // "a€b" is five bytes; only whole characters are kept, and the length counts all of them.
  const std::string body =
      "{\"body\":\"a\xe2\x82\xac"
      "b\"}";
  const struct {
    std::size_t room;
    std::string_view kept;
  } rows[] = {{0, ""},
              {1, "a"},
              {2, "a"},
              {3, "a"},
              {4, "a\xe2\x82\xac"},
              {5,
               "a\xe2\x82\xac"
               "b"},
              {9,
               "a\xe2\x82\xac"
               "b"}};
  for (const auto& row : rows) {
    char room[9];
    json::FieldReader reader("body", std::span<char>(room, row.room));
    reader.feed(body);
    ASSERT_TRUE(reader.finish()) << "room " << row.room;
    EXPECT_EQ(reader.text(), row.kept) << "room " << row.room;
    EXPECT_EQ(reader.text_length(), 5u) << "room " << row.room;
  }
}

std::string nested(std::size_t levels) {
  // The outer object is the first level.
  return R"({"a":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(FieldReader, NestingLimit) {
  EXPECT_TRUE(read(nested(10000)).ok);
  EXPECT_FALSE(read(nested(10001)).ok);
  std::string objects = "{";
  for (int i = 1; i < 10000; ++i) objects += R"("k":{)";
  objects += std::string(10000, '}');
  EXPECT_TRUE(read(objects).ok);
  EXPECT_FALSE(read(std::string(100000, '[')).ok);
}

// Feeds `prefix`, then `count` chunks of `fill`, then `suffix`; counts the allocations made.
bool read_streamed(json::FieldReader& reader, std::string_view prefix, std::string_view fill, std::size_t count,
                   std::string_view suffix, std::size_t& allocated) {
  const std::size_t before = allocations.load();
  reader.feed(prefix);
  for (std::size_t i = 0; i < count && !reader.done(); ++i) reader.feed(fill);
  reader.feed(suffix);
  const bool ok = reader.finish();
  allocated += allocations.load() - before;
  return ok;
}

TEST(FieldReader, LargeBodiesReadWithoutAllocating) {
  const std::string chunk(1 << 16, 'b');
  const std::size_t chunks = 100 * 1024 * 1024 / chunk.size();  // 100 MiB
  std::size_t allocated = 0;
  {
    char kept[kKept];
    json::FieldReader reader("body", kept);
    EXPECT_TRUE(read_streamed(reader, R"({"x":")", chunk, chunks, R"(","body":"short"})", allocated));
    EXPECT_EQ(reader.text(), "short");
  }
  {
    char kept[kKept];
    json::FieldReader reader("body", kept);
    EXPECT_TRUE(read_streamed(reader, R"({")", chunk, chunks, R"(":1,"body":"k"})", allocated));
    EXPECT_EQ(reader.text(), "k");
  }
  {
    char kept[kKept];
    json::FieldReader reader("body", kept);
    EXPECT_TRUE(read_streamed(reader, R"({"body":")", chunk, chunks, R"("})", allocated));
    EXPECT_EQ(reader.text_length(), chunks * chunk.size());
    EXPECT_EQ(reader.text(), std::string_view(chunk).substr(0, kKept));
  }
  EXPECT_EQ(allocated, 0u);
}

}  // namespace

namespace {

// A reader used again after restart() answers each body as a fresh reader would, whatever the
// previous body left behind: open levels, a half-read escape or character, a stored text, a
// wrong kind under the key.
TEST(FieldReader, RestartForgetsThePreviousBody) {
  const std::vector<std::string> previous = {
      "{\"a\":[[{\"body\":\"\\ud83d",  // open levels and a pending high surrogate
      "{\"body\":\"\xe2\x82",          // inside a multi-byte character
      "{\"BODY\":\"kept text\"}",      // a stored text
      "{\"body\":1}",                  // a wrong kind under the key
      "{\"b",                          // inside a key
      "[tru",                          // inside a literal
  };
  const std::vector<std::string> next = {
      "{\"body\":\"x\"}", "null", "{}", "{\"body\":\"\\u00e9\xe2\x82\xac\"}", "\"s\"", "{\"body\":\"a\"", "[1]"};
  for (const std::string& before : previous) {
    for (const std::string& body : next) {
      SCOPED_TRACE(before + " then " + body);
      char kept[kKept];
      json::FieldReader reader("body", kept);
      reader.feed(before);
      reader.restart();
      reader.feed(body);
      Outcome out;
      out.ok = reader.finish();
      if (out.ok) {
        out.text = reader.text();
        out.length = reader.text_length();
        out.consumed = body.size();
      }
      EXPECT_EQ(out, read_split(body, {}));
    }
  }
}

}  // namespace

namespace {

// A byte that ends or interrupts a run of plain string bytes is found at every offset within and
// across groups of eight, in the key's value and in a skipped member's value.
TEST(FieldReader, SpecialBytesAtEveryOffset) {
  const struct {
    std::string raw;  // as posted inside the string
    bool ok;
    std::string text;
  } specials[] = {
      {"\\n", true, "\n"},
      {"\\\"", true, "\""},
      {"\xc3\xa9", true, "\xc3\xa9"},
      {"\xff", true, std::string(kReplacement)},
      {"\x7f", true, "\x7f"},
      {"\x01", false, ""},
      {"\n", false, ""},
  };
  for (const auto& s : specials) {
    for (std::size_t lead = 0; lead < 20; ++lead) {
      const std::string a(lead, 'a');
      const std::string body = "{\"x\":\"" + a + s.raw + "bbbbbbbbb\",\"body\":\"" + a + s.raw + "bbbbbbbbb\"}";
      SCOPED_TRACE(body);
      const Outcome out = read_split(body, {});
      EXPECT_EQ(out.ok, s.ok);
      if (s.ok) {
        EXPECT_EQ(out.text, a + s.text + "bbbbbbbbb");
      }
    }
  }
}

}  // namespace
