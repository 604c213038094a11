#include "http/error.h"

#include <string>

namespace http {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::body_truncated: return "http: unexpected EOF reading body";
      case errc::bad_chunked_encoding: return "http: malformed chunked encoding";
      case errc::content_length_exceeded: return "http: wrote more than the declared Content-Length";
      case errc::response_failed: return "http: connection lost while writing the response";
      case errc::server_closed: return "http: Server closed";
      case errc::deadline_exceeded: return "context deadline exceeded";
    }
    return "http: unknown error";
  }
};

}  // namespace

const boost::system::error_category& error_category() {
  static const Category category;
  return category;
}

}  // namespace http
