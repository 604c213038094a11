#pragma once
// Error codes the HTTP server hands to handlers from Body::read and ResponseWriter::write, and
// reports from Server::serve and Server::shutdown.

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace http {

enum class errc {
  body_truncated = 1,       // the connection ended before the declared end of the request body
  bad_chunked_encoding,     // the request body's chunked framing is malformed
  content_length_exceeded,  // a write went past the Content-Length the handler declared
  response_failed,          // an earlier write to the client failed; the connection is lost
  server_closed,            // Server::serve and listen after a shutdown has begun
  deadline_exceeded,        // Server::shutdown: connections were still open at the deadline
};

const boost::system::error_category& error_category();

inline boost::system::error_code make_error_code(errc e) {
  return {static_cast<int>(e), error_category()};
}

}  // namespace http

template <>
struct boost::system::is_error_code_enum<http::errc> : std::true_type {};
