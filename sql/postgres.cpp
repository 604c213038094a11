// The PostgreSQL driver, registered as "postgres", over libpq's asynchronous calls.

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <tuple>

#include "base/number.h"
#include "sql/driver.h"
#include "sql/time_text.h"

// Referred to by the link options of quorpy_sql, so that every program linking the library keeps
// this translation unit and with it the registration below.
extern "C" {
extern int quorpy_sql_postgres_driver;
int quorpy_sql_postgres_driver = 1;
}

namespace sql {

namespace {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

constexpr std::size_t max_parameters = 65535;

// libpq's messages end in a newline and continue on tab-indented lines; make them one line.
std::string one_line(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

class PgResults final : public driver::Results {
 public:
  explicit PgResults(PgResult r) : r_(std::move(r)) {}
  int Columns() const override { return PQnfields(r_.get()); }
  std::string_view ColumnName(int column) const override { return PQfname(r_.get(), column); }
  std::int64_t RowCount() const override { return PQntuples(r_.get()); }
  std::optional<std::string_view> Cell(std::int64_t row, int column) const override {
    int r = static_cast<int>(row);
    if (PQgetisnull(r_.get(), r, column)) return std::nullopt;
    return std::string_view(PQgetvalue(r_.get(), r, column),
                            static_cast<std::size_t>(PQgetlength(r_.get(), r, column)));
  }
  std::int64_t RowsAffected() const override {
    std::string_view n = PQcmdTuples(r_.get());
    std::int64_t v = 0;
    std::from_chars(n.data(), n.data() + n.size(), v);
    return v;
  }

 private:
  PgResult r_;
};

// Argument values in text form, as libpq takes them: one pointer per parameter, null for NULL.
class Params {
 public:
  Error bind(std::span<const Value> args) {
    if (args.size() > max_parameters) {
      return {errc::argument, "sql: " + std::to_string(args.size()) + " arguments is more than PostgreSQL takes"};
    }
    values_.assign(args.size(), nullptr);
    std::vector<std::size_t> formatted;  // the arguments whose text is in buf_, in order
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto& v = args[i].get();
      if (const auto* s = std::get_if<std::string>(&v)) {
        if (holds_nul(*s)) {
          return {errc::argument,
                  "sql: argument $" + std::to_string(i + 1) + " holds a NUL byte, which PostgreSQL text cannot hold"};
        }
        values_[i] = s->c_str();
      } else if (const auto* b = std::get_if<bool>(&v)) {
        values_[i] = *b ? "true" : "false";
      } else if (!args[i].is_null()) {
        formatted.push_back(i);
        format(v);
        buf_.push_back('\0');
      }
    }
    // buf_ is complete, so pointers into it stay valid.
    const char* p = buf_.data();
    for (std::size_t i : formatted) {
      values_[i] = p;
      p += std::strlen(p) + 1;
    }
    return {};
  }
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }

 private:
  void format(const Value::Storage& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      base::append_number(buf_, *i);
    } else if (const auto* d = std::get_if<double>(&v)) {
      if (std::isnan(*d)) {
        buf_ += "NaN";
      } else if (std::isinf(*d)) {
        buf_ += *d > 0 ? "Infinity" : "-Infinity";
      } else {
        char num[32];
        buf_.append(num, std::to_chars(num, num + sizeof num, *d).ptr);
      }
    } else if (const auto* t = std::get_if<Time>(&v)) {
      append_timestamp(buf_, *t);
    }
  }

  std::vector<const char*> values_;
  std::string buf_;
};

// A connection driven through libpq's asynchronous calls, waiting on the socket itself, because
// libpq's blocking calls cannot be stopped at a deadline: every connect and every statement here
// ends when its context is done, and a statement still running then is cancelled on the server.
class PgConn final : public driver::Conn {
 public:
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override { PQfinish(c_); }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  PGconn* raw() const { return c_; }

