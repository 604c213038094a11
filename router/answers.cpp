// The router's own answers, shared with the static file handler and the JSON writer:
//
//   error:     Content-Type: text/plain; charset=utf-8
//              X-Content-Type-Options: nosniff
//              body: MESSAGE "\n"                      (Content-Length removed; the server frames it)
//   redirect:  Location: TARGET
//              Content-Type: text/html; charset=utf-8  (GET and HEAD only)
//              body: <a href="TARGET">STATUS TEXT</a>.\n\n   (GET only; TARGET HTML-escaped)

#include "router/router.h"

#include <algorithm>
#include <cstring>

namespace router {

namespace {

bool location_safe(unsigned char c) { return c > 0x20 && c < 0x7F; }

}  // namespace

void append_html_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
}

asio::awaitable<void> error(http::ResponseWriter& w, std::string_view message, int code) {
  http::Header& h = w.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.write_header(code);
  // One write for the usual short message.
  char line[128];
  if (message.size() < sizeof line) {
    std::memcpy(line, message.data(), message.size());
    line[message.size()] = '\n';
    co_await w.write(std::string_view(line, message.size() + 1));
  } else {
    co_await w.write(message);
    co_await w.write("\n");
  }
}

asio::awaitable<void> redirect(http::ResponseWriter& w, const http::Request& r, std::string_view target, int code) {
  // White space, control bytes (CR and LF above all) and non-ASCII never reach the header.
  std::string_view location = target;
  std::string escaped;
  auto first_unsafe = std::find_if_not(target.begin(), target.end(),
                                       [](char c) { return location_safe(static_cast<unsigned char>(c)); });
  if (first_unsafe != target.end()) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    escaped.assign(target.begin(), first_unsafe);
    for (auto it = first_unsafe; it != target.end(); ++it) {
      auto c = static_cast<unsigned char>(*it);
      if (location_safe(c)) {
        escaped.push_back(static_cast<char>(c));
      } else {
        escaped.push_back('%');
        escaped.push_back(kHex[c >> 4]);
        escaped.push_back(kHex[c & 15]);
      }
    }
    location = escaped;
  }

  w.header().set("Location", location);
  bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write_header(code);
  if (!get) co_return;
  std::string body = "<a href=\"";
  append_html_escaped(body, location);
  body.append("\">");
  body.append(http::status_text(code));
  body.append("</a>.\n\n");
  co_await w.write(body);
}

}  // namespace router
