#pragma once
// The static file handler and the prefix-stripping step in front of it.

#include <string>

#include "http/handler.h"

namespace fileserver {

// Serves the files below a root directory ("." is the working directory). The request's decoded
// path names the file; "/" is put in front when it is missing. Answers:
//   301  a path ending in "/index.html" (to "./"), a directory without its trailing "/", a file
//        with one; Location is relative and carries the raw query
//   200  the file, a directory's index.html, or a listing of a directory without one
//   206  the ranges asked for; several go as multipart/byteranges
//   304, 412  the conditional outcomes; 416 for a bad or unsatisfiable range
//   404, 403, 500  when the open fails (not found or not a directory / no permission / other)
// No request path ever opens anything outside the root.
//
// Written by hand because the answers follow one exact set of rules (index files, relative
// redirects, a byte-exact listing, media types by extension then by sniffing, the conditional and
// range outcomes, fixed error texts) that no maintained C++ library reproduces.
//
// Both handlers are built once and hold no mutable state: serve() may run on any number of threads
// at once. Every request looks at the file afresh (a descriptor kept open is used only while the
// path still names the same, unchanged file) and sends it from the file, never kept in memory
// between requests; an answer holds only bytes the file held while it was as the answer's head
// says, or is cut short (http::FileBody).
//
// With cache_files, regular files stay open in a small per-thread cache between requests
// (fileserver/open_file_cache.h), with their head fields formatted, and each request is answered
// exactly as without the cache. How a request learns that a cached file is unchanged is `check`:
// by the kernel's change notifications, with no system call of its own when the request's receive
// time (http::Request::received) shows every change before it was seen, else by one stat(2) of
// the path in place of open, fstat and close. Files unused for a second are closed by the
// thread's event loop.
enum class ChangeCheck {
  notify,  // notifications where they see every change, stat(2) for the rest
  stat,    // one stat(2) per request, for every file
};

class FileServer final : public http::Handler {
 public:
  explicit FileServer(std::string root, bool cache_files = true, ChangeCheck check = ChangeCheck::notify);
  http::Task<void> serve(http::ResponseWriter& w, http::Request& r) override;

 private:
  std::string root_;  // without a trailing "/"
  bool cache_files_;
  ChangeCheck check_;
};

// Hands requests whose path (decoded and, when given, raw) begins with prefix to inner, with the
// prefix removed from the request's paths while inner serves (r.url, changed in place and put back
// when inner is done, so no copy of the request has to outlive the call); answers 404 "404 page not
// found" otherwise.
// The raw path counts only when it is not empty. An empty prefix hands every request on unchanged.
// inner must outlive this handler.
class StripPrefix final : public http::Handler {
 public:
  StripPrefix(std::string prefix, http::Handler& inner);
  http::Task<void> serve(http::ResponseWriter& w, http::Request& r) override;

 private:
  std::string prefix_;
  http::Handler& inner_;
};

}  // namespace fileserver
