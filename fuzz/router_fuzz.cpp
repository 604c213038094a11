// Fuzzes the router with the service's own route table and handlers (registerRoutes of main.cpp; the
// file server serves the working directory).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "http/answers.h"
#include "http/test/testing.h"
#include "http/url.h"
#include "router/router.h"

// The service itself, without its process entry (QUORPY_NO_ENTRY, set by quorpy_includes_main).
#include "main.cpp"  // NOLINT(bugprone-suspicious-include): compiled in whole, as the program is

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

bool looks_clean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  if (p.find("/./") != std::string_view::npos || p.find("/../") != std::string_view::npos) return false;
  if (p.ends_with("/.") || p.ends_with("/..")) return false;
  return true;
}

void check_clean_path(std::string_view in) {
  std::string c = router::clean_path(in);
  check(looks_clean(c), "clean_path result is clean");
  check(router::is_clean_path(c), "is_clean_path accepts clean_path's result");
  check(router::clean_path(c) == c, "clean_path is idempotent");
  check(router::is_clean_path(in) == (c == in), "is_clean_path agrees with clean_path");
  check(router::is_clean_path(in) == looks_clean(in), "is_clean_path agrees with the plain rules");
}

struct Service {
  server srv;
  router::Mux mux;
  std::unique_ptr<http::Handler> files = registerRoutes(mux, srv);

  // Serves one request; true when one of the service's handlers answered it rather than the router.
  // The handlers show themselves by what they do: "/app/" counts a visit before anything else,
  // the others answer 200, or with JSON (validation of the empty body), which the router never does.
  bool serve(http::ResponseWriter& w, http::Request& r, const http::testing::ResponseRecorder& rec) {
    const std::int32_t before = srv.fileServerHits.load();
    http::run_to_completion(mux.serve(w, r));
    const std::int32_t after = srv.fileServerHits.load();
    check(after == before || after == before + 1 || after == 0, "only a visit or a reset changes the count");
    return after == before + 1 || rec.code == 200 || rec.sent_header.get("Content-Type") == "application/json";
  }
};

}  // namespace

// Input: "METHOD TARGET" (without a space the whole input is the target of a GET). Besides the
// sanitizers' own checks it asserts that
//   - clean_path always yields a clean path (leading "/", no "//", "/./", "/../", no final "/." or
//     "/.."), is idempotent, and agrees with is_clean_path;
//   - every request is either handed to exactly one handler or answered by the router, never both;
//   - a handler only ever sees a clean path (CONNECT aside);
//   - Location holds only bytes 0x21..0x7E, its path part is clean, and the redirect body quotes it;
//   - 404 and 405 carry their fixed bodies, 405 a known Allow list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service service;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check_clean_path(in);

  std::string method = "GET";
  std::string target(in);
  if (auto sp = in.find(' '); sp != std::string_view::npos) {
    method = in.substr(0, sp);
    target = in.substr(sp + 1);
  }
  http::testing::OwnedRequest req(method, target);
  http::testing::ResponseRecorder rec;
  const bool handled = service.serve(rec, req.req, rec);

  if (handled) {
    if (method != "CONNECT") check(router::is_clean_path(http::escaped_path(req.req.url)), "handler sees a clean path");
    return 0;
  }
  check(rec.wrote_header, "neither a handler nor the router answered");
  const http::Header& h = rec.sent_header;
  switch (rec.code) {
    case 400: check(target == "*" && rec.body.empty(), "400 only for \"*\", with no body"); break;
    case 307: {
      std::string_view loc = h.get("Location");
      check(!loc.empty(), "307 has a Location");
      for (unsigned char c : loc) check(c > 0x20 && c < 0x7F, "Location holds only visible ASCII");
      check(looks_clean(loc.substr(0, loc.find('?'))), "Location's path is clean");
      if (method == "GET") {
        std::string body = "<a href=\"";
        http::append_html_escaped(body, loc);
        body += "\">Temporary Redirect</a>.\n\n";
        check(rec.body == body, "GET redirect body quotes Location");
      } else {
        check(rec.body.empty(), "only GET redirects have a body");
      }
      check(h.has("Content-Type") == (method == "GET" || method == "HEAD"), "redirect Content-Type for GET and HEAD");
      break;
    }
    case 405: {
      std::string_view allow = h.get("Allow");
      check(allow == "GET, HEAD" || allow == "POST", "405 has a known Allow list");
      check(rec.body == "Method Not Allowed\n", "405 body");
      break;
    }
    case 404: check(!h.has("Allow") && rec.body == "404 page not found\n", "404 body"); break;
    default: check(false, "unexpected status");
  }
  if (rec.code == 404 || rec.code == 405) {
    check(h.get("Content-Type") == "text/plain; charset=utf-8", "error Content-Type");
    check(h.get("X-Content-Type-Options") == "nosniff", "error nosniff");
  }
  return 0;
}
