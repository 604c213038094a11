/*
 * Turns calls on a database, a transaction or a prepared statement into work on a driver
 * connection. DB and the statements it prepares go through the pool, which picks a connection for
 * the call; a Tx holds one connection in its core from BeginTx until it ends, and its statements
 * share that core. The outcome comes back as a pair of results and error, which the to_ helpers
 * turn into the caller's type.
 */
#include <atomic>

#include "sql/pool.h"
#include "sql/sql.h"

namespace sql {

namespace {

using ResultsOrError = std::pair<std::unique_ptr<driver::Results>, Error>;

// Ids start at 1 and are unique in the whole process, across all DB handles, because they share
// one atomic counter.
std::uint64_t next_statement_id() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

std::pair<ExecResult, Error> to_exec(ResultsOrError r) {
  if (r.second) return {ExecResult(), std::move(r.second)};
  return {ExecResult(r.first->RowsAffected()), Error()};
}

std::pair<Rows, Error> to_rows(ResultsOrError r) {
  if (r.second) return {Rows(), std::move(r.second)};
  return {Rows(std::move(r.first)), Error()};
}

// QueryRowContext returns no separate error, so a failure travels inside the Row.
Row to_row(ResultsOrError r) {
  if (r.second) return Row(std::move(r.second));
  return Row(Rows(std::move(r.first)));
}

// Statements without arguments go through the driver's Exec, which allows several in one text.
std::pair<ExecResult, Error> exec_on(detail::PooledConn& c, const Context& ctx, std::string_view query,
                                     std::span<const Value> args) {
  if (args.empty()) {
    auto [n, err] = c.conn->Exec(ctx, query);
    return {ExecResult(err ? 0 : n), std::move(err)};
  }
  return to_exec(c.conn->Query(ctx, query, args));
}

}  // namespace

// ---- DB ----

DB::DB(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

DB::~DB() { pool_->close(); }

std::pair<ExecResult, Error> DB::ExecContext(const Context& ctx, std::string_view query, std::span<const Value> args) {
  return pool_->run(ctx, [&](detail::PooledConn& c) { return exec_on(c, ctx, query, args); });
}

std::pair<std::shared_ptr<Stmt>, Error> DB::PrepareContext(const Context& ctx, std::string_view query) {
  auto core = std::make_shared<detail::StmtCore>(next_statement_id(), std::string(query));
  // Prepare on one connection now, so that a statement the server rejects fails here.
  auto [ignored, err] = pool_->run(ctx, [&](detail::PooledConn& c) { return std::pair(0, c.prepare(ctx, core)); });
  if (err) return {nullptr, std::move(err)};
  return {std::make_shared<Stmt>(std::move(core), pool_, nullptr), Error()};
}

std::pair<Rows, Error> DB::QueryContext(const Context& ctx, std::string_view query, std::span<const Value> args) {
  return to_rows(pool_->run(ctx, [&](detail::PooledConn& c) { return c.conn->Query(ctx, query, args); }));
}

Row DB::QueryRowContext(const Context& ctx, std::string_view query, std::span<const Value> args) {
  return to_row(pool_->run(ctx, [&](detail::PooledConn& c) { return c.conn->Query(ctx, query, args); }));
}

std::pair<std::unique_ptr<Tx>, Error> DB::BeginTx(const Context& ctx) {
  // Makes at most two passes. A Begin that fails with errc::bad_connection sent nothing to the
  // server, so it can be repeated: the first pass calls acquire with fresh false, the second with
  // true. The second pass returns whatever happens, and any other error returns at once.
  for (bool fresh = false;; fresh = true) {
    auto [c, err] = pool_->acquire(ctx, fresh);
    if (err) return {nullptr, std::move(err)};
    err = c->conn->Begin(ctx);
    if (!err) return {std::make_unique<Tx>(std::make_shared<detail::TxCore>(pool_, ctx, std::move(c))), Error()};
    pool_->release(std::move(c));
    if (fresh || err.code() != errc::bad_connection) return {nullptr, std::move(err)};
  }
}

void DB::SetMaxOpenConns(int n) { pool_->set_max_open(n); }
void DB::SetMaxIdleConns(int n) { pool_->set_max_idle(n); }
DBStats DB::Stats() const { return pool_->stats(); }

// The destructor closes the pool again, so Pool::close has to accept repeated calls.
Error DB::Close() {
  pool_->close();
  return {};
}

// ---- Tx ----

Tx::Tx(std::shared_ptr<detail::TxCore> core) : core_(std::move(core)) {}

Tx::~Tx() {
  std::lock_guard lock(core_->mu);
  if (core_->conn) {
    // Still inside the transaction, so the pool closes the connection instead of keeping it.
    core_->pool->release(std::move(core_->conn));
  }
}

// An empty core_->conn marks the transaction as over, so a second Commit or Rollback gets the
// ended() error. The connection goes back to the pool even when the commit fails, so a failed
// commit can't be tried again on this Tx.
Error Tx::end(bool commit) {
  std::lock_guard lock(core_->mu);
  if (!core_->conn) return detail::TxCore::ended();
  auto& conn = *core_->conn->conn;
  Error err = commit ? conn.Commit(core_->ctx) : conn.Rollback(core_->ctx);
  core_->pool->release(std::move(core_->conn));
  return err;
}

Error Tx::Commit() { return end(true); }
Error Tx::Rollback() { return end(false); }

std::pair<ExecResult, Error> Tx::ExecContext(const Context& ctx, std::string_view query, std::span<const Value> args) {
  return core_->run([&](detail::PooledConn& c) { return exec_on(c, ctx, query, args); });
}

std::pair<std::shared_ptr<Stmt>, Error> Tx::PrepareContext(const Context& ctx, std::string_view query) {
  auto core = std::make_shared<detail::StmtCore>(next_statement_id(), std::string(query));
  // The 0 is a dummy: run hands back a value with an error, and prepare yields only an error.
  auto [ignored, err] = core_->run([&](detail::PooledConn& c) { return std::pair(0, c.prepare(ctx, core)); });
  if (err) return {nullptr, std::move(err)};
  // A null pool and a set core_ make Stmt::run send its work to this transaction's connection.
  return {std::make_shared<Stmt>(std::move(core), nullptr, core_), Error()};
}

std::pair<Rows, Error> Tx::QueryContext(const Context& ctx, std::string_view query, std::span<const Value> args) {
  return to_rows(core_->run([&](detail::PooledConn& c) { return c.conn->Query(ctx, query, args); }));
}

Row Tx::QueryRowContext(const Context& ctx, std::string_view query, std::span<const Value> args) {
  return to_row(core_->run([&](detail::PooledConn& c) { return c.conn->Query(ctx, query, args); }));
}

// ---- Stmt ----

Stmt::Stmt(std::shared_ptr<detail::StmtCore> core, std::shared_ptr<detail::Pool> pool,
           std::shared_ptr<detail::TxCore> tx)
    : core_(std::move(core)), pool_(std::move(pool)), tx_(std::move(tx)) {}

Stmt::~Stmt() { Close(); }

// Only marks the shared core and sends nothing to the server from here, so a repeated call, such
// as the destructor's after an explicit Close, changes nothing.
Error Stmt::Close() {
  core_->closed = true;
  return {};
}

// The two PrepareContext methods set exactly one of tx_ and pool_, and tx_ decides where the work
// goes. The closed check comes first, so a statement already closed takes no connection.
ResultsOrError Stmt::run(const Context& ctx, std::span<const Value> args) {
  if (core_->closed) return {nullptr, Error(errc::closed, "sql: statement is closed")};
  auto op = [&](detail::PooledConn& c) { return c.run(ctx, core_, args); };
  return tx_ ? tx_->run(op) : pool_->run(ctx, op);
}

std::pair<ExecResult, Error> Stmt::ExecContext(const Context& ctx, std::span<const Value> args) {
  return to_exec(run(ctx, args));
}

std::pair<Rows, Error> Stmt::QueryContext(const Context& ctx, std::span<const Value> args) {
  return to_rows(run(ctx, args));
}

Row Stmt::QueryRowContext(const Context& ctx, std::span<const Value> args) { return to_row(run(ctx, args)); }

// ---- Open ----

std::pair<std::shared_ptr<DB>, Error> Open(std::string_view driver, std::string dsn) {
  auto d = driver::Lookup(driver);
  if (!d) {
    return {nullptr,
            Error(errc::unknown_driver, "sql: no driver registered under the name \"" + std::string(driver) + "\"")};
  }
  return {std::make_shared<DB>(std::make_shared<detail::Pool>(std::move(d), std::move(dsn))), Error()};
}

}  // namespace sql
