/*
 * Binds Queries to an executor by reference, without running any SQL.
 */
#include "internal/database/db.h"

namespace database {

std::unique_ptr<Queries> New(DBTX& db) { return std::unique_ptr<Queries>(new Queries(db)); }

Queries Queries::WithTx(sql::Tx& tx) const { return Queries(tx); }

}  // namespace database
