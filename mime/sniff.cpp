// Content sniffing: the WHATWG MIME Sniffing "rules for identifying an unknown MIME type" with
// scriptable types sniffed, followed by the font and archive tables.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/ascii.h"
#include "mime/mime.h"

namespace mime {
namespace {

using namespace std::literals;

constexpr std::size_t kSniffLength = 512;

enum class Match : std::uint8_t {
  exact,     // pattern compared byte for byte
  masked,    // (byte & mask) == pattern, the mask being as long as the pattern
  html_tag,  // ASCII letters in any case, then a tag-terminating byte (space or '>')
  mp4,       // the MP4 "ftyp" box test
  webm,      // the EBML header test for DocType "webm"
};

struct Signature {
  Match how;
  bool after_whitespace;
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOctets = "application/octet-stream";

constexpr Signature tag(std::string_view upper_case_tag) { return {Match::html_tag, true, upper_case_tag, {}, kHtml}; }
constexpr Signature exact(std::string_view pattern, std::string_view type) {
  return {Match::exact, false, pattern, {}, type};
}
constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type) {
  return {Match::masked, false, pattern, mask, type};
}

// Embedded OpenType: any 34 bytes, then "LP".
constexpr std::string_view kEotPattern = "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv;
constexpr std::string_view kEotMask = "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv;
static_assert(kEotPattern.size() == 36 && kEotPattern.substr(34) == "LP");

constexpr std::array kSignatures{
    tag("<!DOCTYPE HTML"),
    tag("<HTML"),
    tag("<HEAD"),
    tag("<SCRIPT"),
    tag("<IFRAME"),
    tag("<H1"),
    tag("<DIV"),
    tag("<FONT"),
    tag("<TABLE"),
    tag("<A"),
    tag("<STYLE"),
    tag("<TITLE"),
    tag("<B"),
    tag("<BODY"),
    tag("<BR"),
    tag("<P"),
    tag("<!--"),  // like every marker, needs the tag-terminating byte after it
    Signature{Match::exact, true, "<?xml", {}, "text/xml; charset=utf-8"},
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    // The byte-order marks are four-byte patterns whose last bytes are masked out.
    masked("\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, kPlain),

    exact("\0\0\1\0"sv, "image/x-icon"),
    exact("\0\0\2\0"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    exact("\x89PNG\r\n\x1A\n", "image/png"),
    exact("\xFF\xD8\xFF", "image/jpeg"),

    masked("FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    exact("ID3", "audio/mpeg"),
    exact("OggS\0"sv, "application/ogg"),
    exact("MThd\0\0\0\x06"sv, "audio/midi"),
    masked("RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    Signature{Match::mp4, false, {}, {}, "video/mp4"},
    Signature{Match::webm, false, {}, {}, "video/webm"},

    masked(kEotPattern, kEotMask, "application/vnd.ms-fontobject"),
    exact("\0\1\0\0"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),

    exact("\x1F\x8B\x08", "application/x-gzip"),
    exact("PK\x03\x04", "application/zip"),
    exact("Rar!\x1A\x07\0"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\1\0"sv, "application/x-rar-compressed"),
    exact("\0asm"sv, "application/wasm"),
};

consteval bool signatures_well_formed() {
  for (const Signature& s : kSignatures) {
    const bool has_pattern = s.how != Match::mp4 && s.how != Match::webm;
    if (has_pattern && s.pattern.empty()) return false;
    if ((s.how == Match::masked) != !s.mask.empty()) return false;
    if (s.how == Match::masked && s.mask.size() != s.pattern.size()) return false;
  }
  return true;
}
static_assert(signatures_well_formed());

constexpr unsigned char byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

constexpr bool is_whitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Bit c is set for each binary data byte c below 0x20: 00-08, 0B, 0E-1A, 1C-1F.
constexpr std::uint32_t kBinaryBytes = 0x000001FFu | (1u << 0x0B) | 0x07FFC000u | 0xF0000000u;
static_assert((kBinaryBytes & ((1u << '\t') | (1u << '\n') | (1u << '\f') | (1u << '\r') | (1u << 0x1B))) == 0);

constexpr bool is_binary(unsigned char c) { return c < 0x20 && ((kBinaryBytes >> c) & 1u) != 0; }

bool has_binary(std::string_view data) {
  // Eight bytes at a time: only words holding a byte below 0x20 need a closer look.
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data.data() + i, 8);
    // Nonzero when some byte of the word is below 0x20; the bytes are then checked one by one.
    if (((word - 0x20 * kOnes) & ~word & kHighs) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      if (is_binary(byte(data, j))) return true;
    }
  }
  for (; i < data.size(); ++i) {
    if (is_binary(byte(data, i))) return true;
  }
  return false;
}

bool match_masked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((byte(data, i) & byte(mask, i)) != byte(pattern, i)) return false;
  }
  return true;
}

bool match_html_tag(std::string_view data, std::string_view tag) {
  if (data.size() <= tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const unsigned char p = byte(tag, i);
    const unsigned char d = byte(data, i);
    // An upper-case letter of the tag matches either case.
    const auto pc = static_cast<char>(p);
    if (base::ascii::is_upper(pc) ? base::ascii::upper(static_cast<char>(d)) != pc : d != p) return false;
  }
  const unsigned char terminator = byte(data, tag.size());
  return terminator == ' ' || terminator == '>';
}

// An "ftyp" box at the start whose major or one of whose compatible brands begins with "mp4".
bool match_mp4(std::string_view data) {
  if (data.size() < 12) return false;
  const std::uint32_t box_size = (std::uint32_t{byte(data, 0)} << 24) | (std::uint32_t{byte(data, 1)} << 16) |
                                 (std::uint32_t{byte(data, 2)} << 8) | std::uint32_t{byte(data, 3)};
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Skip the minor version at 12; brands are 4-byte aligned, so each read stays inside the box.
  for (std::size_t at = 16; at < box_size; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Length of an EBML variable-size integer from its first byte: one plus its leading zero bits,
// at most 8.
std::size_t vint_length(unsigned char first) {
  std::size_t length = 1;
  for (unsigned mask = 0x80; length < 8 && (first & mask) == 0; mask >>= 1) ++length;
  return length;
}

// An EBML header holding, within its first 38 bytes, a DocType element (ID 42 82) whose value is
// "webm", which may be preceded by zero padding.
bool match_webm(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (std::size_t at = 4; at + 1 < data.size() && at < 38; ++at) {
    if (byte(data, at) != 0x42 || byte(data, at + 1) != 0x82) continue;
    at += 2;
    if (at >= data.size()) return false;
    at += vint_length(byte(data, at));
    if (at + 4 >= data.size()) return false;
    std::string_view value = data.substr(at);
    value.remove_prefix(std::min(value.find_first_not_of('\0'), value.size()));
    if (value.starts_with("webm")) return true;
  }
  return false;
}

bool matches(const Signature& sig, std::string_view data) {
  // Cheap rejection on the first byte, which every pattern but the masked-out EOT one fixes.
  if (!sig.pattern.empty()) {
    const unsigned char first_mask = sig.mask.empty() ? 0xFF : byte(sig.mask, 0);
    if (data.empty() || (byte(data, 0) & first_mask) != byte(sig.pattern, 0)) return false;
  }
  switch (sig.how) {
    case Match::exact: return data.starts_with(sig.pattern);
    case Match::masked: return match_masked(data, sig.pattern, sig.mask);
    case Match::html_tag: return match_html_tag(data, sig.pattern);
    case Match::mp4: return match_mp4(data);
    case Match::webm: return match_webm(data);
  }
  return false;
}

}  // namespace

// Hand-written because the signatures must be tried in exactly this order, with the media type
// strings used here, and no maintained library does that.
//
// Order (first match wins; at most the first 512 bytes are looked at):
//   HTML markers, "<?xml"           after leading whitespace (HT LF FF CR SP); HTML letters in any
//                                   case, each marker ("<!--" too) then a space or '>'
//   %PDF-, %!PS-Adobe-, BOMs        from byte 0, like everything below
//   icon, cursor, BMP, GIF, WebP, PNG, JPEG
//   AIFF, ID3 (MP3), Ogg, MIDI, AVI, WAVE, MP4 box, WebM EBML header
//   EOT, TrueType, OpenType, font collection, WOFF, WOFF2
//   gzip, ZIP, RAR 4 and 5, WebAssembly
//   plain text when no binary byte (00-08, 0B, 0E-1A, 1C-1F) follows the leading whitespace,
//   else application/octet-stream.
std::string_view detect_content_type(std::string_view data) {
  data = data.substr(0, kSniffLength);
  std::size_t skip = 0;
  while (skip < data.size() && is_whitespace(byte(data, skip))) ++skip;
  const std::string_view text = data.substr(skip);

  for (const Signature& sig : kSignatures) {
    if (matches(sig, sig.after_whitespace ? text : data)) return sig.type;
  }
  return has_binary(text) ? kOctets : kPlain;
}

}  // namespace mime
