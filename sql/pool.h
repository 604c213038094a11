#pragma once
// The handle's internals: the connection pool, prepared statements and transaction state.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sql/sql.h"

namespace sql::detail {

// A statement as the handle knows it; its server copies are named after its id.
struct StmtCore {
  StmtCore(std::uint64_t id, std::string query);
  static std::string name_for(std::uint64_t id) { return "sqlstmt_" + std::to_string(id); }
  std::uint64_t id;
  std::string name;
  std::string query;
  std::atomic<bool> closed{false};
};

// A driver connection and the statements prepared on it.
struct PooledConn {
  std::unique_ptr<driver::Conn> conn;
  std::unordered_map<std::uint64_t, std::weak_ptr<StmtCore>> prepared;

  // Runs stmt here, preparing it first unless it already is.
  std::pair<std::unique_ptr<driver::Results>, Error> run(const Context& ctx, const std::shared_ptr<StmtCore>& stmt,
                                                         std::span<const Value> args);
  // Prepares stmt here unless it already is; first frees the server copies of closed statements.
  Error prepare(const Context& ctx, const std::shared_ptr<StmtCore>& stmt);
};

class Pool {
 public:
  Pool(std::shared_ptr<driver::Driver> driver, std::string dsn);
  ~Pool();

  // An idle connection that is still open, or a new one (always a new one when fresh is set).
  // Waits while the open limit is reached.
  std::pair<std::unique_ptr<PooledConn>, Error> acquire(const Context& ctx, bool fresh);
  // Keeps c for reuse when it is sound and there is room among the idle ones; closes it otherwise.
  void release(std::unique_ptr<PooledConn> c);

  // Runs op on a pooled connection; runs it again on a new connection when the first attempt failed
  // with errc::bad_connection, which means nothing reached the server.
  template <class Op>
  auto run(const Context& ctx, Op&& op) -> decltype(op(std::declval<PooledConn&>())) {
    using R = decltype(op(std::declval<PooledConn&>()));
    for (bool fresh = false;; fresh = true) {
      auto [c, err] = acquire(ctx, fresh);
      if (err) return R(typename R::first_type(), std::move(err));
      R r = op(*c);
      release(std::move(c));
      if (fresh || r.second.code() != errc::bad_connection) return r;
    }
  }

  void set_max_open(int n);
  void set_max_idle(int n);
  DBStats stats() const;
  void close();

 private:
  const std::shared_ptr<driver::Driver> driver_;
  const std::string dsn_;

  mutable std::mutex mu_;
  std::condition_variable changed_;  // a connection went idle or closed, or a limit changed
  std::vector<std::unique_ptr<PooledConn>> idle_;
  int open_ = 0;  // idle and in use, including those being connected
  int max_open_ = 0;
  int max_idle_ = 2;
  bool closed_ = false;
};

// A transaction's state, shared with the statements prepared in it.
struct TxCore {
  TxCore(std::shared_ptr<Pool> pool, Context ctx, std::unique_ptr<PooledConn> conn);

  // Runs op on the transaction's connection; a connection that breaks ends the transaction.
  template <class Op>
  auto run(Op&& op) -> decltype(op(std::declval<PooledConn&>())) {
    using R = decltype(op(std::declval<PooledConn&>()));
    std::lock_guard lock(mu);
    if (!conn) return R(typename R::first_type(), ended());
    auto r = op(*conn);
    if (conn->conn->Broken()) pool->release(std::move(conn));
    return r;
  }
  static Error ended();

  const std::shared_ptr<Pool> pool;
  const Context ctx;  // the context of BeginTx, for Commit and Rollback
  std::mutex mu;
  std::unique_ptr<PooledConn> conn;  // null once the transaction is over
};

}  // namespace sql::detail
