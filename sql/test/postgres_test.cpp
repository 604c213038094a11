// The handle against a real PostgreSQL server (tests/pg/start.sh).

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "sql/sql.h"
#include "tests/pg/fixture.h"
#include "tests/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PostgresSql : public pgtest::Fixture {
 protected:
  std::int64_t backend_pid(sql::Executor& on) {
    std::int64_t pid = 0;
    sql::Error err = on.QueryRowContext(bg, "SELECT pg_backend_pid()").Scan(&pid);
    EXPECT_FALSE(err) << err.message();
    return pid;
  }

  // Waits until the server lists no session matching the condition (an SQL boolean over
  // pg_stat_activity, given $1).
  bool wait_until_none(const std::string& condition, const sql::Value& arg) {
    return tests::wait_until([&] {
      std::int64_t n = -1;
      sql::Error err =
          admin->QueryRowContext(bg, "SELECT count(*) FROM pg_stat_activity WHERE " + condition, {arg}).Scan(&n);
      if (err) ADD_FAILURE() << err.message();
      return n == 0;
    });
  }
};

TEST_F(PostgresSql, ExecReportsRowsAffectedAndRunsScripts) {
  exec(*db,
       "CREATE TABLE items (id bigint PRIMARY KEY, name text NOT NULL, price double precision);"
       "INSERT INTO items VALUES (1, 'one', 1.5)");
  for (std::int64_t id : {2, 3, 4}) {
    auto [res, err] =
        db->ExecContext(bg, "INSERT INTO items VALUES ($1, $2, $3)", {id, "n" + std::to_string(id), nullptr});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.RowsAffected(), 1);
  }
  auto [upd, err] = db->ExecContext(bg, "UPDATE items SET price = $1 WHERE id > $2", {2.25, 2});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(upd.RowsAffected(), 2);
  EXPECT_EQ(db->ExecContext(bg, "CREATE INDEX ON items (name)").first.RowsAffected(), 0);

  auto [bad, bad_err] = db->ExecContext(bg, "INSERT INTO items VALUES ($1, $2)", {1, "again"});
  EXPECT_EQ(bad_err.code(), sql::errc::server);
  EXPECT_EQ(bad_err.sqlstate(), "23505");
  EXPECT_NE(bad_err.message().find("(SQLSTATE 23505)"), std::string::npos) << bad_err.message();
}

TEST_F(PostgresSql, ArgumentsAreBoundNeverSpliced) {
  exec(*db, "CREATE TABLE notes (body text)");
  const std::string hostile = "x'); DROP TABLE notes; --";
  ASSERT_FALSE(db->ExecContext(bg, "INSERT INTO notes VALUES ($1)", {hostile}).second);
  std::string body;
  ASSERT_FALSE(db->QueryRowContext(bg, "SELECT body FROM notes").Scan(&body));
  EXPECT_EQ(body, hostile);
  // A $1 inside a literal stays text.
  ASSERT_FALSE(db->QueryRowContext(bg, "SELECT '$1' || $1", {"!"}).Scan(&body));
  EXPECT_EQ(body, "$1!");

  auto [res, err] = db->ExecContext(bg, "INSERT INTO notes VALUES ($1)", {std::string("a\0b", 3)});
  EXPECT_EQ(err.code(), sql::errc::argument);
  EXPECT_EQ(db->ExecContext(bg, "INSERT INTO notes VALUES ($1)", {"a", "b"}).second.sqlstate(), "08P01");
}

