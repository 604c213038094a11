// The static file handler: the decisions for one request (prepare()), then the writing of the
// answer they leave (status, error, listing or content).

#include "fileserver/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <utility>

#include "base/number.h"
#include "fileserver/conditional.h"
#include "fileserver/filepath.h"
#include "fileserver/listing.h"
#include "fileserver/multipart.h"
#include "fileserver/open_file_cache.h"
#include "fileserver/range.h"
#include "http/answers.h"
#include "http/date.h"
#include "http/url.h"
#include "log/log.h"
#include "mime/mime.h"

namespace fileserver {

namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kForbidden = "403 Forbidden";
constexpr std::string_view kInternalError = "500 Internal Server Error";
constexpr std::string_view kIndexName = "index.html";
constexpr std::size_t kSniffLength = 512;

const http::RequestFields kNoHeader;

// The root joined with a request's cleaned name, NUL-terminated for open(2), with room to append
// "/index.html". Short paths stay on the stack.
class PathBuffer {
 public:
  PathBuffer(std::string_view root, std::string_view url_path) {
    std::size_t need = root.size() + url_path.size() + 1 + 1 + kIndexName.size() + 1;
    if (need > sizeof stack_) {
      heap_.resize(need);
      data_ = heap_.data();
    }
    root.copy(data_, root.size());
    name_at_ = root.size();
    len_ = name_at_ + clean_name(url_path, data_ + name_at_);
    data_[len_] = '\0';
  }
  PathBuffer(const PathBuffer&) = delete;
  PathBuffer& operator=(const PathBuffer&) = delete;

  const char* c_str() const { return data_; }
  // The cleaned name: "/" or "/a/b".
  std::string_view name() const { return {data_ + name_at_, len_ - name_at_}; }
  void append_index() {
    if (name() != "/") data_[len_++] = '/';
    kIndexName.copy(data_ + len_, kIndexName.size());
    len_ += kIndexName.size();
    data_[len_] = '\0';
  }

 private:
  char stack_[1024];
  std::string heap_;
  char* data_ = stack_;
  std::size_t name_at_ = 0;
  std::size_t len_ = 0;
};

// O_NONBLOCK: a FIFO must not hold the request until a writer comes.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// A file or directory opened for one request: owned by it, or shared with the thread's cache.
struct Opened {
  base::UniqueFd fd;
  std::shared_ptr<const OpenFile> shared;
  struct stat st {};

