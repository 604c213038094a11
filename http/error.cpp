#include "http/error.h"

#include <string_view>

#include "http/date.h"

namespace http {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "http"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::body_truncated: return "http: unexpected EOF reading body";
      case errc::bad_chunked_encoding: return "http: malformed chunked encoding";
      case errc::content_length_exceeded: return "http: wrote more than the declared Content-Length";
      case errc::response_failed: return "http: connection lost while writing the response";
      case errc::file_changed: return "http: file changed while its answer was sent";
      case errc::bad_line_ending: return "http: line not ended by CRLF";
      case errc::bad_request_line: return "http: malformed request line";
      case errc::bad_method: return "http: invalid method";
      case errc::bad_target: return "http: invalid request target";
      case errc::bad_version: return "http: malformed HTTP version";
      case errc::unsupported_version: return "http: unsupported HTTP version";
      case errc::bad_field: return "http: malformed header field";
      case errc::bad_host: return "http: missing, repeated or invalid Host";
      case errc::bad_content_length: return "http: invalid Content-Length";
      case errc::bad_transfer_encoding: return "http: invalid Transfer-Encoding";
      case errc::unsupported_transfer_coding: return "http: unsupported transfer coding";
      case errc::header_too_large: return "http: request head too large";
      case errc::server_closed: return "http: Server closed";
      case errc::deadline_exceeded: return "context deadline exceeded";
    }
    return "http: unknown error";
  }
};

}  // namespace

const std::error_category& error_category() {
  static const Category category;
  return category;
}

int error_status(const std::error_code& ec) {
  if (ec == errc::header_too_large) return 431;
  if (ec == errc::unsupported_transfer_coding) return 501;
  if (ec == errc::unsupported_version) return 505;
  return 400;
}

std::size_t error_response(std::string& out, const std::error_code& ec, bool head_request) {
  std::string_view line;
  switch (error_status(ec)) {
    case 431:
      out.append(
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\n431 Request Header Fields Too Large");
      return sizeof "431 Request Header Fields Too Large" - 1;
    case 501: line = "501 Not Implemented"; break;
    case 505: line = "505 HTTP Version Not Supported"; break;
    default: line = "400 Bad Request"; break;
  }
  out.append("HTTP/1.1 ");
  out.append(line);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ");
  out.append(http_date_now());
  out.append("\r\n\r\n");
  if (head_request) return 0;
  out.append(line);
  return line.size();
}

}  // namespace http