  // Waits until the socket is ready for events, or ctx is done.
  Error wait(const Context& ctx, short events, short* revents = nullptr) {
    for (;;) {
      if (auto err = ctx.err()) return err;
      int fd = PQsocket(c_);
      if (fd < 0) return {errc::connection, "postgres: connection is closed"};
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, ctx.wait_slice_ms());
      if (n > 0) {
        if (revents) *revents = p.revents;
        return {};
      }
      if (n < 0 && errno != EINTR) return {errc::connection, std::string("postgres: poll: ") + std::strerror(errno)};
    }
  }

  // Puts the fresh connection in the state the rest of this driver expects. Values travel in
  // PostgreSQL's text form, and the session is set to UTC and ISO dates so that timestamps read
  // back in one known shape.
  Error setup(const Context& ctx) {
    if (PQsetnonblocking(c_, 1) != 0) return conn_error();
    // Notices go nowhere (libpq would print them on standard error), but a FATAL one announces that
    // the server is closing the session.
    PQsetNoticeReceiver(c_, &PgConn::on_notice, this);
    std::string set;
    if (!status_is("TimeZone", {"UTC", "Etc/UTC"})) set += "SET TimeZone TO 'UTC';";
    if (!status_is("DateStyle", {"ISO, MDY", "ISO, DMY", "ISO, YMD", "ISO"})) set += "SET DateStyle TO 'ISO';";
    if (!status_is("client_encoding", {"UTF8"})) set += "SET client_encoding TO 'UTF8';";
    if (set.empty()) return {};
    return Exec(ctx, set).second;
  }

  std::pair<std::unique_ptr<driver::Results>, Error> Query(const Context& ctx, std::string_view query,
                                                           std::span<const Value> args) override {
    Params p;
    if (auto err = p.bind(args)) return {nullptr, std::move(err)};
    std::string text;
    if (auto err = statement_text(query, text)) return {nullptr, std::move(err)};
    return results(execute(
        ctx, [&] { return PQsendQueryParams(c_, text.c_str(), p.count(), nullptr, p.values(), nullptr, nullptr, 0); }));
  }

  std::pair<std::int64_t, Error> Exec(const Context& ctx, std::string_view query) override {
    std::string text;
    if (auto err = statement_text(query, text)) return {0, std::move(err)};
    auto [r, err] = execute(ctx, [&] { return PQsendQuery(c_, text.c_str()); });
    if (err) return {0, std::move(err)};
    return {PgResults(std::move(r)).RowsAffected(), Error()};
  }

  Error Prepare(const Context& ctx, const std::string& name, std::string_view query) override {
    std::string text;
    if (auto err = statement_text(query, text)) return err;
    return execute(ctx, [&] { return PQsendPrepare(c_, name.c_str(), text.c_str(), 0, nullptr); }).second;
  }

  std::pair<std::unique_ptr<driver::Results>, Error> QueryPrepared(const Context& ctx, const std::string& name,
                                                                   std::span<const Value> args) override {
    Params p;
    if (auto err = p.bind(args)) return {nullptr, std::move(err)};
    return results(execute(
        ctx, [&] { return PQsendQueryPrepared(c_, name.c_str(), p.count(), p.values(), nullptr, nullptr, 0); }));
  }

  Error Deallocate(const Context& ctx, const std::string& name) override {
    // The name is one of ours, a plain identifier.
    return Exec(ctx, "DEALLOCATE " + name).second;
  }

  Error Begin(const Context& ctx) override { return Exec(ctx, "BEGIN").second; }

  Error Commit(const Context& ctx) override {
    auto [r, err] = execute(ctx, [&] { return PQsendQuery(c_, "COMMIT"); });
    if (err) return err;
    // The server answers COMMIT in a failed transaction by rolling back, without an error.
    if (std::string_view(PQcmdStatus(r.get())) == "ROLLBACK") {
      return {errc::server, "sql: the transaction was rolled back because a statement in it failed"};
    }
    return {};
  }

  Error Rollback(const Context& ctx) override { return Exec(ctx, "ROLLBACK").second; }

  bool Alive() override {
    // An idle session has nothing to say. Input now is a notification, a parameter change, or the
    // server ending the session (a FATAL notice, then end of file).
    for (int round = 0; round < 4; ++round) {
      if (Broken() || fatal_) return false;
      pollfd p{PQsocket(c_), POLLIN, 0};
      int n = ::poll(&p, 1, 0);
      if (n == 0) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || !PQconsumeInput(c_)) return false;
      while (PGnotify* note = PQnotifies(c_)) PQfreemem(note);
    }
    return false;
  }

  bool Broken() const override { return broken_ || PQstatus(c_) != CONNECTION_OK; }
  bool InTransaction() const override { return PQtransactionStatus(c_) != PQTRANS_IDLE; }

 private:
  static void on_notice(void* self, const PGresult* r) {
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
      static_cast<PgConn*>(self)->fatal_ = true;
    }
  }

  bool status_is(const char* parameter, std::initializer_list<std::string_view> accepted) const {
    const char* v = PQparameterStatus(c_, parameter);
    if (!v) return false;
    for (auto a : accepted) {
      if (a == v) return true;
    }
    return false;
  }

  static Error statement_text(std::string_view query, std::string& text) {
    if (holds_nul(query)) return {errc::argument, "sql: the statement text holds a NUL byte"};
    text.assign(query);
    return {};
  }

  Error conn_error() {
    broken_ = true;
    return {errc::connection, one_line(PQerrorMessage(c_))};
  }

  // Sends with send, then waits for and reads every result of the command.
  template <class Send>
  std::pair<PgResult, Error> execute(const Context& ctx, Send send) {
    if (Broken() || fatal_) {
      broken_ = true;
      return {nullptr, Error(errc::bad_connection, "postgres: connection is closed")};
    }
    if (auto err = ctx.err()) return {nullptr, std::move(err)};
    if (!send()) {
      bool lost = PQstatus(c_) != CONNECTION_OK;
      Error err = conn_error();
      // Nothing went out: the next connection may well succeed.
      if (lost) return {nullptr, Error(errc::bad_connection, err.message())};
      return {nullptr, std::move(err)};
    }
    if (auto err = flush(ctx)) return {nullptr, std::move(err)};
    return collect(ctx);
  }

  std::pair<std::unique_ptr<driver::Results>, Error> results(std::pair<PgResult, Error> r) {
    if (r.second) return {nullptr, std::move(r.second)};
    return {std::make_unique<PgResults>(std::move(r.first)), Error()};
  }

  Error flush(const Context& ctx) {
    for (;;) {
      int r = PQflush(c_);
      if (r == 0) return {};
      if (r < 0) return conn_error();
      short revents = 0;
      if (auto err = wait(ctx, POLLIN | POLLOUT, &revents)) {
        abandon();
        return err;
      }
      if ((revents & (POLLIN | POLLERR | POLLHUP)) && !PQconsumeInput(c_)) return conn_error();
    }
  }

  // Reads results until the command is over. Returns the last one, or the first error.
  std::pair<PgResult, Error> collect(const Context& ctx) {
    PgResult last;
    Error first_error;
    for (;;) {
      while (PQisBusy(c_)) {
        if (auto err = wait(ctx, POLLIN)) {
          abandon();
          return {nullptr, std::move(err)};
        }
        // On failure the connection is gone, and PQgetResult reports it without waiting.
        if (!PQconsumeInput(c_)) break;
      }
      PgResult r(PQgetResult(c_));
      if (!r) break;
      switch (PQresultStatus(r.get())) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY: last = std::move(r); break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH: broken_ = true; return {nullptr, Error(errc::unsupported, "sql: COPY is not supported")};
        default:
          if (!first_error) first_error = result_error(r.get());
          break;
      }
    }
    if (PQstatus(c_) != CONNECTION_OK) broken_ = true;
    // An error that came with the end of the session (FATAL) is about the connection.
    if (first_error && broken_) first_error = Error(errc::connection, first_error.message(), first_error.sqlstate());
    if (first_error) return {nullptr, std::move(first_error)};
    if (!last) return {nullptr, conn_error()};
    return {std::move(last), Error()};
  }

  static Error result_error(const PGresult* r) {
    const char* sqlstate = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    if (!sqlstate || !primary) return {errc::connection, one_line(PQresultErrorMessage(r))};
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
    std::string message = severity ? std::string(severity) + ": " : std::string();
    message += primary;
    message += " (SQLSTATE ";
    message += sqlstate;
    message += ')';
    return {errc::server, std::move(message), sqlstate};
  }

  // Gives up on the command in flight: asks the server to cancel it and marks the connection
  // broken, so that it is closed rather than reused. The cancel request needs a connection of its
  // own, which libpq makes blocking, so it is sent from a thread of its own.
  void abandon() {
    broken_ = true;
    PGcancel* cancel = PQgetCancel(c_);
    if (!cancel) return;
    try {
      std::thread([cancel] {
        char buf[256];
        PQcancel(cancel, buf, sizeof buf);
        PQfreeCancel(cancel);
      }).detach();
    } catch (const std::system_error&) {
      PQfreeCancel(cancel);
    }
  }

  PGconn* const c_;
  bool broken_ = false;
  bool fatal_ = false;
};

