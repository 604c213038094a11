#pragma once
// The error vocabulary of the HTTP layer, one enum in one category, and error_response(), which
// turns a refused request into the server's fixed answer.

#include <cstddef>
#include <string>
#include <system_error>
#include <type_traits>

namespace http {

enum class errc {
  // Request body and response (handed to handlers by Body::read and ResponseWriter::write).
  body_truncated = 1,       // the connection ended before the declared end of the request body
  bad_chunked_encoding,     // the request body's chunked framing is malformed
  content_length_exceeded,  // a write went past the Content-Length the handler declared
  response_failed,          // an earlier write to the client failed; the connection is lost
  file_changed,             // a file changed while its answer was sent, which was cut short

  // Request head (RequestParser). Each is answered 400 unless its line says otherwise, and the
  // connection then closes.
  bad_line_ending,              // a line not ended by CRLF (a bare LF or CR)
  bad_request_line,             // not method SP request-target SP HTTP-version
  bad_method,                   // the method is not a token
  bad_target,                   // a request-target that is neither origin- nor absolute-form, a bad
                                // percent-escape, or an authority that is not host [":" port]
  bad_version,                  // not "HTTP/" DIGIT "." DIGIT
  unsupported_version,          // 505: a well-formed version other than HTTP/1.x
  bad_field,                    // a field line without a colon, a name that is not a token, a
                                // control byte in a value, or obsolete line folding
  bad_host,                     // Host missing on HTTP/1.1, repeated, or not host [":" port]
  bad_content_length,           // not 1*DIGIT, a list, or sent more than once
  bad_transfer_encoding,        // on HTTP/1.0, beside Content-Length, malformed, or chunked not
                                // applied exactly once and last
  unsupported_transfer_coding,  // 501: a transfer coding other than chunked
  header_too_large,             // 431: the head did not end within the limit
  server_closed,                // Server::serve and listen after a shutdown has begun
  deadline_exceeded,            // Server::shutdown: connections were still open at the deadline
};

const std::error_category& error_category();

inline std::error_code make_error_code(errc e) { return {static_cast<int>(e), error_category()}; }

// The status the server answers a refused request with: 431, 501, 505, else 400.
int error_status(const std::error_code& ec);

// Appends the server's own answer to a refused request, after which the connection closes: status
// line, Content-Type text/plain, Connection: close, Date, and the status line's text as the body,
// delimited by the close. To a HEAD request the same header block without the body. The 431
// answer is fixed byte for byte: no Date, and its body whatever the method. Returns the body's
// size in bytes.
std::size_t error_response(std::string& out, const std::error_code& ec, bool head_request);

}  // namespace http

template <>
struct std::is_error_code_enum<http::errc> : std::true_type {};
