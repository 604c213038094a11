// The plain-text error answer (of the router, the static file handler and the service's JSON
// answers) and the router's redirect answer.

#include "http/answers.h"

#include <algorithm>
#include <cstring>

#include "http/url.h"

// The two answers:
//   error:     Content-Type: text/plain; charset=utf-8
//              X-Content-Type-Options: nosniff
//              body: MESSAGE "\n"                      (Content-Length removed; the server frames it)
//   redirect:  Location: TARGET
//              Content-Type: text/html; charset=utf-8  (GET and HEAD only)
//              body: <a href="TARGET">STATUS TEXT</a>.\n\n   (GET only; TARGET HTML-escaped)

namespace http {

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

Task<void> error_answer(ResponseWriter& w, std::string_view message, int code) {
  Header& h = w.header();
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

Task<void> redirect_answer(ResponseWriter& w, const Request& r, std::string_view target, int code) {
  // White space, control bytes (CR and LF above all) and non-ASCII never reach the header.
  std::string_view location = target;
  std::string escaped;
  if (!std::all_of(target.begin(), target.end(), [](char c) { return visible_ascii(static_cast<unsigned char>(c)); })) {
    append_percent_encoded(escaped, target, visible_ascii);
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
  body.append(status_text(code));
  body.append("</a>.\n\n");
  co_await w.write(body);
}

}  // namespace http
