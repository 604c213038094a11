#pragma once
// Answers that several handlers give in the same words: the plain-text error answer and the
// redirect answer, and the HTML escaping the redirect body (and a directory listing) uses.

#include <string>
#include <string_view>

#include "http/handler.h"

namespace http {

// The error answer: deletes Content-Length, sets Content-Type "text/plain; charset=utf-8" and
// X-Content-Type-Options "nosniff", writes the status, then writes message and "\n".
// `message` must stay alive until the returned task has finished.
Task<void> error_answer(ResponseWriter& w, std::string_view message, int code);

// A redirect answer: sets Location; for GET and HEAD sets Content-Type "text/html; charset=utf-8";
// writes the status; for GET only writes the body
//   <a href="TARGET">STATUS TEXT</a>.\n\n
// with TARGET HTML-escaped. Bytes of `target` below 0x21 or from 0x7F up are percent-encoded first,
// so Location never carries white space, control bytes or non-ASCII. `target` and `r` must stay
// alive until the returned task has finished.
Task<void> redirect_answer(ResponseWriter& w, const Request& r, std::string_view target, int code);

// Appends s with & < > " ' replaced by &amp; &lt; &gt; &#34; &#39;.
void append_html_escaped(std::string& out, std::string_view s);

}  // namespace http