TEST_F(PostgresSql, ValuesRoundTripInEveryType) {
  const sql::Time when = sql::Time(std::chrono::microseconds(1'709'214'310'123'456));  // 2024-02-29 13:45:10.123456
  std::string s;
  std::int64_t i64 = 0;
  std::int32_t i32 = 0;
  bool b = false;
  double d = 0;
  sql::Time t;
  std::optional<std::string> null_text = "set";
  std::optional<std::int64_t> opt_i64;
  ASSERT_FALSE(
      db->QueryRowContext(
            bg, "SELECT $1::text, $2::bigint, $3::int, $4::bool, $5::float8, $6::timestamptz, $7::text, $8::bigint",
            {"héllo", INT64_MIN, -7, true, 0.1, when, std::optional<std::string>(), std::optional<int>(9)})
          .Scan(&s, &i64, &i32, &b, &d, &t, &null_text, &opt_i64));
  EXPECT_EQ(s, "héllo");
  EXPECT_EQ(i64, INT64_MIN);
  EXPECT_EQ(i32, -7);
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 0.1);
  EXPECT_EQ(t, when);
  EXPECT_EQ(null_text, std::nullopt);
  EXPECT_EQ(opt_i64, 9);

  double nan = 0, inf = 0;
  ASSERT_FALSE(db->QueryRowContext(bg, "SELECT $1::float8, $2::float8", {NAN, -INFINITY}).Scan(&nan, &inf));
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_EQ(inf, -INFINITY);
}

TEST_F(PostgresSql, RowsScanWithNullsAndNameTheirColumns) {
  auto [rows, err] = db->QueryContext(bg,
                                      "SELECT n, CASE WHEN n % 2 = 0 THEN 'even' END AS label, n > 1 AS big, "
                                      "timestamptz '2024-01-01 00:00:00+00' + n * interval '1 hour' AS at "
                                      "FROM generate_series(1, $1::int) AS n ORDER BY n",
                                      {3});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(rows.Columns(), (std::vector<std::string>{"n", "label", "big", "at"}));
  std::vector<std::string> seen;
  while (rows.Next()) {
    std::int32_t n = 0;
    std::optional<std::string> label;
    std::optional<bool> big;
    sql::Time at;
    ASSERT_FALSE(rows.Scan(&n, &label, &big, &at));
    EXPECT_EQ(at, sql::Time(std::chrono::sys_days(std::chrono::year{2024} / 1 / 1)) + std::chrono::hours(n));
    seen.push_back(std::to_string(n) + ":" + label.value_or("null") + ":" + (*big ? "big" : "small"));
  }
  EXPECT_FALSE(rows.Err());
  EXPECT_EQ(seen, (std::vector<std::string>{"1:null:small", "2:even:big", "3:null:big"}));
  EXPECT_FALSE(rows.Next());
}

TEST_F(PostgresSql, ScanRefusesWhatDoesNotFit) {
  auto [rows, err] = db->QueryContext(bg, "SELECT NULL::text AS a, 3000000000::bigint AS b, 'abc' AS c");
  ASSERT_FALSE(err);
  std::string s;
  EXPECT_EQ(rows.Scan(&s, &s, &s).code(), sql::errc::closed);  // before Next
  ASSERT_TRUE(rows.Next());
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  struct Case {
    sql::Error err;
    const char* want;
  } cases[] = {
      {rows.Scan(&s, &i64), "sql: Scan got 2 destinations for 3 columns"},
      {rows.Scan(&s, &i64, &s), "sql: cannot scan column 0 (\"a\"): NULL into std::string (use std::optional)"},
      {rows.Scan(std::span<const sql::ScanDest>(std::vector<sql::ScanDest>{&i64, &i32, &s})), "column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.code(), sql::errc::scan);
    EXPECT_NE(c.err.message().find(c.want), std::string::npos) << c.err.message();
  }
  std::optional<std::string> a;
  EXPECT_NE(rows.Scan(&a, &i32, &s).message().find("column 1 (\"b\"): the value is not a valid int32_t"),
            std::string::npos);
  EXPECT_NE(rows.Scan(&a, &i64, &i64).message().find("column 2 (\"c\")"), std::string::npos);
  EXPECT_FALSE(rows.Scan(&a, &i64, &s));
  EXPECT_EQ(i64, 3000000000);
}

TEST_F(PostgresSql, QueryRowReportsOnlyOnScan) {
  exec(*db, "CREATE TABLE kv (k text PRIMARY KEY, v bigint); INSERT INTO kv VALUES ('a', 1), ('b', 2)");
  std::int64_t v = 0;
  EXPECT_FALSE(db->QueryRowContext(bg, "SELECT v FROM kv WHERE k = $1", {"b"}).Scan(&v));
  EXPECT_EQ(v, 2);
  EXPECT_FALSE(db->QueryRowContext(bg, "SELECT v FROM kv ORDER BY k").Scan(&v));  // the first of several
  EXPECT_EQ(v, 1);

  auto none = db->QueryRowContext(bg, "SELECT v FROM kv WHERE k = $1", {"zzz"});
  EXPECT_FALSE(none.Err());
  sql::Error err = none.Scan(&v);
  EXPECT_EQ(err.code(), sql::errc::no_rows);
  EXPECT_EQ(err.message(), "sql: no rows in result set");

  auto bad = db->QueryRowContext(bg, "SELECT v FROM missing_table");
  EXPECT_EQ(bad.Err().sqlstate(), "42P01");
  EXPECT_EQ(bad.Scan(&v).sqlstate(), "42P01");
}

TEST_F(PostgresSql, IdleConnectionsAreReused) {
  std::int64_t first = backend_pid(*db);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(backend_pid(*db), first);
  auto stats = db->Stats();
  EXPECT_EQ(stats.OpenConnections, 1);
  EXPECT_EQ(stats.Idle, 1);

  db->SetMaxIdleConns(0);
  EXPECT_EQ(db->Stats().OpenConnections, 0);
  EXPECT_NE(backend_pid(*db), first);
  EXPECT_EQ(db->Stats().OpenConnections, 0);
}

TEST_F(PostgresSql, PreparedStatementsRunManyTimesOnAnyConnection) {
  exec(*db, "CREATE TABLE seen (n bigint, at_pid int DEFAULT pg_backend_pid())");
  auto [insert, err] = db->PrepareContext(bg, "INSERT INTO seen (n) VALUES ($1)");
  ASSERT_FALSE(err) << err.message();
  for (std::int64_t n = 1; n <= 5; ++n) {
    auto [res, e] = insert->ExecContext(bg, {n});
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(res.RowsAffected(), 1);
  }

  // Several connections at once: each prepares the statement the first time it runs it.
  db->SetMaxIdleConns(4);
  std::vector<std::thread> threads;
  threads.reserve(4);
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t, &insert = insert] {
      for (std::int64_t n = 0; n < 10; ++n) {
        if (insert->ExecContext(bg, {100 * (t + 1) + n}).second) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);

  auto [count, count_err] = db->PrepareContext(bg, "SELECT count(*), count(DISTINCT at_pid) FROM seen WHERE n >= $1");
  ASSERT_FALSE(count_err);
  std::int64_t rows = 0, pids = 0;
  ASSERT_FALSE(count->QueryRowContext(bg, {1}).Scan(&rows, &pids));
  EXPECT_EQ(rows, 45);
  ASSERT_FALSE(count->QueryRowContext(bg, {100}).Scan(&rows, &pids));
  EXPECT_EQ(rows, 40);

  // The server copy freed behind the statement's back is made again.
  db->SetMaxOpenConns(1);
  exec(*db, "DEALLOCATE ALL");
  ASSERT_FALSE(count->QueryRowContext(bg, {1}).Scan(&rows, &pids));
  EXPECT_EQ(rows, 45);

  count->Close();
  EXPECT_EQ(count->QueryContext(bg, {1}).second.code(), sql::errc::closed);
  auto [bad, bad_err] = db->PrepareContext(bg, "SELEKT 1");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad_err.sqlstate(), "42601");
}

TEST_F(PostgresSql, ClosedStatementsAreFreedOnTheServer) {
  db->SetMaxOpenConns(1);
  for (int i = 0; i < 5; ++i) {
    auto [stmt, err] = db->PrepareContext(bg, "SELECT " + std::to_string(i));
    ASSERT_FALSE(err);
  }  // each one closed as its last reference goes
  auto [last, err] = db->PrepareContext(bg, "SELECT 5");
  ASSERT_FALSE(err);
  std::int64_t n = 0;
  ASSERT_FALSE(db->QueryRowContext(bg, "SELECT count(*) FROM pg_prepared_statements").Scan(&n));
  EXPECT_EQ(n, 1);
}

TEST_F(PostgresSql, TransactionsCommitOrLeaveNothing) {
  exec(*db, "CREATE TABLE t (n int)");
  auto count = [&] {
    std::int64_t n = -1;
    EXPECT_FALSE(db->QueryRowContext(bg, "SELECT count(*) FROM t").Scan(&n));
    return n;
  };

  auto [rolled, err] = db->BeginTx(bg);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(rolled->ExecContext(bg, "INSERT INTO t VALUES ($1)", {1}).second);
  std::int64_t inside = 0;
  ASSERT_FALSE(rolled->QueryRowContext(bg, "SELECT count(*) FROM t").Scan(&inside));
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(count(), 0);  // not visible outside yet
  EXPECT_FALSE(rolled->Rollback());
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(rolled->Commit().message(), "sql: the transaction has ended");
  EXPECT_EQ(rolled->ExecContext(bg, "SELECT 1").second.code(), sql::errc::closed);

  auto [kept, kerr] = db->BeginTx(bg);
  ASSERT_FALSE(kerr);
  auto [stmt, serr] = kept->PrepareContext(bg, "INSERT INTO t VALUES ($1)");
  ASSERT_FALSE(serr) << serr.message();
  for (int n : {1, 2, 3}) ASSERT_FALSE(stmt->ExecContext(bg, {n}).second);
  auto [rows, qerr] = kept->QueryContext(bg, "SELECT n FROM t ORDER BY n");
  ASSERT_FALSE(qerr);
  EXPECT_FALSE(kept->Commit());
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(stmt->ExecContext(bg, {4}).second.message(), "sql: the transaction has ended");

  // A failed statement dooms the transaction: Commit says so.
  auto [doomed, derr] = db->BeginTx(bg);
  ASSERT_FALSE(derr);
  ASSERT_FALSE(doomed->ExecContext(bg, "INSERT INTO t VALUES (9)").second);
  EXPECT_EQ(doomed->ExecContext(bg, "INSERT INTO t VALUES ('x')").second.sqlstate(), "22P02");
  sql::Error cerr = doomed->Commit();
  EXPECT_EQ(cerr.code(), sql::errc::server);
  EXPECT_EQ(count(), 3);

  // One dropped unfinished is rolled back.
  {
    auto [abandoned, aerr] = db->BeginTx(bg);
    ASSERT_FALSE(aerr);
    ASSERT_FALSE(abandoned->ExecContext(bg, "INSERT INTO t VALUES (10)").second);
  }
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(db->Stats().InUse, 0);
}

TEST_F(PostgresSql, DeadlineStopsTheStatementOnTheServer) {
  std::int64_t pid = backend_pid(*db);
  auto [ctx, cancel] = sql::WithTimeout(bg, 300ms);
  auto start = Clock::now();
  auto [rows, err] = db->QueryContext(ctx, "SELECT pg_sleep(10)");
  auto took = Clock::now() - start;
  cancel();
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_EQ(err.code(), sql::errc::deadline_exceeded);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s) << "not ended by the deadline";  // the statement itself takes 10 s
  // The sleep is cancelled rather than left to run, and the pool carries on.
  EXPECT_TRUE(wait_until_none("pid = $1 AND state = 'active'", pid));
  std::int64_t one = 0;
  ASSERT_FALSE(db->QueryRowContext(bg, "SELECT 1").Scan(&one));
  EXPECT_EQ(one, 1);
  EXPECT_EQ(db->Stats().OpenConnections, 1);
}

