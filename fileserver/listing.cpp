#include "fileserver/listing.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/ascii.h"
#include "http/answers.h"
#include "http/url.h"

namespace fileserver {

namespace {

bool link_char_stands(unsigned char c) {
  if (base::ascii::is_alnum(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

void append_link_target(std::string& out, std::string_view name) {
  // Without a slash, find gives npos and substr takes the whole name: "a:b" becomes "./a:b", while
  // "a/b:c" gets no prefix.
  if (name.substr(0, name.find('/')).find(':') != std::string_view::npos) out.append("./");
  append_escaped_name(out, name);
}

void append_escaped_name(std::string& out, std::string_view s) {
  http::append_percent_encoded(out, s, link_char_stands);
}

std::error_code read_directory(base::UniqueFd fd, std::vector<DirEntry>& entries) {
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) return {errno, std::system_category()};
  (void)fd.release();  // closedir closes it now
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return {errno, std::system_category()};
      return {};
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
}

void append_listing(std::string& out, std::vector<DirEntry>& entries) {
  // Sorted on the bare names, before the slash is added: directory "a" precedes "a.txt", though
  // "a/" would sort after it.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  out.append("<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n");
  std::string name;
  for (const DirEntry& e : entries) {
    name.assign(e.name);
    if (e.is_dir) name.push_back('/');
    out.append("<a href=\"");
    append_link_target(out, name);
    out.append("\">");
    http::append_html_escaped(out, name);
    out.append("</a>\n");
  }
  out.append("</pre>\n");
}

}  // namespace fileserver