class PgDriver final : public driver::Driver {
 public:
  std::pair<std::unique_ptr<driver::Conn>, Error> Connect(const Context& ctx, const std::string& dsn) override {
    if (auto err = ctx.err()) return {nullptr, std::move(err)};
    // Read the string first: libpq's complaints about a malformed one quote pieces of it, and a
    // piece may be the password.
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(dsn.c_str(), &parse_error);
    if (!options) {
      if (parse_error) PQfreemem(parse_error);
      return {nullptr, Error(errc::connection, "postgres: malformed connection string")};
    }
    std::string password;
    int timeout_seconds = 0;
    for (const PQconninfoOption* o = options; o->keyword; ++o) {
      if (!o->val) continue;
      if (std::strcmp(o->keyword, "password") == 0) password = o->val;
      if (std::strcmp(o->keyword, "connect_timeout") == 0) timeout_seconds = std::atoi(o->val);
    }
    PQconninfoFree(options);

    // connect_timeout bounds the whole connect, at least 2 seconds as libpq has it.
    Context connect_ctx = ctx;
    CancelFunc release = [] {};
    if (timeout_seconds > 0) {
      std::tie(connect_ctx, release) = WithTimeout(ctx, std::chrono::seconds(std::max(timeout_seconds, 2)));
    }
    auto [conn, err] = connect(connect_ctx, dsn);
    release();
    if (err && !ctx.err() && err.code() == errc::deadline_exceeded) {
      err = Error(errc::connection, "postgres: connect_timeout expired while connecting");
    }
    if (err) return {nullptr, scrub(std::move(err), password)};
    return {std::move(conn), Error()};
  }

