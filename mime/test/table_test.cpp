#include "mime/table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "mime/mime.h"
#include "tests/temp_dir.h"

namespace {

using mime::detail::build_table;
using mime::detail::Table;

// Goes through the process-wide table, so the media-type files of the machine running the test are
// merged in as well. The last case gives its length explicitly to keep the NUL: a five-byte key
// that differs from ".png".
TEST(TypeByExtension, BuiltinsAndCaseFallback) {
  struct Case {
    std::string_view ext;
    std::string_view type;
  } cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".ehtml", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xsl", "text/xml; charset=utf-8"},
      {".pjpeg", "image/jpeg"},
      {".ico", "image/vnd.microsoft.icon"},
      {".exe", "application/octet-stream"},
      {".wasm", "application/wasm"},
      {".ics", "text/calendar; charset=utf-8"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".opus", "audio/ogg"},
      {".PNG", "image/png"},  // no ".PNG" entry: found through the lower-case form
      {".HtMl", "text/html; charset=utf-8"},
      {".no-such-extension", ""},
      {"", ""},
      {"png", ""},  // the dot is part of the key
      {std::string_view(".png\0", 5), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mime::type_by_extension(c.ext), c.type) << c.ext;
}

// A default-constructed Table reads no host file. The count also shows that the built-in keys are
// distinct, since emplace would silently drop a repeated one.
TEST(TypeByExtension, BuiltinTableHasAllEntries) {
  const Table table;
  EXPECT_EQ(table.size(), 64u);
  EXPECT_EQ(table.find(".avif"), "image/avif");
  EXPECT_EQ(table.find(".zip"), "application/zip");
}

// The key is 101 bytes, beyond the 64-byte stack buffer, so the lower-case try takes the heap
// path. The only capital is at index 100, the last byte, so folding just the first 64 would miss
// it. One more 'q' makes 102 bytes, longer than any key, and find returns at once.
TEST(TypeByExtension, LongExtensionsAreLookedUpWithoutTruncation) {
  Table table;
  const std::string lower = "." + std::string(100, 'q');
  table.add(lower, "application/x-long", false);
  std::string upper = lower;
  upper[100] = 'Q';
  EXPECT_EQ(table.find(upper), "application/x-long");
  EXPECT_EQ(table.find(upper + "q"), "");
}

// Host media-type files written into a fresh temporary directory.
class HostFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, std::string_view content) {
    std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string missing(const std::string& name) const { return dir_ / name; }

  tests::TempDir dir_{"mime_test"};
};

// Three lines add an entry: the first .dup, .foo and .tar.gz. The others fail one rule each: a key
// already present, a further glob character, no "*." at the start, nothing after the dot, a
// control byte in the type, a missing second colon or an empty type.
TEST_F(HostFiles, Globs2AddsOnlyMissingStarDotPatterns) {
  const std::vector<std::string> globs2{write("globs2",
                                              "# generated file\n"
                                              "80:application/x-first:*.dup\n"
                                              "50:application/x-second:*.dup\n"
                                              "50:text/plain:*.png\n"
                                              "50:text/x-foo:*.foo:cs\r\n"
                                              "50:application/x-tgz:*.tar.gz\n"
                                              "50:text/x-c:*.[ch]\n"
                                              "50:application/x-so:*.so.[0-9]*\n"
                                              "50:text/x-q:*.q?\n"
                                              "50:text/x-make:Makefile\n"
                                              "50:text/x-backup:*~\n"
                                              "50:application/x-bare:*.\n"
                                              "50:text/x-ctl\x01:*.ctl\n"
                                              "50:missing-pattern\n"
                                              "50::*.notype\n")};
  const std::vector<std::string> mime_types{write("mime.types", "application/x-never never\n")};
  const Table table = build_table(globs2, mime_types);

  EXPECT_EQ(table.find(".dup"), "application/x-first");        // earlier, higher-weight line wins
  EXPECT_EQ(table.find(".png"), "image/png");                  // built-ins win
  EXPECT_EQ(table.find(".foo"), "text/x-foo; charset=utf-8");  // flags field and CR ignored
  EXPECT_EQ(table.find(".FOO"), "text/x-foo; charset=utf-8");
  EXPECT_EQ(table.find(".tar.gz"), "application/x-tgz");
  EXPECT_EQ(table.size(), 64u + 3u);    // nothing else was taken
  EXPECT_EQ(table.find(".never"), "");  // a globs2 file opened, so mime.types is not read
}

// The absent path is passed over without ending the search, and the search stops at "first", so
// .two never enters the table.
TEST_F(HostFiles, FirstGlobs2ThatOpensIsTheOnlyOneRead) {
  const std::vector<std::string> globs2{missing("absent"), write("first", "50:text/x-one:*.one\n"),
                                        write("second", "50:text/x-two:*.two\n")};
  const Table table = build_table(globs2, {});
  EXPECT_EQ(table.find(".one"), "text/x-one; charset=utf-8");
  EXPECT_EQ(table.find(".two"), "");
}

TEST_F(HostFiles, MimeTypesReadInOrderWhenNoGlobs2Opens) {
  const std::vector<std::string> globs2{missing("a"), missing("b")};
  // Tabs and runs of spaces both separate fields, and "text/x-lonely" has no extension to add. QQ
  // and qq become two keys, because add keeps the case it is given.
  const std::vector<std::string> mime_types{
      write("first",
            "# comment line\n"
            "text/x-a\taaa  bbb\n"
            "# text/x-c ccc\n"
            "text/x-lonely\n"
            "text/html html # trailing comment\n"
            "text/x-Case QQ\n"
            "text/x-case qq\n"),
      missing("absent"),
      write("second", "text/x-b bbb\n"),
  };
  const Table table = build_table(globs2, mime_types);

  EXPECT_EQ(table.find(".aaa"), "text/x-a; charset=utf-8");
  EXPECT_EQ(table.find(".bbb"), "text/x-b; charset=utf-8");    // a later file replaces an earlier entry
  // The host line says plain "text/html"; add appends the charset, so the replacement ends up
  // equal to the built-in value.
  EXPECT_EQ(table.find(".html"), "text/html; charset=utf-8");  // ... and a built-in one; text types get a charset
  EXPECT_EQ(table.find(".ccc"), "");
  EXPECT_EQ(table.find(".QQ"), "text/x-Case; charset=utf-8");  // exact key first
  // ".Qq" is not a key itself, so the second try with ".qq" answers.
  EXPECT_EQ(table.find(".Qq"), "text/x-case; charset=utf-8");  // then the lower-case form
  EXPECT_EQ(table.find(".css"), "text/css; charset=utf-8");
}

TEST_F(HostFiles, NoHostFilesLeavesTheBuiltins) {
  const std::vector<std::string> none{missing("a")};
  EXPECT_EQ(build_table(none, none).size(), 64u);
}

// Moving hands over the deque's strings without relocating them, so the views in the moved map
// still point at live text. The key length limit has to come along too, or find would reject
// ".moved" before looking it up; ".MOVED" then takes the lower-case path.
TEST_F(HostFiles, EntriesSurviveMovingTheTable) {
  const std::vector<std::string> globs2{write("g", "50:text/x-moved:*.moved\n")};
  Table table = build_table(globs2, {});
  const Table moved = std::move(table);
  EXPECT_EQ(moved.find(".moved"), "text/x-moved; charset=utf-8");
  EXPECT_EQ(moved.find(".MOVED"), "text/x-moved; charset=utf-8");
}

}  // namespace
