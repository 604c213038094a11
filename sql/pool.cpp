/*
 * Lends connections out up to a limit, takes them back, and prepares statements on a connection
 * when they first run there. acquire gives the caller sole ownership; the connection must come
 * back through release, or open_ stays too high and waiters can block for good. mu_ guards the
 * idle list, the limits and the counters, but is let go while connecting or checking a connection.
 * Changes that may unblock a waiter signal changed_.
 */
#include "sql/pool.h"

#include <chrono>

namespace sql::detail {

StmtCore::StmtCore(std::uint64_t id_, std::string query_) : id(id_), name(name_for(id_)), query(std::move(query_)) {}

std::pair<std::unique_ptr<driver::Results>, Error> PooledConn::run(const Context& ctx,
                                                                   const std::shared_ptr<StmtCore>& stmt,
                                                                   std::span<const Value> args) {
  if (auto err = prepare(ctx, stmt)) return {nullptr, std::move(err)};
  auto r = conn->QueryPrepared(ctx, stmt->name, args);
  // Someone freed the server copy (DEALLOCATE or DISCARD in a statement of their own): make it again.
  if (r.second.sqlstate() == "26000" && !conn->Broken()) {
    // Without this, prepare would find the id and return early, and the second attempt would fail
    // like the first.
    prepared.erase(stmt->id);
    if (auto err = prepare(ctx, stmt)) return {nullptr, std::move(err)};
    r = conn->QueryPrepared(ctx, stmt->name, args);
  }
  return r;
}

Error PooledConn::prepare(const Context& ctx, const std::shared_ptr<StmtCore>& stmt) {
  if (prepared.contains(stmt->id)) return {};
  // Walks the whole map on each new prepare, so copies of dropped or closed statements last only
  // until then.
  for (auto it = prepared.begin(); it != prepared.end();) {
    auto live = it->second.lock();
    if (live && !live->closed) {
      ++it;
      continue;
    }
    Error err = conn->Deallocate(ctx, StmtCore::name_for(it->first));
    // A refusal by the server is tolerated, as when the copy is already gone; other errors stop
    // here with the entry kept.
    if (err && err.code() != errc::server) return err;
    it = prepared.erase(it);
  }
  if (auto err = conn->Prepare(ctx, stmt->name, stmt->query)) return err;
  prepared.emplace(stmt->id, stmt);
  return {};
}

Pool::Pool(std::shared_ptr<driver::Driver> driver, std::string dsn)
    : driver_(std::move(driver)), dsn_(std::move(dsn)) {}

Pool::~Pool() { close(); }

std::pair<std::unique_ptr<PooledConn>, Error> Pool::acquire(const Context& ctx, bool fresh) {
  if (auto err = ctx.err()) return {nullptr, std::move(err)};
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return {nullptr, Error(errc::closed, "sql: database is closed")};
    // A fresh request takes an idle connection only to make room: with a limit of 5, 5 open and 1
    // idle, it closes that one, open_ drops to 4 and the next turn connects.
    if (!idle_.empty() && (!fresh || (max_open_ > 0 && open_ >= max_open_))) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (!fresh && c->conn->Alive()) return {std::move(c), Error()};
      // Closed by the server while idle, or in the way of a fresh one: close it and look again.
      c.reset();
      lock.lock();
      --open_;
      changed_.notify_all();
      continue;
    }
    if (max_open_ <= 0 || open_ < max_open_) break;
    int slice = ctx.wait_slice_ms();
    if (slice < 0) {
      // A negative slice sets no time limit; otherwise the wait ends after the slice so that ctx
      // is checked again.
      changed_.wait(lock);
    } else {
      changed_.wait_for(lock, std::chrono::milliseconds(slice));
    }
    if (auto err = ctx.err()) return {nullptr, std::move(err)};
  }
  // Takes the slot before unlocking, so that others see it used during the connect; a failure
  // gives it back.
  ++open_;
  lock.unlock();

  auto [conn, err] = driver_->Connect(ctx, dsn_);
  if (err) {
    lock.lock();
    --open_;
    changed_.notify_all();
    return {nullptr, std::move(err)};
  }
  auto c = std::make_unique<PooledConn>();
  c->conn = std::move(conn);
  return {std::move(c), Error()};
}

void Pool::release(std::unique_ptr<PooledConn> c) {
  if (!c) return;
  std::unique_ptr<PooledConn> drop;  // closed after the lock is let go
  std::lock_guard lock(mu_);
  // A connection still inside a transaction is not kept, because the next user would inherit it.
  if (!closed_ && !c->conn->Broken() && !c->conn->InTransaction() && static_cast<int>(idle_.size()) < max_idle_) {
    idle_.push_back(std::move(c));
  } else {
    drop = std::move(c);
    --open_;
  }
  changed_.notify_all();
}

void Pool::set_max_open(int n) {
  std::lock_guard lock(mu_);
  // Zero means no limit here, while zero for max_idle_ keeps no idle connections.
  max_open_ = n < 0 ? 0 : n;
  changed_.notify_all();
}

void Pool::set_max_idle(int n) {
  // Declared before the lock, so the connections are closed after it is let go; the oldest idle
  // ones go first.
  std::vector<std::unique_ptr<PooledConn>> drop;
  std::lock_guard lock(mu_);
  max_idle_ = n < 0 ? 0 : n;
  while (static_cast<int>(idle_.size()) > max_idle_) {
    drop.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --open_;
  }
  changed_.notify_all();
}

DBStats Pool::stats() const {
  std::lock_guard lock(mu_);
  int idle = static_cast<int>(idle_.size());
  return {open_, open_ - idle, idle};
}

void Pool::close() {
  std::vector<std::unique_ptr<PooledConn>> drop;
  std::lock_guard lock(mu_);
  closed_ = true;
  // Connections in use stay counted until release drops them. A second call finds nothing left to
  // close.
  open_ -= static_cast<int>(idle_.size());
  drop.swap(idle_);
  changed_.notify_all();
}

TxCore::TxCore(std::shared_ptr<Pool> pool_, Context ctx_, std::unique_ptr<PooledConn> conn_)
    : pool(std::move(pool_)), ctx(std::move(ctx_)), conn(std::move(conn_)) {}

Error TxCore::ended() { return {errc::closed, "sql: the transaction has ended"}; }

}  // namespace sql::detail
