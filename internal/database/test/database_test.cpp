/*
 * Runs the user queries against a PostgreSQL database. Before each test the fixture applies the
 * users schema and binds a Queries to db; the tests then insert through Queries and check the
 * outcome with direct SQL, so the check does not rest on the code under test. Both executors are
 * covered, the handle and a transaction.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "internal/database/db.h"
#include "tests/pg/fixture.h"

namespace {

using namespace std::chrono_literals;

class PostgresQueries : public pgtest::Fixture {
 protected:
  void SetUp() override {
    pgtest::Fixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the lines below would run on a failed setup.
    if (HasFatalFailure()) return;
    std::ifstream in(QUORPY_SCHEMA_DIR "/001_users.sql");
    std::stringstream statements;
    statements << in.rdbuf();
    ASSERT_FALSE(statements.str().empty());
    exec(*db, statements.str());
    queries = database::New(*db);
  }

  std::int64_t users_with(sql::Executor& on, const std::string& email) {
    // No count is negative, so -1 cannot match an expected value if the query stores nothing.
    std::int64_t n = -1;
    sql::Error err = on.QueryRowContext(bg, "SELECT count(*) FROM users WHERE email = $1", {email}).Scan(&n);
    EXPECT_FALSE(err) << err.message();
    return n;
  }

  std::unique_ptr<database::Queries> queries;
};

TEST_F(PostgresQueries, CreateUserReturnsTheStoredRow) {
  // The minute of slack on either side allows the server's clock to differ from this process's.
  auto before = std::chrono::system_clock::now() - 1min;
  auto [user, err] = queries->CreateUser(bg, "ada@example.com");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(user.Email, "ada@example.com");
  EXPECT_EQ(user.ID.size(), 36u) << user.ID;
  EXPECT_EQ(user.ID[8], '-');
  // Both columns come from now(), which PostgreSQL holds fixed within a transaction, so they match
  // exactly.
  EXPECT_EQ(user.CreatedAt, user.UpdatedAt);
  EXPECT_GT(user.CreatedAt, before);
  EXPECT_LT(user.CreatedAt, std::chrono::system_clock::now() + 1min);

  std::string id;
  sql::Time created;
  ASSERT_FALSE(db->QueryRowContext(bg, "SELECT id, created_at FROM users WHERE email = $1", {"ada@example.com"})
                   .Scan(&id, &created));
  EXPECT_EQ(id, user.ID);
  EXPECT_EQ(created, user.CreatedAt);

  auto [other, other_err] = queries->CreateUser(bg, "grace@example.com");
  ASSERT_FALSE(other_err);
  EXPECT_NE(other.ID, user.ID);
}

TEST_F(PostgresQueries, CreateUserTwiceWithOneEmailFails) {
  ASSERT_FALSE(queries->CreateUser(bg, "dup@example.com").second);
  auto [user, err] = queries->CreateUser(bg, "dup@example.com");
  EXPECT_EQ(err.code(), sql::errc::server);
  // 23505 is PostgreSQL's unique_violation.
  EXPECT_EQ(err.sqlstate(), "23505");
  EXPECT_NE(err.message().find("SQLSTATE 23505"), std::string::npos) << err.message();
  EXPECT_EQ(users_with(*db, "dup@example.com"), 1);
}

TEST_F(PostgresQueries, WithTxRunsInTheTransaction) {
  {
    auto [tx, err] = db->BeginTx(bg);
    ASSERT_FALSE(err) << err.message();
    database::Queries inTx = queries->WithTx(*tx);
    ASSERT_FALSE(inTx.CreateUser(bg, "rolled@example.com").second);
    // The uncommitted row shows through tx but not through db, which proves the insert ran inside
    // the transaction.
    EXPECT_EQ(users_with(*tx, "rolled@example.com"), 1);
    EXPECT_EQ(users_with(*db, "rolled@example.com"), 0);
    ASSERT_FALSE(tx->Rollback());
  }
  EXPECT_EQ(users_with(*db, "rolled@example.com"), 0);

  auto [tx, err] = db->BeginTx(bg);
  ASSERT_FALSE(err);
  database::Queries inTx = queries->WithTx(*tx);
  ASSERT_FALSE(inTx.CreateUser(bg, "kept1@example.com").second);
  ASSERT_FALSE(inTx.CreateUser(bg, "kept2@example.com").second);
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(users_with(*db, "kept1@example.com"), 1);
  EXPECT_EQ(users_with(*db, "kept2@example.com"), 1);
}

TEST_F(PostgresQueries, CreateUserHonoursItsContext) {
  auto [ctx, cancel] = sql::WithCancel(bg);
  // Cancelled before the call, so the insert must leave no row.
  cancel();
  auto [user, err] = queries->CreateUser(ctx, "late@example.com");
  EXPECT_EQ(err.message(), "context canceled");
  EXPECT_EQ(users_with(*db, "late@example.com"), 0);
}

}  // namespace
