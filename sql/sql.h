#pragma once
// The SQL database handle: a pool of connections through a registered driver, opened on first
// use and shared by any number of threads.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sql/context.h"
#include "sql/driver.h"
#include "sql/error.h"
#include "sql/value.h"

namespace sql {

namespace detail {
class Pool;
struct StmtCore;
struct TxCore;
}  // namespace detail

class Stmt;

// What Scan can store a column into. NULL needs a std::optional destination; text converts to the
// destination's type (integers with range checks, booleans from t/f/true/false/1/0, timestamps from
// the ISO text form).
using ScanDest =
    std::variant<std::string*, std::int64_t*, std::int32_t*, std::int16_t*, bool*, double*, Time*,
                 std::optional<std::string>*, std::optional<std::int64_t>*, std::optional<std::int32_t>*,
                 std::optional<std::int16_t>*, std::optional<bool>*, std::optional<double>*, std::optional<Time>*>;

// The summary of a statement's effect.
class ExecResult {
 public:
  ExecResult() = default;
  explicit ExecResult(std::int64_t rows_affected) : rows_affected_(rows_affected) {}
  // The rows the statement inserted, updated or deleted (0 for other statements).
  std::int64_t RowsAffected() const { return rows_affected_; }

 private:
  std::int64_t rows_affected_ = 0;
};

// A cursor over the rows of a query. The rows are read in full before QueryContext returns, so the
// cursor holds no connection and iterating does no I/O.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::unique_ptr<driver::Results> results);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Moves to the next row; false when there is none left (the rows are then closed).
  bool Next();
  // Stores the current row's columns, in order, into dest (one destination per column).
  template <class... T>
  Error Scan(T*... dest) const {
    const std::array<ScanDest, sizeof...(T)> d{ScanDest(dest)...};
    return scan(d);
  }
  Error Scan(std::span<const ScanDest> dest) const { return scan(dest); }
  // The error that ended iteration early; since the rows are already in memory, there is none.
  Error Err() const { return {}; }
  // Frees the rows; Next returns false afterwards.
  Error Close();
  std::vector<std::string> Columns() const;

 private:
  Error scan(std::span<const ScanDest> dest) const;

  std::unique_ptr<driver::Results> results_;
  std::int64_t row_ = -1;  // the current row, -1 before the first Next
};

// The first row of a query, if any. An error of the query, and the error Error::NoRows() when it
// returned no row, are reported by Scan.
class Row {
 public:
  explicit Row(Error err) : err_(std::move(err)) {}
  explicit Row(Rows rows) : rows_(std::move(rows)) {}

  template <class... T>
  Error Scan(T*... dest) {
    const std::array<ScanDest, sizeof...(T)> d{ScanDest(dest)...};
    return scan(d);
  }
  // The query's error, if any (a missing row shows only on Scan).
  const Error& Err() const { return err_; }

 private:
  Error scan(std::span<const ScanDest> dest);

  Rows rows_;
  Error err_;
};

// What runs SQL statements: the database handle and a transaction alike.
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs a statement for its effect. With no arguments, query may hold several statements
  // separated by semicolons (a schema script, say); with arguments it is one statement.
  virtual std::pair<ExecResult, Error> ExecContext(const Context& ctx, std::string_view query,
                                                   std::span<const Value> args) = 0;
  virtual std::pair<std::shared_ptr<Stmt>, Error> PrepareContext(const Context& ctx, std::string_view query) = 0;
  virtual std::pair<Rows, Error> QueryContext(const Context& ctx, std::string_view query,
                                              std::span<const Value> args) = 0;
  virtual Row QueryRowContext(const Context& ctx, std::string_view query, std::span<const Value> args) = 0;

  // The same with the arguments as a braced list: ExecContext(ctx, "... $1, $2", {a, b}).
  std::pair<ExecResult, Error> ExecContext(const Context& ctx, std::string_view query,
                                           std::initializer_list<Value> args = {}) {
    return ExecContext(ctx, query, std::span<const Value>(args.begin(), args.size()));
  }
  std::pair<Rows, Error> QueryContext(const Context& ctx, std::string_view query,
                                      std::initializer_list<Value> args = {}) {
    return QueryContext(ctx, query, std::span<const Value>(args.begin(), args.size()));
  }
  Row QueryRowContext(const Context& ctx, std::string_view query, std::initializer_list<Value> args = {}) {
    return QueryRowContext(ctx, query, std::span<const Value>(args.begin(), args.size()));
  }
};

// A statement prepared once per connection and run any number of times, from any thread. A
// statement of the handle is prepared on each pooled connection the first time it runs there; one
// of a transaction lives on the transaction's connection.
class Stmt {
 public:
  Stmt(std::shared_ptr<detail::StmtCore> core, std::shared_ptr<detail::Pool> pool, std::shared_ptr<detail::TxCore> tx);
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  std::pair<ExecResult, Error> ExecContext(const Context& ctx, std::span<const Value> args);
  std::pair<Rows, Error> QueryContext(const Context& ctx, std::span<const Value> args);
  Row QueryRowContext(const Context& ctx, std::span<const Value> args);
  std::pair<ExecResult, Error> ExecContext(const Context& ctx, std::initializer_list<Value> args = {}) {
    return ExecContext(ctx, std::span<const Value>(args.begin(), args.size()));
  }
  std::pair<Rows, Error> QueryContext(const Context& ctx, std::initializer_list<Value> args = {}) {
    return QueryContext(ctx, std::span<const Value>(args.begin(), args.size()));
  }
  Row QueryRowContext(const Context& ctx, std::initializer_list<Value> args = {}) {
    return QueryRowContext(ctx, std::span<const Value>(args.begin(), args.size()));
  }

