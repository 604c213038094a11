// Extension → media type table: the built-in entries, the host database merge, and the lookup.
// Hand-written because the merge order (built-ins over the first globs2 file, else mime.types files
// replacing one another) is fixed here and no maintained library applies those rules.
#include "mime/table.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "mime/mime.h"

namespace mime::detail {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kJpeg = "image/jpeg";
constexpr std::string_view kOctets = "application/octet-stream";
constexpr std::string_view kPostScript = "application/postscript";

// The size must equal the number of rows: a surplus row fails to compile, while a missing one
// would leave an empty pair that the constructor would insert as an entry with key "". Keys carry
// their dot and are in lower case, because find folds only the extension it is asked for, never
// the stored key.
constexpr std::array<Entry, 64> kBuiltins{{
    {".ai", kPostScript},
    {".apk", "application/vnd.android.package-archive"},
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bin", kOctets},
    {".bmp", "image/bmp"},
    {".com", kOctets},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".ehtml", kHtml},
    {".eml", "message/rfc822"},
    {".eps", kPostScript},
    {".exe", kOctets},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", kHtml},
    {".html", kHtml},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".jfif", kJpeg},
    {".jpeg", kJpeg},
    {".jpg", kJpeg},
    {".js", kJavaScript},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".mjs", kJavaScript},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".pjp", kJpeg},
    {".pjpeg", kJpeg},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".ps", kPostScript},
    {".rdf", "application/rdf+xml"},
    {".rtf", "application/rtf"},
    {".shtml", kHtml},
    {".svg", "image/svg+xml"},
    {".text", kPlain},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", kPlain},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xbl", kXml},
    {".xbm", "image/x-xbitmap"},
    {".xht", "application/xhtml+xml"},
    {".xhtml", "application/xhtml+xml"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", kXml},
    {".xsl", kXml},
    {".zip", "application/zip"},
}};

// Longer extensions are lower-cased into a std::string; no real extension gets near this.
constexpr std::size_t kStackKey = 64;

// The cast to unsigned matters: where char is signed, bytes 80-FF would compare as negative, fall
// below 0x20 and be rejected. Tab, CR and LF count as control bytes here, so such a type is
// refused.
bool valid_type(std::string_view type) {
  return !type.empty() && std::none_of(type.begin(), type.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// Only a failed open gives nullopt. A file that opens but is empty gives an empty string, which
// build_table still treats as opened. Binary mode leaves line ends alone, so CR is handled in
// for_each_line.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Calls fn with each line of text, without its LF and a trailing CR.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  // "a\n\nb" yields "a", "" and "b", while a final LF yields no extra empty line. Callers
  // therefore have to cope with empty lines.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without the npos case the last unterminated line would loop forever: npos + 1 wraps to 0,
    // and substr(0) is the same text again.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
  }
}

// globs2: "weight:type:pattern[:flags]", highest weights first.
void merge_globs2(Table& table, std::string_view text) {
  // For "50:text/x-foo:*.foo:cs" the colons are at 2 and 13, so the type is "text/x-foo", the
  // pattern is cut to "*.foo" and the key becomes ".foo". The weight is not parsed; the order of
  // the lines stands in for it.
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    const std::size_t type_begin = line.find(':');
    if (type_begin == std::string_view::npos) return;
    const std::size_t type_end = line.find(':', type_begin + 1);
    if (type_end == std::string_view::npos) return;
    const std::string_view type = line.substr(type_begin + 1, type_end - type_begin - 1);
    std::string_view pattern = line.substr(type_end + 1);
    pattern = pattern.substr(0, pattern.find(':'));
    // Only "*.ext": a star, a dot and an extension free of further glob characters.
    if (pattern.size() < 3 || pattern[0] != '*' || pattern[1] != '.') return;
    // Drops the star and keeps the dot. "*.tar.gz" gives the key ".tar.gz", found only when the
    // caller passes both parts.
    const std::string_view ext = pattern.substr(1);
    if (ext.find_first_of("*?[") != std::string_view::npos) return;
    table.add(ext, type, /*replace=*/false);
  });
}

