// The route table, a tree of decoded path segments, and the dispatch of one request to a route
// or to one of the router's own answers.

#include <algorithm>
#include <array>
#include <stdexcept>

#include "base/short_equal.h"
#include "http/answers.h"
#include "http/url.h"
#include "router/router.h"

namespace router {

namespace detail {

struct Route {
  std::string method;  // "" serves every method
  std::string pattern;
  http::Handler* handler;
  std::string path;  // the pattern's path as written
};

// The route table is a tree of decoded path segments. A node holds the routes of the patterns whose
// path ends at it: `exact` for "/a/b", `subtree` for "/a/b/". A request path in percent-encoded form
// is walked segment by segment, each segment decoded on the fly while it is compared, so a clean
// path that matches costs no allocation.
struct Node {
  struct Child {
    std::string segment;  // decoded; kept beside the pointer so a lookup reads one array
    std::unique_ptr<Node> node;
  };
  std::vector<Child> children;
  std::vector<Route> exact;
  std::vector<Route> subtree;
};

}  // namespace detail

namespace {

using detail::Node;
using detail::Route;

// A segment of a request path; `escaped` tells whether it holds a "%" and must be decoded to compare.
struct Segment {
  std::string_view text;
  bool escaped;
};

const Node* child(const Node& node, Segment seg) {
  for (const auto& c : node.children) {
    if (seg.escaped ? http::decodes_to(seg.text, c.segment) : base::short_equal(seg.text, c.segment)) {
      return c.node.get();
    }
  }
  return nullptr;
}

const Route* find(const std::vector<Route>& routes, std::string_view method) {
  for (const Route& r : routes) {
    if (base::short_equal(r.method, method)) return &r;
  }
  return nullptr;
}

bool serves(const std::vector<Route>& routes, std::string_view method) {
  return std::any_of(routes.begin(), routes.end(), [&](const Route& r) {
    return r.method.empty() || r.method == method || (method == "HEAD" && r.method == "GET");
  });
}

// Walks `path` down the tree. Calls visit(node, at_root) for every node whose subtree patterns match
// the path (at_root: the path is that subtree's root). Returns the node of the path's last segment
// when the path does not end in "/": its exact patterns match the path and its subtree patterns
// match the path with "/" appended. Returns nullptr otherwise.
template <class Visit>
const Node* walk(const Node& root, std::string_view path, Visit&& visit) {
  if (path.empty() || path[0] != '/') return nullptr;
  const Node* node = &root;
  const std::size_t n = path.size();
  std::size_t i = 1;
  for (;;) {
    visit(*node, i == n);
    if (i == n) return nullptr;
    std::size_t j = i;
    bool escaped = false;
    for (; j < n && path[j] != '/'; ++j) escaped |= path[j] == '%';
    const Node* next = child(*node, Segment{path.substr(i, j - i), escaped});
    if (next == nullptr || j == n) return next;
    node = next;
    i = j + 1;
  }
}

struct Match {
  const Route* route = nullptr;
  http::Handler* handler = nullptr;
  bool exact = false;  // an exact pattern, or a subtree pattern at its root
  const Node* tail = nullptr;
};

Match lookup(const Node& root, std::string_view path, std::string_view method) {
  // Method classes in the order they are tried.
  std::string_view classes[3];
  std::size_t n = 0;
  classes[n++] = method;
  if (method == "HEAD") classes[n++] = "GET";
  if (!method.empty()) classes[n++] = "";

  struct Best {
    const Route* route = nullptr;
    bool at_root = false;
  } best[3];
  Match m;
  m.tail = walk(root, path, [&](const Node& node, bool at_root) {
    if (node.subtree.empty()) return;
    for (std::size_t c = 0; c < n; ++c) {
      if (const Route* r = find(node.subtree, classes[c])) best[c] = {r, at_root};
    }
  });
  for (std::size_t c = 0; c < n; ++c) {
    if (m.tail != nullptr) {
      if (const Route* r = find(m.tail->exact, classes[c])) {
        m.route = r;
        m.handler = r->handler;
        m.exact = true;
        return m;
      }
    }
    if (best[c].route != nullptr) {
      m.route = best[c].route;
      m.handler = best[c].route->handler;
      m.exact = best[c].at_root;
      return m;
    }
  }
  return m;
}

// The Allow value for a path no route serves with the request's method: the methods of the
// patterns that match the path or the path with "/" appended, GET bringing HEAD along, sorted
// and joined with ", ". Empty when there are none.
std::string allowed_methods(const Node& root, std::string_view path) {
  std::vector<std::string_view> methods;
  auto collect = [&](const std::vector<Route>& routes) {
    for (const Route& r : routes) {
      if (r.method.empty()) continue;
      methods.push_back(r.method);
      if (r.method == "GET") methods.push_back("HEAD");
    }
  };
  const Node* tail = walk(root, path, [&](const Node& node, bool) { collect(node.subtree); });
  if (tail != nullptr) {
    collect(tail->exact);
    collect(tail->subtree);
  }
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string allow;
  for (std::string_view m : methods) {
    if (!allow.empty()) allow.append(", ");
    allow.append(m);
  }
  return allow;
}

[[noreturn]] void malformed(std::string_view pattern, std::string_view why) {
  throw std::invalid_argument("router: malformed pattern \"" + std::string(pattern) + "\": " + std::string(why));
}

void insert(Node& root, std::string_view pattern, http::Handler& handler) {
  std::string_view method;
  std::string_view path = pattern;
  if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
    method = pattern.substr(0, sp);
    path = pattern.substr(sp + 1);
    if (!http::is_token(method)) {
      malformed(pattern, "bad method");
    }
  }
  if (path.empty() || path[0] != '/') malformed(pattern, "path must begin with \"/\"");
  if (std::any_of(path.begin(), path.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
    malformed(pattern, "space or control byte in path");
  }
  if (!is_clean_path(path)) malformed(pattern, "path is not clean");

  // Decode every segment first so a bad pattern leaves the tree as it was.
  std::vector<std::string> segments;
  bool subtree = path.back() == '/';
  std::string_view rest = path.substr(1, path.size() - 1 - (subtree ? 1 : 0));
  while (!rest.empty()) {
    std::string_view seg = rest.substr(0, rest.find('/'));
    rest.remove_prefix(std::min(rest.size(), seg.size() + 1));
    std::string& decoded = segments.emplace_back();
    if (!http::percent_decode(seg, decoded)) malformed(pattern, "bad %-escape");
    if (decoded.find('/') != std::string::npos || decoded == "." || decoded == "..") {
      malformed(pattern, "escaped \"/\", \".\" or \"..\" segment");
    }
  }

  Node* node = &root;
  for (std::string& seg : segments) {
    auto it = std::find_if(node->children.begin(), node->children.end(),
                           [&](const Node::Child& c) { return c.segment == seg; });
    if (it == node->children.end()) {
      node->children.push_back(Node::Child{std::move(seg), std::make_unique<Node>()});
      it = node->children.end() - 1;
    }
    node = it->node.get();
  }
  std::vector<Route>& routes = subtree ? node->subtree : node->exact;
  if (const Route* old = find(routes, method)) {
    throw std::invalid_argument("router: pattern \"" + std::string(pattern) + "\" conflicts with \"" + old->pattern +
                                "\"");
  }
  routes.push_back(Route{std::string(method), std::string(pattern), &handler, std::string(path)});
}

// Every route of the tree below node.
void collect_routes(const Node& node, std::vector<const Route*>& out) {
  for (const Route& r : node.exact) out.push_back(&r);
  for (const Route& r : node.subtree) out.push_back(&r);
  for (const auto& c : node.children) collect_routes(*c.node, out);
}

// The path bytes that stand (http::kPathCharStands) for the one scan below: 1 for those, 2 for "/",
// 0 for every other byte ("%" and "[" among them).
constexpr auto kPlainPathByte = [] {
  std::array<unsigned char, 256> t{};
  for (std::size_t c = 0; c < t.size(); ++c) t[c] = http::kPathCharStands[c] ? 1 : 0;
  t['/'] = 2;
  return t;
}();

// Whether a raw path is its own escaped form and clean, as the common path is, found in one scan:
// rooted, no escape, every byte one that stands, and no "/" followed by "/" or "." (which clean
// paths may hold too, such as "/.well-known", but which the full checks then settle).
bool plain_clean_path(std::string_view raw) {
  const std::size_t n = raw.size();
  if (n == 0 || raw[0] != '/') return false;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char k = kPlainPathByte[static_cast<unsigned char>(raw[i])];
    if (k == 1) continue;
    if (k == 0) return false;
    if (i + 1 < n && (raw[i + 1] == '/' || raw[i + 1] == '.')) return false;
  }
  return true;
}

http::Task<void> write_status(http::ResponseWriter& w, int code) {
  w.write_header(code);
  co_return;
}

http::Task<void> redirect_to(http::ResponseWriter& w, const http::Request& r, std::string target) {
  co_await http::redirect_answer(w, r, target, 307);
}

void append_query(std::string& target, std::string_view raw_query) {
  if (raw_query.empty()) return;
  target.push_back('?');
  target.append(raw_query);  // redirect_answer() escapes what may not stand in Location
}

}  // namespace