  // Marks the statement closed; the server copies are freed as their connections are next used
  // for preparing, or closed.
  Error Close();

 private:
  std::pair<std::unique_ptr<driver::Results>, Error> run(const Context& ctx, std::span<const Value> args);

  std::shared_ptr<detail::StmtCore> core_;
  std::shared_ptr<detail::Pool> pool_;
  std::shared_ptr<detail::TxCore> tx_;
};

// A transaction on one connection taken from the pool until Commit or Rollback. Its operations
// run under their own contexts; Commit and Rollback run under the context given to BeginTx.
class Tx final : public Executor {
 public:
  explicit Tx(std::shared_ptr<detail::TxCore> core);
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // A transaction neither committed nor rolled back is ended by closing its connection, which makes
  // the server roll it back.
  ~Tx() override;

  Error Commit();
  Error Rollback();

  using Executor::ExecContext;
  using Executor::QueryContext;
  using Executor::QueryRowContext;
  std::pair<ExecResult, Error> ExecContext(const Context& ctx, std::string_view query,
                                           std::span<const Value> args) override;
  std::pair<std::shared_ptr<Stmt>, Error> PrepareContext(const Context& ctx, std::string_view query) override;
  std::pair<Rows, Error> QueryContext(const Context& ctx, std::string_view query, std::span<const Value> args) override;
  Row QueryRowContext(const Context& ctx, std::string_view query, std::span<const Value> args) override;

 private:
  // Commits or rolls back, then hands the connection back to the pool.
  Error end(bool commit);

  std::shared_ptr<detail::TxCore> core_;
};

struct DBStats {
  int OpenConnections = 0;  // in use and idle
  int InUse = 0;
  int Idle = 0;
};

// The database handle. Made by Open, which connects to nothing: connections are opened when
// operations need them, kept idle for reuse (at most SetMaxIdleConns of them, 2 by default) and
// replaced when the server has closed them.
//
//   auto [db, err] = sql::Open("postgres", "host=/run/postgresql dbname=app");  // no I/O here
//   auto [ctx, cancel] = sql::WithTimeout(sql::Context::Background(), std::chrono::seconds(2));
//   auto [rows, qerr] = db->QueryContext(ctx, "SELECT id, name FROM t WHERE n > $1", {10});
//   while (rows.Next()) { std::int64_t id; std::optional<std::string> name; rows.Scan(&id, &name); }
//   cancel();
//
// Every operation returns its result paired with an Error that is empty on success. Arguments are
// always bound to the statement's parameters, never written into its text. An operation whose
// context is done before it ends is stopped on the server and returns the context's error.
//
// Thread safety: DB and Stmt may be used from any number of threads at once. A Tx, Rows or Row is
// for one thread at a time.
//
// Written here over libpq because the C++ client that Debian packages connects as it is made, has
// no pool, and has no way to end a statement at a client-side deadline; the service needs a handle
// that opens with no I/O and operations that end on time.
class DB final : public Executor {
 public:
  explicit DB(std::shared_ptr<detail::Pool> pool);
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // Closes the idle connections.
  ~DB() override;

  using Executor::ExecContext;
  using Executor::QueryContext;
  using Executor::QueryRowContext;
  std::pair<ExecResult, Error> ExecContext(const Context& ctx, std::string_view query,
                                           std::span<const Value> args) override;
  std::pair<std::shared_ptr<Stmt>, Error> PrepareContext(const Context& ctx, std::string_view query) override;
  std::pair<Rows, Error> QueryContext(const Context& ctx, std::string_view query, std::span<const Value> args) override;
  Row QueryRowContext(const Context& ctx, std::string_view query, std::span<const Value> args) override;

  // Starts a transaction; ctx also bounds its Commit and Rollback.
  std::pair<std::unique_ptr<Tx>, Error> BeginTx(const Context& ctx);

  // The most connections open at once, 0 (the default) for no limit; operations wait for a free one.
  void SetMaxOpenConns(int n);
  // The most idle connections kept for reuse; 0 keeps none.
  void SetMaxIdleConns(int n);
  DBStats Stats() const;
  // Closes the idle connections and refuses further operations; connections in use close when
  // released.
  Error Close();

 private:
  std::shared_ptr<detail::Pool> pool_;
};

// Makes a handle on the database that dsn names through the driver registered under driver. Opening
// records the two and nothing else: it connects to nothing and does not read dsn. It fails only when
// no driver is registered under that name.
std::pair<std::shared_ptr<DB>, Error> Open(std::string_view driver, std::string dsn);

}  // namespace sql