TEST_F(PostgresSql, CancelStopsTheStatement) {
  auto [tx, err] = db->BeginTx(bg);
  ASSERT_FALSE(err);
  auto [ctx, cancel] = sql::WithCancel(bg);
  const std::string statement = "SELECT pg_sleep(10) AS cancelled_by_test";
  // Cancelled once the server runs the statement.
  std::thread canceller([this, cancel = cancel, &statement] {
    tests::wait_until([&] {
      std::int64_t n = 0;
      sql::Error failed =
          admin
              ->QueryRowContext(bg, "SELECT count(*) FROM pg_stat_activity WHERE query = $1 AND state = 'active'",
                                {statement})
              .Scan(&n);
      return failed || n > 0;
    });
    cancel();
  });
  auto start = Clock::now();
  auto [res, qerr] = tx->ExecContext(ctx, statement);
  canceller.join();
  EXPECT_EQ(qerr.message(), "context canceled");
  EXPECT_LT(Clock::now() - start, 5s) << "not ended by the cancel";  // the statement itself takes 10 s
  // The transaction's connection went with it.
  EXPECT_EQ(tx->Commit().message(), "sql: the transaction has ended");
  EXPECT_TRUE(wait_until_none("query = $1", statement));
}

TEST_F(PostgresSql, SurvivesTheServerEndingAPooledConnection) {
  std::int64_t pid = backend_pid(*db);
  ASSERT_EQ(db->Stats().Idle, 1);
  bool ended = false;
  ASSERT_FALSE(admin->QueryRowContext(bg, "SELECT pg_terminate_backend($1)", {pid}).Scan(&ended));
  ASSERT_TRUE(ended);
  ASSERT_TRUE(wait_until_none("pid = $1", pid));

  std::int64_t next = backend_pid(*db);
  EXPECT_NE(next, 0);
  EXPECT_NE(next, pid);
  EXPECT_EQ(db->Stats().OpenConnections, 1);
}