Mux::Mux() : root_(std::make_unique<detail::Node>()) {}

void Mux::index_direct() {
  std::vector<const Route*> all;
  collect_routes(*root_, all);
  direct_.clear();
  sole_.clear();
  for (const Route* r : all) {
    if (r->path.find('%') != std::string::npos) continue;
    const bool subtree = r->path.back() == '/';
    if (!subtree) {
      if (!r->method.empty()) direct_.push_back(r);
      continue;
    }
    if (!r->method.empty()) continue;
    // Alone where it stands: no other pattern's path begins with its path, nor is a subtree
    // whose path its path begins with.
    const bool alone = std::none_of(all.begin(), all.end(), [&](const Route* o) {
      if (o == r) return false;
      if (o->path.starts_with(r->path)) return true;
      return o->path.back() == '/' && r->path.starts_with(o->path);
    });
    if (alone) sole_.push_back(r);
  }
}
Mux::~Mux() = default;

void Mux::handle(std::string_view pattern, http::Handler& h) {
  patterns_.reserve(patterns_.size() + 1);
  insert(*root_, pattern, h);
  patterns_.emplace_back(pattern);
  index_direct();
}

void Mux::handle_func(std::string_view pattern, http::HandlerFunc::Fn fn) {
  if (!fn) throw std::invalid_argument("router: empty handler function for \"" + std::string(pattern) + "\"");
  auto h = std::make_unique<http::HandlerFunc>(std::move(fn));
  owned_.reserve(owned_.size() + 1);
  patterns_.reserve(patterns_.size() + 1);
  insert(*root_, pattern, *h);
  owned_.push_back(std::move(h));
  patterns_.emplace_back(pattern);
  index_direct();
}

