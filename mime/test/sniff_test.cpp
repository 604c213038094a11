/*
 * Checks mime::detect_content_type through tables of inputs, each paired with the exact type
 * string expected. The tests follow the signature groups of the sniffer, then its text-or-binary
 * fallback and its 512-byte window. Near misses sit beside the matches; they show which fallback
 * an input reaches once a signature fails, so their result depends on whether the data holds a
 * binary byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "mime/mime.h"

namespace {

using namespace std::literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOctets = "application/octet-stream";

struct Case {
  // An owning string, so that data built with the s suffix keeps its embedded NULs. A plain
  // literal converts through const char* and would end at the first NUL.
  std::string data;
  std::string_view type;
  std::string_view why;
};

void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, with why naming the
    // one that failed.
    EXPECT_EQ(mime::detect_content_type(c.data), c.type) << c.why;
  }
}

// "<htmlx>" fails because 'x' follows the five matched bytes, and "<html" because there is no byte
// left to act as terminator. Both hold no binary byte and so end as plain text. VT is not among
// the skipped whitespace bytes, so in "\v<html>" the marker is not at the start, and 0B then makes
// the data binary.
TEST(DetectContentType, HtmlAndXmlMarkers) {
  expect_all({
      {"<!DOCTYPE HTML>", kHtml, "doctype"},
      {"<!doctype html><p>", kHtml, "doctype in lower case"},
      {" \t\r\n\f<HtMl lang=en>", kHtml, "leading whitespace and mixed case"},
      {"<head>", kHtml, "head"},
      {"<script>x</script>", kHtml, "script"},
      {"<iframe src=x>", kHtml, "iframe"},
      {"<h1>Title", kHtml, "h1"},
      {"<div>", kHtml, "div"},
      {"<font >", kHtml, "font"},
      {"<table>", kHtml, "table"},
      {"<a href=x>", kHtml, "a followed by space"},
      {"<style>", kHtml, "style"},
      {"<title>", kHtml, "title"},
      {"<b>", kHtml, "b"},
      {"<body>", kHtml, "body"},
      {"<br>", kHtml, "br"},
      {"<P>", kHtml, "p"},
      {"<!-- note -->", kHtml, "comment"},
      {"<htmlx>", kText, "tag name continues: no terminator"},
      {"<html", kText, "terminator missing at the end"},
      {"<html\n", kText, "LF is not a tag-terminating byte"},
      {"<!--x-->", kText, "comment opener needs a terminator too"},
      {"<h2>", kText, "not a marker"},
      {"\v<html>", kOctets, "VT is not skipped and is binary"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8", "xml declaration"},
      {"\n\n  <?xml ", "text/xml; charset=utf-8", "xml after whitespace"},
      {"<?XML", kText, "xml declaration is case-sensitive"},
  });
}

// In the UTF-8 mark the fourth mask byte is 0, so the 01 after it is ignored, though it would
// count as binary in the fallback. "\xFE\xFF\x01" is one byte short of its four-byte pattern and
// does reach the fallback. The split literal keeps the hex escape \xFE from swallowing the 'a'
// that follows.
TEST(DetectContentType, DocumentAndTextSignatures) {
  expect_all({
      {"%PDF-1.7\n", "application/pdf", "pdf"},
      {" %PDF-1.7", kText, "no whitespace skipping for pdf"},
      {"%!PS-Adobe-3.0", "application/postscript", "postscript"},
      {"\xFE\xFF\0a"s, "text/plain; charset=utf-16be", "utf-16be bom"},
      {"\xFF\xFE"
       "a\0"s,
       "text/plain; charset=utf-16le", "utf-16le bom"},
      {"\xEF\xBB\xBFhi", kText, "utf-8 bom"},
      {"\xEF\xBB\xBF\x01"s, kText, "masked bom byte may be anything"},
      {"\xFE\xFF\x01", kOctets, "bom patterns are four bytes long"},
  });
}

// The RIFF and FORM patterns mask out bytes 4-7, the size field, so bytes 8-11 tell the forms
// apart. "WAVX" matches none of them, and the NULs in its size field make the result binary.
TEST(DetectContentType, ImageAudioVideoSignatures) {
  expect_all({
      {"\0\0\1\0\1\0"s, "image/x-icon", "icon"},
      {"\0\0\2\0\1\0"s, "image/x-icon", "cursor"},
      {"BM", "image/bmp", "bmp, pattern exactly as long as the data"},
      {"GIF87a\1\0"s, "image/gif", "gif87a"},
      {"GIF89a", "image/gif", "gif89a"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp", "webp"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png", "png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg", "jpeg"},
      {"FORM\0\0\0\x10"
       "AIFF"s,
       "audio/aiff", "aiff"},
      {"ID3\x03", "audio/mpeg", "id3"},
      {"OggS\0\x02"s, "application/ogg", "ogg"},
      {"OggS\x01", kOctets, "ogg needs its NUL"},
      {"MThd\0\0\0\x06\0\x01"s, "audio/midi", "midi"},
      {"RIFF\x24\0\0\0"
       "AVI LIST"s,
       "video/avi", "avi"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave", "wave"},
      {"RIFF\x24\0\0\0WAVX"s, kOctets, "unknown riff form"},
  });
}

TEST(DetectContentType, Mp4Box) {
  // Kept apart from the size bytes because 'f' is a hex digit and would be read as part of an
  // escape such as \x18.
  const std::string ftyp = "ftyp"s;
  // The first four bytes are the big-endian box size. 0x18 is 24: size, "ftyp", major brand and
  // minor version take 16 bytes, leaving two brands at 16 and 20. With 0x1C the third brand, at
  // 24, matches. With 0x14 the box ends at 20, so the "mp41" found there is not looked at.
  expect_all({
      {"\0\0\0\x18"s + ftyp + "mp42\0\0\0\0isomavc1"s, "video/mp4", "major brand"},
      {"\0\0\0\x1C"s + ftyp + "isom\0\0\x02\0iso2avc1mp41"s, "video/mp4", "last compatible brand"},
      {"\0\0\0\x18"s + ftyp + "isom\0\0\0\0mp41avc1"s + "extra", "video/mp4", "data beyond the box"},
      {"\0\0\0\x14"s + ftyp + "isom\0\0\0\0avc1"s + "mp41", kOctets, "brand outside the box"},
      {"\0\0\0\x20"s + ftyp + "mp42\0\0\0\0isomavc1"s, kOctets, "box larger than the data"},
      {"\0\0\0\x17"s + ftyp + "mp42\0\0\0\0isomavc"s, kOctets, "box size not a multiple of 4"},
      {"\0\0\0\x18moovmp42\0\0\0\0isomavc1"s, kOctets, "not an ftyp box"},
      {"\0\0\0\x0C"s + ftyp + "mp", kOctets, "shorter than 12 bytes"},
  });
}

TEST(DetectContentType, WebmHeader) {
  const std::string ebml = "\x1A\x45\xDF\xA3\x9F"s;
  const std::string version = "\x42\x86\x81\x01\x42\xF7\x81\x01"s;
  // In the first case the ID 42 82 is at 13 and the size byte 84 at 15. Its top bit is set, so the
  // size is one byte wide and the value starts at 16. A first size byte of 40 has one leading zero
  // bit, hence two bytes to skip. When "webm" is the very end of the data the match fails, since a
  // further byte must follow the value.
  expect_all({
      {ebml + version + "\x42\x82\x84webm\x42\x87\x81\x04"s, "video/webm", "doctype webm"},
      {ebml + "\x42\x82\x88\0\0\0\0webm\x42\x87"s, "video/webm", "zero padding before the value"},
      {ebml + "\x42\x82\x40\x04webm\x42\x87"s, "video/webm", "two-byte size"},
      {ebml + version + "\x42\x82\x88matroska\x42\x87"s, kOctets, "another doctype"},
      {ebml + "\x42\x82\x84webm"s, kOctets, "value ends the data"},
      {ebml + std::string(40, '\x01') + "\x42\x82\x84webm\x42\x87\x81\x04"s, kOctets,
       "doctype beyond the first 38 bytes"},
      {"\x1A\x45\xDF\xA3\x42"s, kOctets, "ends after an id byte"},
  });
}

TEST(DetectContentType, FontAndArchiveSignatures) {
  // The first 34 bytes are masked to zero, so their content is free and "LP" must stand at 34 and
  // 35. The run of 'x' would be plain text if the signature were not tried before the fallback;
  // with 33 bytes in front the data is one byte too short.
  std::string eot(34, '\x01');
  eot += "LP\x02\x00"s;
  expect_all({
      {eot, "application/vnd.ms-fontobject", "embedded opentype"},
      {std::string(34, 'x') + "LP", "application/vnd.ms-fontobject", "eot ahead of plain text"},
      {std::string(33, '\x01') + "LP", kOctets, "LP one byte early"},
      {"\0\1\0\0\0\x10"s, "font/ttf", "truetype"},
      {"OTTO\0\x0A"s, "font/otf", "opentype"},
      {"ttcf\0\1"s, "font/collection", "collection"},
      {"wOFF\0\1"s, "font/woff", "woff"},
      {"wOF2\0\1"s, "font/woff2", "woff2"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip", "gzip"},
      {"\x1F\x8B\x09\0"s, kOctets, "gzip with another method"},
      {"PK\x03\x04\x14\0"s, "application/zip", "zip"},
      {"Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed", "rar 4"},
      {"Rar!\x1A\x07\1\0\x33"s, "application/x-rar-compressed", "rar 5"},
      {"\0asm\1\0\0\0"s, "application/wasm", "webassembly"},
  });
}

// Empty data matches no signature and holds no binary byte, hence text. ESC is 1B, the gap between
// the binary ranges 0E-1A and 1C-1F. The binary inputs are all shorter than eight bytes, so they
// go through the bytewise tail of has_binary.
TEST(DetectContentType, PlainTextOrBinary) {
  expect_all({
      {"", kText, "empty"},
      {"hello, world\n", kText, "ascii"},
      {"caf\xC3\xA9\t\r\n\f", kText, "utf-8 and whitespace controls"},
      {"\x1B[1mbold\x1B[0m", kText, "ESC is not binary"},
      {"text\x01", kOctets, "SOH"},
      {"a\x0B"
       "b",
       kOctets, "VT"},
      {"a\x1C", kOctets, "FS"},
      {"nul\0"s, kOctets, "NUL"},
      {"\x7F\x80\xFF", kText, "high bytes are not binary"},
  });
}

TEST(DetectContentType, OnlyTheFirst512BytesCount) {
  // The window covers indexes 0 to 511. After 509 spaces the '>' of "<p>" lands on 511 and still
  // counts; after 510 it lands on 512 and is cut off, leaving "<p" without a terminator. With 600
  // spaces nothing remains after the skip, and empty text is plain.
  expect_all({
      {std::string(512, 'a') + '\0', kText, "binary byte after 512 bytes"},
      {std::string(511, 'a') + '\0', kOctets, "binary byte at 511"},
      {std::string(509, ' ') + "<p>", kHtml, "marker ends at byte 512"},
      {std::string(510, ' ') + "<p>", kText, "terminator beyond the cap"},
      {std::string(600, ' ') + "<html>", kText, "only whitespace in the window"},
  });
}

}  // namespace
