/*
 * Inserts a user in one statement and reads the stored row back through RETURNING.
 */
#include "internal/database/db.h"

namespace database {

namespace {

constexpr std::string_view createUser = R"(
INSERT INTO users (id, created_at, updated_at, email)
VALUES (gen_random_uuid(), now(), now(), $1)
RETURNING id, created_at, updated_at, email
)";

}  // namespace

std::pair<User, sql::Error> Queries::CreateUser(const sql::Context& ctx, std::string_view email) const {
  User u;
  // Scan fills its targets by position, so they follow the RETURNING order.
  sql::Error err = db.QueryRowContext(ctx, createUser, {email}).Scan(&u.ID, &u.CreatedAt, &u.UpdatedAt, &u.Email);
  return {std::move(u), std::move(err)};
}

}  // namespace database
