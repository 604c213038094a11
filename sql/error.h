#pragma once
// The error value of the sql package: a code to branch on, a message to show, and for errors the
// server reported, its SQLSTATE. An empty Error means success; every operation returns one.

#include <string>
#include <utility>

namespace sql {

enum class ErrorCode {
  ok,
  unknown_driver,     // Open was given a name no driver registered under
  canceled,           // the context was canceled: "context canceled"
  deadline_exceeded,  // the context's deadline passed: "context deadline exceeded"
  no_rows,            // QueryRowContext found no row: "sql: no rows in result set"
  closed,             // the handle, statement or transaction is closed or finished
  bad_connection,     // the connection broke before the statement was sent; safe to retry
  connection,         // connecting failed, or the connection broke while a statement ran
  server,             // the server rejected the statement; sqlstate() says why
  scan,               // a result value does not fit the destination given to Scan
  argument,           // an argument value cannot be sent
  unsupported,        // the statement needs something this package does not do (e.g. COPY)
};

class Error {
 public:
  Error() = default;
  Error(ErrorCode code, std::string message, std::string sqlstate = {})
      : code_(code), message_(std::move(message)), sqlstate_(std::move(sqlstate)) {}

  static Error Canceled() { return {ErrorCode::canceled, "context canceled"}; }
  static Error DeadlineExceeded() { return {ErrorCode::deadline_exceeded, "context deadline exceeded"}; }
  static Error NoRows() { return {ErrorCode::no_rows, "sql: no rows in result set"}; }

  // True when this is an error.
  explicit operator bool() const noexcept { return code_ != ErrorCode::ok; }
  ErrorCode code() const noexcept { return code_; }
  // The text of the error; empty on success. Never holds the connection string or its password.
  const std::string& message() const noexcept { return message_; }
  // The message for printf-style loggers.
  const char* c_str() const noexcept { return message_.c_str(); }
  // The five-character SQLSTATE for errors from the server (e.g. "23505"); empty otherwise.
  const std::string& sqlstate() const noexcept { return sqlstate_; }

 private:
  ErrorCode code_ = ErrorCode::ok;
  std::string message_;
  std::string sqlstate_;
};

}  // namespace sql