 private:
  static std::pair<std::unique_ptr<PgConn>, Error> connect(const Context& ctx, const std::string& dsn) {
    PGconn* raw = PQconnectStart(dsn.c_str());
    if (!raw) return {nullptr, Error(errc::connection, "postgres: out of memory")};
    auto conn = std::make_unique<PgConn>(raw);
    if (PQstatus(raw) == CONNECTION_BAD) return {nullptr, failed(raw)};
    // As libpq asks: wait until the socket is writable, then poll, and wait for what it says.
    for (auto state = PGRES_POLLING_WRITING; state != PGRES_POLLING_OK; state = PQconnectPoll(raw)) {
      if (state == PGRES_POLLING_FAILED) return {nullptr, failed(raw)};
      if (auto err = conn->wait(ctx, state == PGRES_POLLING_READING ? POLLIN : POLLOUT))
        return {nullptr, std::move(err)};
    }
    if (auto err = conn->setup(ctx)) return {nullptr, std::move(err)};
    return {std::move(conn), Error()};
  }

  static Error failed(PGconn* raw) { return {errc::connection, one_line(PQerrorMessage(raw))}; }

  // libpq does not put passwords in its messages; make sure of it.
  static Error scrub(Error err, const std::string& password) {
    if (password.empty() || err.message().find(password) == std::string::npos) return err;
    std::string m = err.message();
    for (auto at = m.find(password); at != std::string::npos; at = m.find(password, at + 3))
      m.replace(at, password.size(), "***");
    return {err.code(), std::move(m), err.sqlstate()};
  }
};

[[maybe_unused]] const bool registered = [] {
  driver::Register("postgres", std::make_shared<PgDriver>());
  return true;
}();

}  // namespace

}  // namespace sql
