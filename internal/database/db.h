#pragma once
// The service's query handle over the database: Queries runs the service's statements on a DBTX,
// which is the database handle itself or a transaction on it.

#include <memory>

#include "internal/database/models.h"
#include "sql/sql.h"

namespace database {

// What runs the statements: sql::DB and sql::Tx both are one. Its four operations, in order, are
// ExecContext, PrepareContext, QueryContext and QueryRowContext (see sql::Executor).
using DBTX = sql::Executor;

class Queries {
 public:
  // Runs the statements on tx instead; the result refers to tx and must not outlive it.
  Queries WithTx(sql::Tx& tx) const;

  // Inserts a user with a new id and the current time, and returns the row as stored.
  std::pair<User, sql::Error> CreateUser(const sql::Context& ctx, std::string_view email) const;

 private:
  friend std::unique_ptr<Queries> New(DBTX& db);
  explicit Queries(DBTX& db_) : db(db_) {}

  // Referred to, not owned: nothing closes it through Queries.
  DBTX& db;
};

// A new Queries whose db is db; it validates nothing and does nothing else. The caller owns the
// result, which refers to db without owning it: db must outlive it (the service keeps both until
// the process ends).
std::unique_ptr<Queries> New(DBTX& db);

}  // namespace database
