#pragma once
// A GoogleTest fixture for tests against the throwaway PostgreSQL server that start.sh runs: each
// test gets a schema of its own, dropped at the end, and a handle whose sessions use it. Suites
// using it must be named Postgres..., which is how CMake gives them the server (fixture.cmake).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "sql/sql.h"

namespace pgtest {

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("QUORPY_PG_DIR");
    ASSERT_TRUE(dir && *dir) << "QUORPY_PG_DIR is not set: run these tests through ctest, whose fixture starts "
                                "the server with tests/pg/start.sh (or run start.sh DIR and set QUORPY_PG_DIR=DIR)";
    base_dsn = read(dir, "dsn");
    tcp_dsn = read(dir, "tcp_dsn");
    port = read(dir, "port");
    ASSERT_FALSE(base_dsn.empty() || tcp_dsn.empty() || port.empty())
        << "no server described in " << dir << ": did tests/pg/start.sh fail?";

    static int counter = 0;
    schema = "test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    admin = sql::Open("postgres", base_dsn).first;
    auto [res, err] = admin->ExecContext(bg, "CREATE SCHEMA " + schema);
    ASSERT_FALSE(err) << err.message();
    dsn = with_options("");
    db = sql::Open("postgres", dsn).first;
  }

  void TearDown() override {
    db.reset();
    if (admin) admin->ExecContext(bg, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  }

  // The test's connection string with more server options ("-c name=value ...").
  std::string with_options(const std::string& options) const {
    return base_dsn + " options='-c search_path=" + schema + (options.empty() ? "" : " " + options) + "'";
  }

  // Runs statements that must succeed.
  void exec(sql::DB& on, const std::string& statements) {
    auto [res, err] = on.ExecContext(bg, statements);
    ASSERT_FALSE(err) << statements << ": " << err.message();
  }

  sql::Context bg = sql::Context::Background();
  std::string base_dsn, tcp_dsn, port, schema, dsn;
  std::shared_ptr<sql::DB> admin;  // outside the test's handle, for looking at and acting on its sessions
  std::shared_ptr<sql::DB> db;

 private:
  static std::string read(const char* dir, const char* name) {
    std::ifstream in(std::string(dir) + "/" + name);
    std::string line;
    std::getline(in, line);
    return line;
  }
};

}  // namespace pgtest