  int get() const { return shared ? shared->fd.get() : fd.get(); }
  // The precomputed head fields of a cached file; nullptr for one opened for this request alone.
  const OpenFile* head() const { return shared.get(); }
};

// The extension of a name's final element, from its last "." ("" when it has none).
std::string_view extension(std::string_view name) {
  name = last_element(name);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

// The media type by the extension of name's final element; "" when it has none or the table does
// not know it, and the content is then sniffed.
std::string_view type_by_name(std::string_view name) {
  std::string_view ext = extension(name);
  return ext.empty() ? std::string_view{} : mime::type_by_extension(ext);
}

// How open_path() may use the thread's cache for a request.
struct CacheUse {
  bool use = false;
  ChangeCheck check = ChangeCheck::stat;
  timespec received{};  // the request's receive time, for ChangeCheck::notify
};

// Opens path and reads its metadata, or, with cache.use, takes a regular file from the calling
// thread's cache: without a system call when its change notifications vouch for the request's
// receive time, else when one stat of the path shows it unchanged. Regular files opened afresh
// are offered to the cache, with their head fields filled in (and watched, with notify). Returns
// false with errno set when the open or the fstat fails. When the stat finds no such file (ENOENT,
// ENOTDIR) an open could not either, so that is the answer; any other failed stat only means the
// file is opened the ordinary way. Whatever the stat finds other than a regular file drops the
// path's entry.
bool open_path(const char* path, const CacheUse& use, Opened& out) {
  OpenFileCache* cache = use.use ? &OpenFileCache::this_thread() : nullptr;
  bool notify = use.check == ChangeCheck::notify;
  if (cache) {
    if (notify) {
      out.shared = cache->find_current(path, use.received);
      if (out.shared) {
        out.st = out.shared->st;
        return true;
      }
    }
    if (::stat(path, &out.st) != 0) {
      int err = errno;
      cache->erase(path);
      if (err == ENOENT || err == ENOTDIR) {
        errno = err;
        return false;
      }
    } else if (S_ISREG(out.st.st_mode)) {
      out.shared = cache->find(path, out.st);
      if (out.shared) return true;
    } else {
      cache->erase(path);
    }
  }
  timespec before{};
  if (cache) ::clock_gettime(CLOCK_REALTIME, &before);
  out.fd.reset(::open(path, kOpenFlags));
  // Out of descriptors: what this thread's cache keeps goes back first, and the open is tried again.
  if (!out.fd && (errno == EMFILE || errno == ENFILE) && OpenFileCache::release_this_thread() > 0)
    out.fd.reset(::open(path, kOpenFlags));
  if (!out.fd || ::fstat(out.fd.get(), &out.st) != 0) return false;
  if (cache && S_ISREG(out.st.st_mode) && OpenFileCache::settled(out.st, before)) {
    auto file = std::make_shared<OpenFile>();
    file->fd = std::move(out.fd);
    file->st = out.st;
    file->describe(type_by_name(path));
    file->map();
    cache->insert(path, file, notify);
    out.shared = std::move(file);
  }
  return true;
}

struct Failure {
  int code;
  std::string_view message;
};

Failure failure_for(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return {404, kNotFound};
    case EACCES:
    case EPERM: return {403, kForbidden};
    default: return {500, kInternalError};
  }
}

// What is left to do once the headers are decided.
enum class Action {
  status,   // write the status alone: 301, 304, 412
  error,    // the error answer
  listing,  // list the directory in fd
  content,  // send the file in fd
  // send the whole cached file in fd, its head the cache's prepared lines (OpenFile::head_lines())
  prepared,
  // 304 for a cached file, its Last-Modified the cache's prepared line
  prepared_not_modified,
};

struct Plan {
  Action action = Action::status;
  int code = 0;
  std::string_view message;  // error: a static text
  Opened file;
  // content
  std::int64_t size = 0;
  std::int64_t body_length = 0;  // bytes in the answer's body
  RangeList ranges;              // what to send; empty for the whole file
  std::string_view type;         // the file's media type, for multipart parts
  std::string type_storage;      // holds type when it came from the response header
  Multipart::Boundary boundary{};

  Multipart multipart() const { return {{boundary.data(), boundary.size()}, type, size, ranges}; }

