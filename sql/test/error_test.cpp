#include "sql/error.h"

#include <gtest/gtest.h>

#include <system_error>

namespace {

TEST(Error, CodesOfTheSqlCategory) {
  const sql::Error ok;
  EXPECT_FALSE(ok);
  EXPECT_FALSE(ok.code());
  EXPECT_TRUE(ok.message().empty());

  const struct {
    sql::Error err;
    sql::errc code;
    const char* message;
  } rows[] = {
      {sql::Error::Canceled(), sql::errc::canceled, "context canceled"},
      {sql::Error::DeadlineExceeded(), sql::errc::deadline_exceeded, "context deadline exceeded"},
      {sql::Error::NoRows(), sql::errc::no_rows, "sql: no rows in result set"},
      // The message is the one given (libpq's text, say), not the category's.
      {sql::Error(sql::errc::server, "ERROR: relation \"x\" does not exist", "42P01"), sql::errc::server,
       "ERROR: relation \"x\" does not exist"},
  };
  for (const auto& row : rows) {
    EXPECT_TRUE(row.err) << row.message;
    EXPECT_EQ(row.err.code(), row.code) << row.message;
    EXPECT_EQ(row.err.code().category(), sql::error_category());
    EXPECT_STREQ(row.err.code().category().name(), "sql");
    EXPECT_EQ(row.err.message(), row.message);
  }
  EXPECT_EQ(rows[3].err.sqlstate(), "42P01");
  EXPECT_NE(rows[0].err.code(), rows[1].err.code());
  // Codes of other categories with the same value are different codes.
  EXPECT_NE(rows[0].err.code(), std::error_code(static_cast<int>(sql::errc::canceled), std::generic_category()));
  EXPECT_EQ(sql::make_error_code(sql::errc::deadline_exceeded).message(), "context deadline exceeded");
}

}  // namespace
