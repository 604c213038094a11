#pragma once
// The errors of the sql package.

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace sql {

// What to branch on is a std::error_code of the sql category, made from this enum (compare with
// `err.code() == sql::errc::no_rows`), in the manner of the HTTP layer's own error enum.
enum class errc {
  unknown_driver = 1,  // Open was given a name no driver registered under
  canceled,            // the context was canceled: "context canceled"
  deadline_exceeded,   // the context's deadline passed: "context deadline exceeded"
  no_rows,             // QueryRowContext found no row: "sql: no rows in result set"
  closed,              // the handle, statement or transaction is closed or finished
  bad_connection,      // the connection broke before the statement was sent; safe to retry
  connection,          // connecting failed, or the connection broke while a statement ran
  server,              // the server rejected the statement; sqlstate() says why
  scan,                // a result value does not fit the destination given to Scan
  argument,            // an argument value cannot be sent
  unsupported,         // the statement needs something this package does not do (e.g. COPY)
};

const std::error_category& error_category() noexcept;

inline std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), error_category()}; }

}  // namespace sql

template <>
struct std::is_error_code_enum<sql::errc> : std::true_type {};

namespace sql {

// Every operation returns an Error: its code together with the message to show and, for errors the
// server reported, its SQLSTATE. An error code alone cannot carry the text that libpq and the server
// give for each failure, which is what a log line needs, so the message travels beside the code. An
// empty Error means success.
class Error {
 public:
  Error() = default;
  Error(std::error_code code, std::string message, std::string sqlstate = {})
      : code_(code), message_(std::move(message)), sqlstate_(std::move(sqlstate)) {}
  Error(errc code, std::string message, std::string sqlstate = {})
      : Error(make_error_code(code), std::move(message), std::move(sqlstate)) {}

  static Error Canceled() { return {errc::canceled, "context canceled"}; }
  static Error DeadlineExceeded() { return {errc::deadline_exceeded, "context deadline exceeded"}; }
  static Error NoRows() { return {errc::no_rows, "sql: no rows in result set"}; }

  // True when this is an error.
  explicit operator bool() const noexcept { return static_cast<bool>(code_); }
  // What kind of error this is; empty on success.
  std::error_code code() const noexcept { return code_; }
  // The text of the error; empty on success. Never holds the connection string or its password.
  const std::string& message() const noexcept { return message_; }
  // The message for printf-style loggers.
  const char* c_str() const noexcept { return message_.c_str(); }
  // The five-character SQLSTATE for errors from the server (e.g. "23505"); empty otherwise.
  const std::string& sqlstate() const noexcept { return sqlstate_; }

 private:
  std::error_code code_;
  std::string message_;
  std::string sqlstate_;
};

}  // namespace sql
