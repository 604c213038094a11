#include "internal/database/db.h"

namespace database {

Queries* New(DBTX& db) { return new Queries(db); }

Queries Queries::WithTx(sql::Tx& tx) const { return Queries(tx); }

}  // namespace database
