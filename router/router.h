#pragma once
// Request router: method-aware patterns "[METHOD ]/path", lexical path cleaning, and the router's
// own answers (the 307 redirects, 404, 405 and 400), made with the answers of http/answers.h.
//
// Written by hand because the answers must be byte-exact (redirect bodies, Allow lists, header order)
// and the lookup must match percent-decoded segments of a path kept in percent-encoded form; no
// router library we could take does both.
//
// Thread-safety: register every route before serving; after that a Mux is only read and serve() may
// run on any number of threads at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace router {

// Lexical path cleaning: "" becomes "/", a leading "/" is added when missing, runs of "/" collapse,
// "." segments go, ".." removes the segment before it and never climbs above the root. A trailing
// "/" is kept when the result is not "/".
std::string clean_path(std::string_view p);
// True when clean_path(p) == p; allocates nothing.
bool is_clean_path(std::string_view p);

namespace detail {
struct Node;
struct Route;
}  // namespace detail

class Mux final : public http::Handler {
 public:
  Mux();
  ~Mux() override;
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // pattern is "[METHOD ]/path": an optional method (token characters) and one space, then a clean
  // path that may hold %XX escapes. A path ending in "/" claims itself and everything below it; any
  // other path claims only itself. A pattern without a method serves every method; a GET pattern
  // also serves HEAD. Throws std::invalid_argument when the pattern is malformed or has the same
  // method and path as one already registered.
  // handle() does not take ownership: h must outlive the Mux.
  void handle(std::string_view pattern, http::Handler& h);
  // The Mux owns the handler made from fn.
  void handle_func(std::string_view pattern, http::HandlerFunc::Fn fn);

  // The patterns registered so far, in the order they were, as http::Request::route gives them.
  const std::vector<std::string>& patterns() const { return patterns_; }

  // Calls the matched handler, with r.route set to its pattern as registered, or answers 400
  // (target "*"), 307, 405 or 404 by itself, with r.route empty.
  // Allocates nothing on its own when the request's path is clean and matches a route.
  http::Task<void> serve(http::ResponseWriter& w, http::Request& r) override;

 private:
  // Rebuilds direct_ and sole_ from the tree, after each registration.
  void index_direct();

  std::unique_ptr<detail::Node> root_;
  std::vector<std::unique_ptr<http::HandlerFunc>> owned_;
  std::vector<std::string> patterns_;
  // Routes a plain, clean request path (no escape, nothing to clean) finds without walking the
  // tree, with exactly the outcome the walk would have: exact patterns with a method and a path
  // without escapes, for that method alone (direct_); and subtree patterns without a method whose
  // path holds no escape and which no other pattern's path lies under, above or beside (sole_),
  // for every path below theirs.
  std::vector<const detail::Route*> direct_;
  std::vector<const detail::Route*> sole_;
};

}  // namespace router