// Dispatch order for one request:
//   1. target "*"                      -> 400, empty body ("Connection: close" from HTTP/1.1 on)
//   2. clean the percent-encoded path   (not for CONNECT)
//   3. look up path and method; candidates: the method, then GET for HEAD, then no method;
//      within each, an exact pattern before the deepest subtree
//   4. no exact match, path+"/" is a subtree root serving the method -> 307 to path+"/"
//   5. the cleaned path differs from the request's                   -> 307 to the cleaned path
//   6. a match                                                       -> its handler
//   7. other methods match path (or path+"/")                        -> 405 with Allow
//   8.                                                               -> 404
//
// Not a coroutine: the decision is made at once, and a matched handler's own task is handed
// back as it is, so the hit path adds no coroutine frame.
http::Task<void> Mux::serve(http::ResponseWriter& w, http::Request& r) {
  r.route = {};
  // 1. The asterisk form means the server itself (OPTIONS is answered before the router).
  if (r.target == "*") {
    if (r.proto_at_least(1, 1)) w.header().set("Connection", "close");
    return write_status(w, 400);
  }

  // 2. Cleaning works on the percent-encoded form, so "%2e%2e" is not ".." here; it is decoded only
  // when segments are compared.
  //    A raw path that is plain and clean, decoded to itself, is both forms at once.
  std::string encoded_storage;
  const bool same = (r.url.raw_path.data() == r.url.path.data() && r.url.raw_path.size() == r.url.path.size()) ||
                    base::short_equal(r.url.raw_path, r.url.path);
  const bool plain = same && plain_clean_path(r.url.raw_path);
  if (plain) {
    // 3 to 6 at once, where the tree walk can only end at one route.
    const std::string_view p = r.url.raw_path;
    for (const Route* d : direct_) {
      if (base::short_equal(d->path, p) && base::short_equal(d->method, r.method)) {
        r.route = d->pattern;
        return d->handler->serve(w, r);
      }
    }
    for (const Route* s : sole_) {
      if (p.starts_with(s->path)) {
        r.route = s->pattern;
        return s->handler->serve(w, r);
      }
    }
  }
  std::string_view encoded = plain ? r.url.raw_path : http::escaped_path(r.url, encoded_storage);
  bool connect = r.method == "CONNECT";
  std::string cleaned;
  std::string_view path = encoded;
  if (!plain && !connect && !is_clean_path(encoded)) {
    cleaned = clean_path(encoded);
    path = cleaned;
  }

  // 3.
  Match m = lookup(*root_, path, r.method);

  // 4. Trailing-slash redirect.
  if (!m.exact && m.tail != nullptr && serves(m.tail->subtree, r.method)) {
    std::string target;
    http::append_escaped_path(target, connect ? std::string(r.url.path) : clean_path(r.url.path));
    if (target.empty() || target.back() != '/') target.push_back('/');  // "/app/%2e/.." decodes to "/", not "//"
    append_query(target, r.url.raw_query);
    return redirect_to(w, r, std::move(target));
  }

  // 5. Clean-path redirect, whether or not the cleaned path matches.
  if (path != encoded) {
    std::string target(path);
    append_query(target, r.url.raw_query);
    return redirect_to(w, r, std::move(target));
  }

  // 6.
  if (m.handler != nullptr) {
    r.route = m.route->pattern;
    return m.handler->serve(w, r);
  }

  // 7, 8.
  std::string allow = allowed_methods(*root_, path);
  if (!allow.empty()) {
    w.header().set("Allow", allow);
    return http::error_answer(w, "Method Not Allowed", 405);
  }
  return http::error_answer(w, "404 page not found", 404);
}

}  // namespace router