TEST_F(PostgresSql, ConnectionEndedMidStatementFailsThatStatementOnly) {
  const std::string sleeper = "SELECT pg_sleep(5) AS terminated_by_test";
  sql::Error err;
  auto start = Clock::now();
  std::thread running([&] { err = db->ExecContext(bg, sleeper).second; });
  bool ended = false;
  for (auto until = Clock::now() + 3s; !ended && Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    admin
        ->QueryRowContext(bg,
                          "SELECT coalesce(bool_or(pg_terminate_backend(pid)), false) FROM pg_stat_activity "
                          "WHERE query = $1 AND state = 'active'",
                          {sleeper})
        .Scan(&ended);
  }
  running.join();
  ASSERT_TRUE(ended);
  EXPECT_LT(Clock::now() - start, 5s) << "the statement ran to its end";
  EXPECT_EQ(err.code(), sql::errc::connection);
  EXPECT_EQ(err.sqlstate(), "57P01") << err.message();
  EXPECT_EQ(db->Stats().OpenConnections, 0);
  EXPECT_NE(backend_pid(*db), 0);
}

TEST_F(PostgresSql, ManyThreadsShareOneHandle) {
  db->SetMaxOpenConns(6);  // fewer connections than threads, so some wait their turn
  auto [stmt, err] = db->PrepareContext(bg, "SELECT $1::bigint * 2, $2::text || '!'");
  ASSERT_FALSE(err);
  constexpr int threads = 16, rounds = 40;
  std::atomic<int> wrong{0};
  std::vector<std::string> errors(threads);
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t, &stmt = stmt] {
      for (int r = 0; r < rounds; ++r) {
        std::int64_t n = t * 1000 + r, doubled = 0;
        std::string text;
        sql::Error e =
            (r % 2 ? stmt->QueryRowContext(bg, {n, "t" + std::to_string(n)})
                   : db->QueryRowContext(bg, "SELECT $1::bigint * 2, $2::text || '!'", {n, "t" + std::to_string(n)}))
                .Scan(&doubled, &text);
        if (e) errors[t] = e.message();
        if (e || doubled != 2 * n || text != "t" + std::to_string(n) + "!") ++wrong;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(wrong, 0);
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_LE(db->Stats().OpenConnections, 6);
}

TEST_F(PostgresSql, SessionsAreSetToUtcAndIsoDates) {
  auto other = sql::Open("postgres", with_options("-c TimeZone=Asia/Kolkata -c DateStyle=German")).first;
  std::string zone, style;
  sql::Time t;
  ASSERT_FALSE(other
                   ->QueryRowContext(bg,
                                     "SELECT current_setting('TimeZone'), current_setting('DateStyle'), "
                                     "timestamptz '2024-02-29 19:15:10+05:30'")
                   .Scan(&zone, &style, &t));
  EXPECT_EQ(zone, "UTC");
  EXPECT_EQ(style.substr(0, 3), "ISO");
  EXPECT_EQ(t, sql::Time(std::chrono::sys_days(std::chrono::year{2024} / 2 / 29)) + 13h + 45min + 10s);
}

TEST_F(PostgresSql, WrongPasswordFailsWithoutShowingIt) {
  auto bad = sql::Open("postgres", "host=127.0.0.1 port=" + port + " user=postgres password=secret-xyz").first;
  auto [res, err] = bad->ExecContext(bg, "SELECT 1");
  EXPECT_EQ(err.code(), sql::errc::connection);
  EXPECT_NE(err.message().find("password authentication failed"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("secret-xyz"), std::string::npos) << err.message();

  auto good = sql::Open("postgres", tcp_dsn).first;  // the right password over TCP
  EXPECT_NE(backend_pid(*good), 0);
}

}  // namespace