  void fail(Failure f) {
    action = Action::error;
    code = f.code;
    message = f.message;
  }
};

using base::append_number;

void set_number(http::Header& h, std::string_view name, std::int64_t v) {
  char buf[base::kMaxNumberSize];
  h.set(name, std::string_view(buf, base::write_number(buf, v)));
}

void set_last_modified(http::Header& h, ModTime modtime) {
  if (!modtime.known) return;
  char buf[http::kHttpDateSize];
  http::format_http_date(modtime.seconds, buf);
  h.set("Last-Modified", std::string_view(buf, sizeof buf));
}

// A 301 to a relative target (already escaped), with the request's raw query. Bytes of the query
// that may not stand in a header value or a URL are escaped.
void set_local_redirect(http::Header& h, const http::Request& r, std::string target, Plan& plan) {
  if (!r.url.raw_query.empty()) {
    target.push_back('?');
    http::append_percent_encoded(target, r.url.raw_query, http::visible_ascii);
  }
  h.set("Location", target);
  plan.action = Action::status;
  plan.code = 301;
}

void drop_for_not_modified(http::Header& h, Plan& plan) {
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  plan.action = Action::status;
  plan.code = 304;
}

// Up to kSniffLength bytes from the start of the file, without moving its offset. Returns -1 with
// errno set when the file cannot be read by position.
ssize_t read_head(int fd, char* buf) {
  std::size_t got = 0;
  while (got < kSniffLength) {
    ssize_t n = ::pread(fd, buf + got, kSniffLength - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return got > 0 ? static_cast<ssize_t>(got) : -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Step 7 from the media type on: Content-Type, then the Range header.
void prepare_content(http::Header& h, std::string_view range, bool use_range, std::string_view name, Plan& plan) {
  if (h.has("Content-Type")) {
    plan.type_storage = h.get("Content-Type");
    plan.type = plan.type_storage;
  } else {
    const OpenFile* cached = plan.file.head();
    plan.type = cached ? cached->type : type_by_name(name);
    if (plan.type.empty()) {
      char head[kSniffLength];
      ssize_t n = read_head(plan.file.get(), head);
      if (n < 0 && errno == ESPIPE) {
        plan.fail({500, "seeker can't seek"});
        return;
      }
      plan.type = mime::detect_content_type(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    h.add("Content-Type", plan.type);  // absent, as just seen
  }

  plan.code = 200;
  plan.body_length = plan.size;
  if (!use_range) return;
  RangeResult rr = parse_range(range, plan.size);
  switch (rr.status) {
    case RangeStatus::none:
    case RangeStatus::ignored:
    case RangeStatus::other_unit:
    case RangeStatus::too_many: return;
    case RangeStatus::malformed: plan.fail({416, "invalid range"}); return;
    case RangeStatus::no_overlap:
      if (plan.size == 0) return;  // an empty file is sent whole
      {
        std::string value = "bytes */";
        append_number(value, plan.size);
        h.set("Content-Range", value);
      }
      plan.fail({416, "invalid range: failed to overlap"});
      return;
    case RangeStatus::ok: break;
  }

  plan.ranges = std::move(rr.ranges);
  plan.code = 206;
  if (plan.ranges.size() == 1) {
    std::string value = "bytes ";
    append_range_of_size(value, plan.ranges[0], plan.size);
    h.set("Content-Range", value);
    plan.body_length = plan.ranges[0].length;
    return;
  }

  Multipart::fill_boundary(plan.boundary);
  Multipart parts = plan.multipart();
  h.set("Content-Type", parts.content_type());
  plan.body_length = parts.length();
}

// Steps 1 to 7 up to the point where only writing is left. Sets the response headers. The
// decisions, in order; the first that answers ends it:
//
//   1. URL path: the decoded path, "/" put in front when missing
//   2. URL path ends in "/index.html"             -> 301 "./"            (nothing is opened)
//   3. open the cleaned name below the root       -> 404 / 403 / 500 by errno
//   4. directory, URL path without a final "/"    -> 301 "NAME/"
//      file, URL path with a final "/"            -> 301 "../NAME"
//   5. directory: its index.html, when it opens, is served in its place
//   6. directory: If-Modified-Since, when no If-None-Match -> 304
//                 else Last-Modified and the listing (200)
//   7. file:      Last-Modified; conditionals     -> 304 / 412
//                 Content-Type by extension, else sniffed from the first 512 bytes
//                 Range                           -> 206 / 416
//                 Accept-Ranges, Content-Length   -> 200
void prepare(std::string_view root, const CacheUse& use_cache, http::ResponseWriter& w, const http::Request& r,
             Plan& plan) {
  http::Header& h = w.header();
  const http::RequestFields& rh = r.header ? *r.header : kNoHeader;

  // 1. The URL path is the decoded path with "/" in front when it lacks one; its tests below are
  //    written against the path as given.
  std::string_view path = r.url.path;
  bool rooted = !path.empty() && path.front() == '/';
  bool ends_in_slash = path.empty() || path.back() == '/';

  // 2. Index redirect.
  if (path.ends_with("/index.html") || (!rooted && path == kIndexName)) {
    set_local_redirect(h, r, "./", plan);
    return;
  }

  // 3. Open. The cleaned name is rooted and holds no "..", so it cannot leave the root.
  PathBuffer file(root, path);
  if (file.name().find('\0') != std::string_view::npos) {
    plan.fail({404, kNotFound});
    return;
  }
  Opened opened;
  if (!open_path(file.c_str(), use_cache, opened)) {
    plan.fail(failure_for(errno));
    return;
  }
  const struct stat* st = &opened.st;
  bool is_dir = S_ISDIR(st->st_mode);

  // 4. Canonical slash.
  if (is_dir && !ends_in_slash) {
    std::string target;
    append_link_target(target, last_element(path));
    target.push_back('/');
    set_local_redirect(h, r, std::move(target), plan);
    return;
  }
  if (!is_dir && ends_in_slash) {
    std::string target = "../";
    append_escaped_name(target, last_element(path));
    set_local_redirect(h, r, std::move(target), plan);
    return;
  }

  // 5. Directory index. Whatever opens under that name takes the directory's place; an index.html
  //    that is itself a directory is then what gets listed.
  std::string_view name = file.name();
  Opened index;
  if (is_dir) {
    file.append_index();
    if (open_path(file.c_str(), use_cache, index)) {
      st = &index.st;
      is_dir = S_ISDIR(index.st.st_mode);
      name = kIndexName;
    }
  }

  // Last-Modified shows the time clamped to what a date can hold, and conditions compare with that.
  ModTime modtime = modified_time(st->st_mtim);
  plan.size = st->st_size;
  plan.file = std::move(st == &index.st ? index : opened);
  RequestConditions rc(rh);
  const Conditions& c = rc.conditions();

  // 6. Listing.
  if (is_dir) {
    if (evaluate_listing_conditions(c.if_none_match, c.if_modified_since, r.method, modtime) == Outcome::not_modified) {
      drop_for_not_modified(h, plan);
      return;
    }
    set_last_modified(h, modtime);
    plan.action = Action::listing;
    return;
  }

  // 7. Content. A whole cached file for a head that holds nothing yet takes the cache's prepared
  //    lines, the fields the steps below would set, in their order, with the same values.
  if (const OpenFile* head = plan.file.head(); head != nullptr && !head->head_lines().empty() && h.empty()) {
    Decision d = evaluate_conditions(c, r.method, modtime);
    if (d.outcome == Outcome::proceed && !d.use_range) {
      plan.action = Action::prepared;
      plan.code = 200;
      plan.body_length = plan.size;
      return;
    }
    if (d.outcome == Outcome::not_modified) {
      plan.action = Action::prepared_not_modified;
      plan.code = 304;
      return;
    }
  }
  if (const OpenFile* head = plan.file.head()) {
    if (!head->last_modified().empty()) h.set("Last-Modified", head->last_modified());
  } else {
    set_last_modified(h, modtime);
  }
  Decision d = evaluate_conditions(c, r.method, modtime);
  if (d.outcome == Outcome::not_modified) {
    drop_for_not_modified(h, plan);
    return;
  }
  if (d.outcome == Outcome::precondition_failed) {
    plan.action = Action::status;
    plan.code = 412;
    return;
  }
  plan.action = Action::content;
  prepare_content(h, rc.range(), d.use_range, name, plan);
}

http::Task<void> write_listing(http::ResponseWriter& w, Plan plan) {
  std::vector<DirEntry> entries;
  if (http::error_code ec = read_directory(std::move(plan.file.fd), entries)) {
    logging::printf("http: error reading directory: %s", ec.message().c_str());
    co_await http::error_answer(w, "Error reading directory", 500);
    co_return;
  }
  std::string body;
  append_listing(body, entries);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write_header(200);
  co_await w.write(body);
}

// Awaits a send that could not end at once, with the plan, and so the open file, kept alive.
http::Task<void> keep_until_sent(Plan /*holding the open file*/, http::Task<http::IoResult> sending) {
  co_await sending;
}

// The file's bytes once the head is written: whole or one range. A plain call that hands back a
// ready task when the send ended at once, the usual case; otherwise a task that keeps the plan
// (and with it the open file) until the send is done.
http::Task<void> send_content(http::ResponseWriter& w, Plan& plan) {
  const OpenFile* head = plan.file.head();
  // The bytes are checked against the metadata the head was made from.
  http::FileBody file = http::FileBody::of(plan.file.get(), plan.file.st, head ? head->mapped() : std::string_view{});
  auto offset = static_cast<std::uint64_t>(plan.ranges.empty() ? 0 : plan.ranges[0].start);
  auto count = static_cast<std::uint64_t>(plan.body_length);
  if (count == 0) return http::Task<void>::ready();
  http::Task<http::IoResult> sending = w.send_file(file, offset, count);
  if (sending.is_ready()) return http::Task<void>::ready();
  return keep_until_sent(std::move(plan), std::move(sending));
}

// Several ranges, as multipart/byteranges, with the plan (and so the open file) kept in the frame.
http::Task<void> send_parts(http::ResponseWriter& w, Plan plan, bool type_stored) {
  if (type_stored) plan.type = plan.type_storage;  // the view moved with its string
  const OpenFile* head = plan.file.head();
  http::FileBody file = http::FileBody::of(plan.file.get(), plan.file.st, head ? head->mapped() : std::string_view{});
  co_await write_multipart(w, file, plan.multipart());
}

http::Task<void> write_content(http::ResponseWriter& w, const http::Request& r, Plan& plan) {
  http::Header& h = w.header();
  h.set("Accept-Ranges", "bytes");
  const OpenFile* head = plan.file.head();
  if (head && plan.body_length == plan.size) {
    h.set("Content-Length", head->content_length());
  } else {
    set_number(h, "Content-Length", plan.body_length);
  }
  w.write_header(plan.code);
  if (r.method == "HEAD") return http::Task<void>::ready();
  if (plan.ranges.size() <= 1) return send_content(w, plan);
  const bool type_stored = !plan.type.empty() && plan.type.data() == plan.type_storage.data();
  return send_parts(w, std::move(plan), type_stored);
}

}  // namespace

FileServer::FileServer(std::string root, bool cache_files, ChangeCheck check)
    : root_(std::move(root)), cache_files_(cache_files), check_(check) {
  if (root_.empty()) root_ = ".";
  // "/" itself becomes "", which the rooted cleaned name completes.
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

http::Task<void> FileServer::serve(http::ResponseWriter& w, http::Request& r) {
  Plan plan;
  // A request without a receive time takes a poll of the change queue of its own; the later
  // requests of its connection come stamped, so that one poll can vouch for many.
  if (cache_files_ && check_ == ChangeCheck::notify && r.received.tv_sec == 0 && r.received.tv_nsec == 0 &&
      r.receive_stamping != nullptr) {
    r.receive_stamping->stamp_receives();
  }
  prepare(root_, CacheUse{cache_files_, check_, r.received}, w, r, plan);
  // A plain call: only a listing, several ranges or a send that has to wait take a frame.
  switch (plan.action) {
    case Action::status: w.write_header(plan.code); break;
    case Action::error: {
      // A failed request leaves no validators behind.
      http::Header& h = w.header();
      h.del("Cache-Control");
      h.del("Content-Encoding");
      h.del("Etag");
      h.del("Last-Modified");
      return http::error_answer(w, plan.message, plan.code);  // a static text
    }
    case Action::listing: return write_listing(w, std::move(plan));
    case Action::content: return write_content(w, r, plan);
    case Action::prepared:
      w.write_header_with(200, plan.file.head()->head_lines(), plan.size);
      if (r.method == "HEAD") break;
      return send_content(w, plan);
    case Action::prepared_not_modified: w.write_header_with(304, plan.file.head()->last_modified_line(), -1); break;
  }
  return http::Task<void>::ready();
}

StripPrefix::StripPrefix(std::string prefix, http::Handler& inner) : prefix_(std::move(prefix)), inner_(inner) {}

namespace {

// Awaits inner, then gives r back its paths as they were.
http::Task<void> restore_after(http::Task<void> inner, http::Request& r, http::URL url) {
  struct Restore {
    http::Request& r;
    const http::URL& url;
    ~Restore() { r.url = url; }
  } restore{r, url};
  co_await inner;
}

}  // namespace

// A plain call: the inner handler's task is handed back as it is when it ended at once.
http::Task<void> StripPrefix::serve(http::ResponseWriter& w, http::Request& r) {
  if (prefix_.empty()) return inner_.serve(w, r);
  std::string_view path = r.url.path;
  std::string_view raw = r.url.raw_path;
  std::string_view p = path.starts_with(prefix_) ? path.substr(prefix_.size()) : path;
  std::string_view rp = raw.starts_with(prefix_) ? raw.substr(prefix_.size()) : raw;
  if (p.size() < path.size() && (raw.empty() || rp.size() < raw.size())) {
    // The paths are put back when the inner handler is done (or throws), here when it ended at
    // once, else once its task ends.
    struct Restore {
      http::Request& r;
      http::URL url;
      bool armed = true;
      ~Restore() {
        if (armed) r.url = url;
      }
    } restore{r, r.url};
    r.url.path = p;
    r.url.raw_path = rp;
    http::Task<void> inner = inner_.serve(w, r);
    if (inner.is_ready()) return inner;
    restore.armed = false;
    return restore_after(std::move(inner), r, restore.url);
  }
  return http::error_answer(w, kNotFound, 404);
}

}  // namespace fileserver
