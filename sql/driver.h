#pragma once
// What a database driver gives the sql handle, and the registry that drivers add themselves to.
// A driver registers from a static initialiser in its own translation unit, before main runs;
// sql::Open then finds it by name.
//
// The handle guarantees that one driver connection is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/context.h"
#include "sql/error.h"
#include "sql/value.h"

namespace sql::driver {

// The outcome of one statement, held in memory: its columns, its rows as text (the server's text
// form of each value, nullopt for NULL) and the number of rows it affected.
class Results {
 public:
  virtual ~Results() = default;
  virtual int Columns() const = 0;
  virtual std::string_view ColumnName(int column) const = 0;
  virtual std::int64_t RowCount() const = 0;
  virtual std::optional<std::string_view> Cell(std::int64_t row, int column) const = 0;
  virtual std::int64_t RowsAffected() const = 0;
};

// One open connection. Every operation honours ctx: when it is done before the operation ends,
// the work on the server is cancelled and ctx.err() is returned. An operation that fails with
// errc::bad_connection sent nothing to the server.
class Conn {
 public:
  virtual ~Conn() = default;

  // Runs query with args bound to its parameters $1, $2, ...
  virtual std::pair<std::unique_ptr<Results>, Error> Query(const Context& ctx, std::string_view query,
                                                           std::span<const Value> args) = 0;
  // Runs query, which takes no arguments and may hold several statements; returns what the last
  // one affected.
  virtual std::pair<std::int64_t, Error> Exec(const Context& ctx, std::string_view query) = 0;
  // Prepares query on the server under name.
  virtual Error Prepare(const Context& ctx, const std::string& name, std::string_view query) = 0;
  // Runs the statement prepared under name.
  virtual std::pair<std::unique_ptr<Results>, Error> QueryPrepared(const Context& ctx, const std::string& name,
                                                                   std::span<const Value> args) = 0;
  // Frees the statement prepared under name.
  virtual Error Deallocate(const Context& ctx, const std::string& name) = 0;

  // A transaction: Commit fails when the server rolled the transaction back instead.
  virtual Error Begin(const Context& ctx) = 0;
  virtual Error Commit(const Context& ctx) = 0;
  virtual Error Rollback(const Context& ctx) = 0;

  // Checks, without blocking, that an idle connection is still open.
  virtual bool Alive() = 0;
  // The connection is lost or in an unknown state, and can only be closed.
  virtual bool Broken() const = 0;
  // A transaction is open on the connection.
  virtual bool InTransaction() const = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Opens a connection as dsn says. Errors never contain dsn or its password.
  virtual std::pair<std::unique_ptr<Conn>, Error> Connect(const Context& ctx, const std::string& dsn) = 0;
};

// Makes driver available to sql::Open under name. Throws std::invalid_argument when a driver is
// already registered under that name.
void Register(std::string name, std::shared_ptr<Driver> driver);
// The driver registered under name, or null.
std::shared_ptr<Driver> Lookup(std::string_view name);
// The registered names, sorted.
std::vector<std::string> Drivers();

}  // namespace sql::driver
