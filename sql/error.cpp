/*
 * Gives the sql package its std::error_category: a fixed text for each errc value, and the one
 * category object that make_error_code puts into the codes it builds.
 */
#include "sql/error.h"

namespace sql {

namespace {

class category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sql"; }
  std::string message(int e) const override {
    switch (static_cast<errc>(e)) {
      case errc::unknown_driver: return "sql: unknown driver";
      case errc::canceled: return "context canceled";
      case errc::deadline_exceeded: return "context deadline exceeded";
      case errc::no_rows: return "sql: no rows in result set";
      case errc::closed: return "sql: closed";
      case errc::bad_connection: return "sql: bad connection";
      case errc::connection: return "sql: connection failed";
      case errc::server: return "sql: the server reported an error";
      case errc::scan: return "sql: cannot scan the value";
      case errc::argument: return "sql: cannot send the argument";
      case errc::unsupported: return "sql: not supported";
    }
    // Reached by numbers outside errc, such as 0 or 99, since an error_code can hold any int.
    return "sql: unknown error";
  }
};

}  // namespace

const std::error_category& error_category() noexcept {
  // std::error_code compares categories by address, so callers must all get this same object.
  static const category c;
  return c;
}

}  // namespace sql