// mime.types: "type ext1 ext2 ...", later entries replacing earlier ones.
void merge_mime_types(Table& table, std::string_view text) {
  constexpr std::string_view kBlank = " \t\v\f";
  for_each_line(text, [&](std::string_view line) {
    // The comment is cut off before the fields are split, so a '#' inside a field ends the line
    // there too.
    line = line.substr(0, line.find('#'));
    std::string_view type;
    std::string ext;
    for (;;) {
      const std::size_t begin = line.find_first_not_of(kBlank);
      if (begin == std::string_view::npos) break;
      line.remove_prefix(begin);
      const std::string_view field = line.substr(0, line.find_first_of(kBlank));
      line.remove_prefix(field.size());
      // The first field is the type and each later one an extension, so a line with a type alone
      // never reaches add.
      if (type.empty()) {
        type = field;
        continue;
      }
      // The buffer is reused for each field of the line, which works because add copies a new key
      // into storage_ before keeping a view of it.
      ext.assign(1, '.');
      ext += field;
      table.add(ext, type, /*replace=*/true);
    }
  });
}

}  // namespace

Table::Table() {
  // Room for host entries without repeated rehashing; it is not a limit.
  entries_.reserve(2048);
  for (const auto& [ext, type] : kBuiltins) {
    // These views point at string literals, which live as long as the process, so they need no
    // copy in storage_.
    entries_.emplace(ext, type);
    longest_key_ = std::max(longest_key_, ext.size());
  }
}

// The view is taken from the string inside the deque, not from a temporary, so it stays valid
// after the call.
std::string_view Table::store(std::string_view text) { return storage_.emplace_back(text); }

void Table::add(std::string_view ext, std::string_view type, bool replace) {
  if (ext.empty() || !valid_type(type)) return;
  // This iterator is used again further down. It stays valid because only types_ and storage_
  // change in between.
  const auto found = entries_.find(ext);
  if (found != entries_.end() && !replace) return;

  // Text types name their charset, as the built-in ones do.
  std::string with_charset;
  if (type.starts_with("text/") && type.find(';') == std::string_view::npos) {
    with_charset.append(type).append("; charset=utf-8");
    // From here type may view a local string, so it must go through store before anything keeps
    // it.
    type = with_charset;
  }

  // Host files repeat types a lot; each distinct one is stored once.
  auto interned = types_.find(type);
  if (interned == types_.end()) interned = types_.insert(store(type)).first;

  if (found != entries_.end()) {
    // Only the view is swapped. The replaced text stays where it was, so views already returned by
    // find remain valid.
    found->second = *interned;
    return;
  }
  entries_.emplace(store(ext), *interned);
  longest_key_ = std::max(longest_key_, ext.size());
}

std::string_view Table::find(std::string_view ext) const {
  if (ext.empty() || ext.size() > longest_key_) return {};
  if (const auto it = entries_.find(ext); it != entries_.end()) return it->second;
  if (std::none_of(ext.begin(), ext.end(), [](char c) { return base::ascii::is_upper(c); })) return {};

  std::array<char, kStackKey> stack;
  std::string heap;
  char* lower = stack.data();
  if (ext.size() > stack.size()) {
    heap.resize(ext.size());
    lower = heap.data();
  }
  base::ascii::lower_into(lower, ext.data(), ext.size());
  const auto it = entries_.find(std::string_view(lower, ext.size()));
  return it == entries_.end() ? std::string_view{} : it->second;
}

Table build_table(std::span<const std::string> globs2_paths, std::span<const std::string> mime_types_paths) {
  Table table;
  for (const std::string& path : globs2_paths) {
    if (const auto text = read_file(path)) {
      // The first file that opens settles the matter, even if it adds nothing: later globs2 files
      // and every mime.types file are then ignored.
      merge_globs2(table, *text);
      return table;
    }
  }
  for (const std::string& path : mime_types_paths) {
    if (const auto text = read_file(path)) merge_mime_types(table, *text);
  }
  return table;
}

}  // namespace mime::detail

namespace mime {

std::string_view type_by_extension(std::string_view ext) {
  // Built once, thread-safely (function-local static), and never destroyed so that views handed
  // out stay valid even while the process exits.
  static const detail::Table* const table = [] {
    // The locally installed database comes first, so the one under /usr/share is read only when
    // that cannot be opened.
    const std::array<std::string, 2> globs2{"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"};
    const std::array<std::string, 4> mime_types{"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                                                "/etc/httpd/conf/mime.types"};
    // Host files are read during the first call only; later changes to them are not seen by a
    // running process.
    return new detail::Table(detail::build_table(globs2, mime_types));
  }();
  return table->find(ext);
}

}  // namespace mime
