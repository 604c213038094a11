// Quorpy's HTTP service: the static site under /app/ with its visit count, the admin page, the
// quorp validation API and the health check, on port 8080. The whole service is this file: the
// process entry, the shared `server` record, the route table, the handlers and the JSON records of
// the validation route. Its unit tests and the fuzz targets that run its routes compile the file
// into themselves with QUORPY_NO_ENTRY defined, which leaves the entry out.

// The service names its records and helpers in lower camel case, their fields and the handlers in
// upper camel case, unlike the libraries.
// NOLINTBEGIN(readability-identifier-naming)

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>

#include "accesslog/access_log.h"
#include "base/ascii.h"
#include "base/byte_scan.h"
#include "base/host_port.h"
#include "base/io_error.h"
#include "base/pool.h"
#include "fileserver/file_server.h"
#include "fileserver/open_file_cache.h"
#include "fileserver/readiness.h"
#include "http/answers.h"
#include "http/handler.h"
#include "http/server.h"
#include "internal/database/db.h"
#include "json/field_reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "metrics/observed.h"
#include "metrics/page.h"
#include "notify/notify.h"
#include "router/router.h"
#include "sql/sql.h"

#ifdef QUORPY_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif
using http::Request;
using http::ResponseWriter;

// ---- the shared state record ----

// The one shared state record: built once at start, shared by every request task, kept until exit.
struct server {
  std::atomic<std::int32_t> fileServerHits{0};  // the visits to /app/; only touched atomically
  std::unique_ptr<database::Queries> database;  // set before serving starts; never used by a route

  // A handler that counts each request and serves the working directory below `prefix`; it refers
  // to this record, which must outlive it.
  std::unique_ptr<http::Handler> HandleFiles(std::string prefix);
  http::Task<void> HandleMetrics(http::ResponseWriter& w, http::Request& r);
  http::Task<void> HandleReset(http::ResponseWriter& w, http::Request& r);
  http::Task<void> HandleQuorpValidation(http::ResponseWriter& w, http::Request& r);
  http::Task<void> HandleHealthChecks(http::ResponseWriter& w, http::Request& r);
};

namespace {

// ---- JSON records of the validation route ----

// The longest quorp text accepted, in bytes of decoded UTF-8.
constexpr std::size_t maxQuorpBytes = 140;

struct quorpRequest {
  std::string_view Body;
  static constexpr std::tuple fields{json::field<quorpRequest>{"body", &quorpRequest::Body}};
};

struct quorpResponse {
  std::string_view CleanedBody;
  static constexpr std::tuple fields{json::field<quorpResponse>{"cleaned_body", &quorpResponse::CleanedBody}};
};

struct validationError {
  std::string_view Err;
  static constexpr std::tuple fields{json::field<validationError>{"error", &validationError::Err}};
};

// The key that the request body is read under: the one of quorpRequest's one field.
constexpr std::string_view requestKey = std::get<0>(quorpRequest::fields).key;

const validationError errUndecodable{"Unable to deserialize JSON"};
const validationError errTooLong{"Quorp is too long"};

// The longest JSON answer with its newline: a text of the longest accepted length in which every
// byte is written as a six-byte escape, under the longest key.
constexpr std::size_t maxJsonAnswer = 6 * maxQuorpBytes + sizeof "{\"cleaned_body\":\"\"}\n" - 1;

constexpr std::string_view bannedWords[] = {"kerfuffle", "sharbert", "fornax"};

// The longest accepted text fits the answer's room in validationScratch, newline included.
constexpr char longestText[maxQuorpBytes] = {};
static_assert(json::max_record_size(quorpResponse{std::string_view(longestText, maxQuorpBytes)}) + 1 == maxJsonAnswer);

// Lower-cases word by simple case mapping, as far as it matters for comparing with the banned
// words: those are lower-case ASCII, and the only code points besides A-Z whose simple lower-case
// mapping is ASCII are U+212A KELVIN SIGN (k) and U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE (i).
// Any other non-ASCII character lower-cases to non-ASCII and so can never match. Returns false when
// the word cannot match any banned word.
bool lowerForMatch(std::string_view word, char (&out)[16], std::size_t& len) {
  len = 0;
  for (std::size_t i = 0; i < word.size();) {
    unsigned char c = static_cast<unsigned char>(word[i]);
    char lowered;
    if (c < 0x80) {
      lowered = base::ascii::lower(static_cast<char>(c));
      i += 1;
    } else if (word.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      lowered = 'k';
      i += 3;
    } else if (word.substr(i, 2) == "\xC4\xB0") {  // U+0130
      lowered = 'i';
      i += 2;
    } else {
      return false;
    }
    if (len == sizeof out) return false;
    out[len++] = lowered;
  }
  return true;
}

// The byte lengths a piece can have and still match: a banned word's own length, longer by two
// bytes for each "k" written as the Kelvin sign and by one for each "i" written as U+0130.
constexpr std::size_t shortestBanned = [] {
  std::size_t n = SIZE_MAX;
  for (std::string_view b : bannedWords) n = std::min(n, b.size());
  return n;
}();
constexpr std::size_t longestBanned = [] {
  std::size_t n = 0;
  for (std::string_view b : bannedWords) {
    n = std::max(n, b.size() + 2 * static_cast<std::size_t>(std::count(b.begin(), b.end(), 'k')) +
                        static_cast<std::size_t>(std::count(b.begin(), b.end(), 'i')));
  }
  return n;
}();

// The comparison below reads a word as two overlapping groups of eight bytes or of four, and folds
// case by setting bit 5 of every byte, which turns an upper-case letter into its lower case and
// leaves a lower-case one as it is; so every banned word must be made of lower-case letters alone,
// and every spelling that can match must be from 4 to 16 bytes long.
static_assert(std::all_of(std::begin(bannedWords), std::end(bannedWords), [](std::string_view b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}));
static_assert(shortestBanned >= 4 && longestBanned <= 16);

template <typename Word>
Word loadWord(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether the n bytes at p, 4 to 16 of them, are `banned` (of length n) with each letter in either
// case. A byte from 0x80 up never matches, since bit 5 leaves it at 0x80 or above.
template <typename Word>
bool foldedEqual(const char* p, std::string_view banned) {
  constexpr Word fold = static_cast<Word>(0x2020202020202020u);
  const std::size_t n = banned.size();
  return ((loadWord<Word>(p) | fold) == loadWord<Word>(banned.data())) &&
         ((loadWord<Word>(p + n - sizeof(Word)) | fold) == loadWord<Word>(banned.data() + n - sizeof(Word)));
}

// Whether any of the n bytes at p, 4 to 16 of them, is from 0x80 up.
bool hasNonAscii(const char* p, std::size_t n) {
  if (n >= 8) return ((loadWord<std::uint64_t>(p) | loadWord<std::uint64_t>(p + n - 8)) & 0x8080808080808080u) != 0;
  return ((loadWord<std::uint32_t>(p) | loadWord<std::uint32_t>(p + n - 4)) & 0x80808080u) != 0;
}

bool isBanned(std::string_view word) {
  if (word.size() < shortestBanned || word.size() > longestBanned) return false;
  // All-ASCII spellings first, compared with each banned word of the same length.
  for (std::string_view banned : bannedWords) {
    if (banned.size() != word.size()) continue;
    if (banned.size() >= 8 ? foldedEqual<std::uint64_t>(word.data(), banned)
                           : foldedEqual<std::uint32_t>(word.data(), banned))
      return true;
  }
  // A spelling with other characters matches only through the few that lower-case to ASCII.
  if (!hasNonAscii(word.data(), word.size())) return false;
  char lowered[16];
  std::size_t len = 0;
  if (!lowerForMatch(word, lowered, len)) return false;
  std::string_view l(lowered, len);
  for (std::string_view banned : bannedWords) {
    if (l == banned) return true;
  }
  return false;
}

// What one validation needs: the reader, which keeps a bit per nesting level, the room for the
// text, a read buffer and the answer's text. Leased from a per-thread free list; the lease goes
// with the validation into a coroutine frame only when a read or the write has to wait.
struct validationScratch {
  validationScratch() = default;
  validationScratch(const validationScratch&) = delete;  // the reader refers to kept
  validationScratch& operator=(const validationScratch&) = delete;

  // Room for an accepted text: a longer one is rejected by its length alone.
  char kept[maxQuorpBytes];
  json::FieldReader reader{requestKey, kept};
  char buf[4096];
  // The JSON answer and its newline: every answer of the route fits the room; a record with
  // longer texts than those would be written to spill instead.
  char answer[maxJsonAnswer];
  std::string spill;
};
using validationLease = base::Lease<validationScratch>;

// What the answer's write came to: a failure other than the client going away is answered 500,
// with the error's text, which the task owns.
http::Task<void> answerWriteFailure(ResponseWriter& w, std::string message) {
  co_await http::error_answer(w, message, 500);
}
http::Task<void> afterJsonWrite(ResponseWriter& w, http::error_code ec) {
  if (ec && ec != std::errc::broken_pipe && ec != std::errc::connection_reset && ec != base::io_error::eof)
    return answerWriteFailure(w, ec.message());
  return http::Task<void>::ready();
}
// The frame holds the lease, and with it the text, until the write is done.
http::Task<void> awaitJsonWrite(ResponseWriter& w, validationLease /*holding the text*/,
                                http::Task<http::IoResult> writing) {
  auto [n, ec] = co_await writing;
  (void)n;
  co_await afterJsonWrite(w, ec);
}

// Writes response as compact JSON and a newline into the scratch's room, with a single body write.
// The caller has added Content-Type and written the status. A plain call: the scratch, which
// holds the text, goes into a frame only when the write has to wait.
template <typename Record>
http::Task<void> writeJsonResponse(ResponseWriter& w, validationLease scratch, const Record& response) {
  char* begin = scratch->answer;
  if (const std::size_t most = json::max_record_size(response) + 1; most > sizeof scratch->answer) {
    scratch->spill.resize(most);
    begin = scratch->spill.data();
  }
  char* end = json::write_record(begin, response);
  *end++ = '\n';
  http::Task<http::IoResult> writing = w.write(std::string_view(begin, static_cast<std::size_t>(end - begin)));
  if (!writing.is_ready()) return awaitJsonWrite(w, std::move(scratch), std::move(writing));
  return afterJsonWrite(w, writing.result().ec);
}

}  // namespace

// Splits `text` at every space byte, replaces each piece that is a banned word in any letter case
// (the "k" may also be the Kelvin sign) by "****", and joins the pieces again with single spaces,
// into `out`, which needs room for text.size() bytes (masking never lengthens a text). Returns the
// cleaned text, a view into `out`.
std::string_view maskBannedWords(std::string_view text, std::span<char> out) {
  // Unchanged stretches of the text are copied whole; only a masked piece breaks one.
  char* dst = out.data();
  const char* const base = text.data();
  const std::size_t size = text.size();
  const char* run = base;  // start of the bytes not yet copied
  auto copyRun = [&](const char* to) {
    const auto n = static_cast<std::size_t>(to - run);
    if (n > 0) std::memcpy(dst, run, n);
    dst += n;
  };
  const auto* const ubase = reinterpret_cast<const unsigned char*>(base);
  const auto* const uend = ubase + size;
  const auto* word = ubase;  // start of the current piece
  for (const auto* p = ubase;;) {
    p = base::bytes::skip(p, uend, [](std::uint64_t x) { return base::bytes::equal(x, ' '); });
    while (p != uend && *p != ' ') ++p;
    if (isBanned(std::string_view(base + (word - ubase), static_cast<std::size_t>(p - word)))) {
      copyRun(base + (word - ubase));
      std::memcpy(dst, "****", 4);
      dst += 4;
      run = base + (p - ubase);
    }
    if (p == uend) break;
    word = ++p;
  }
  copyRun(base + size);
  return {out.data(), static_cast<std::size_t>(dst - out.data())};
}

namespace {

// How the file server checks files it keeps open against their paths: FILE_CHANGES, set at start
// before the routes are built and only read afterwards.
fileserver::ChangeCheck fileChangeCheck = fileserver::ChangeCheck::notify;

// Counts every request and hands it to the file server.
class countingHandler final : public http::Handler {
 public:
  countingHandler(server& s, std::string prefix)
      : s_(s), files_(".", true, fileChangeCheck), fileServer_(std::move(prefix), files_) {}

  // A plain call: the file server's task is handed back as it is.
  http::Task<void> serve(ResponseWriter& w, Request& r) override {
    s_.fileServerHits.fetch_add(1, std::memory_order_seq_cst);
    return fileServer_.serve(w, r);
  }

 private:
  server& s_;
  fileserver::FileServer files_;
  fileserver::StripPrefix fileServer_;
};

// The write's task as a task of no result: ready at once when the write ended at once.
http::Task<void> awaitIgnoringResult(http::Task<http::IoResult> t) { co_await t; }
http::Task<void> ignoreResult(http::Task<http::IoResult> t) {
  if (t.is_ready()) return http::Task<void>::ready();
  return awaitIgnoringResult(std::move(t));
}

constexpr char metricsTemplate[] =
    "\n\t<html>\n\t  <body>\n\t\t  <h1>Welcome, Quorpy Admin</h1>\n\t\t\t<p>Quorpy has been visited %d "
    "times!</p>\n\t\t</body>\n\t</html>\n\t";
static_assert(sizeof metricsTemplate - 1 == 118);

}  // namespace

// ---- the handlers ----

std::unique_ptr<http::Handler> server::HandleFiles(std::string prefix) {
  return std::make_unique<countingHandler>(*this, std::move(prefix));
}

http::Task<void> server::HandleMetrics(ResponseWriter& w, Request&) {
  std::int32_t hits = fileServerHits.load(std::memory_order_seq_cst);
  w.header().add("Content-Type", "text/html; charset=utf-8");
  w.write_header(200);
  char page[sizeof metricsTemplate + 16];
  int n = std::snprintf(page, sizeof page, metricsTemplate, static_cast<int>(hits));
  co_await w.write(std::string_view(page, static_cast<std::size_t>(n)));
}

// Plain calls, not coroutines: the body is a literal, so the write's task may be handed back as it
// is, whether it ended at once or still has to send.
http::Task<void> server::HandleReset(ResponseWriter& w, Request&) {
  fileServerHits.store(0, std::memory_order_seq_cst);
  w.header().add("Content-Type", "text/plain; charset=utf-8");
  w.write_header(200);
  return ignoreResult(w.write("OK"));
}

http::Task<void> server::HandleHealthChecks(ResponseWriter& w, Request&) {
  w.header().add("Content-Type", "text/plain; charset=utf-8");
  w.write_header(200);
  return ignoreResult(w.write("OK"));
}

namespace {

// The answer once the reader has taken in the body: 400 for a body that is no quorp, else the
// text with banned words masked.
http::Task<void> answerValidation(ResponseWriter& w, validationLease scratch) {
  json::FieldReader& reader = scratch->reader;
  bool ok = reader.finish();
  if (!ok) {
    w.write_header(400);
    return writeJsonResponse(w, std::move(scratch), errUndecodable);
  }
  if (reader.text_length() > maxQuorpBytes) {
    w.write_header(400);
    return writeJsonResponse(w, std::move(scratch), errTooLong);
  }
  quorpRequest params{reader.text()};

  char cleaned[maxQuorpBytes];  // written into the scratch's answer before the call returns
  std::string_view cleanedBody = maskBannedWords(params.Body, cleaned);

  w.write_header(200);
  return writeJsonResponse(w, std::move(scratch), quorpResponse{cleanedBody});
}

// The rest of a validation whose body read has to wait.
http::Task<void> validateWaiting(ResponseWriter& w, Request& r, validationLease scratch,
                                 http::Task<http::IoResult> reading) {
  json::FieldReader& reader = scratch->reader;
  for (;;) {
    auto [n, ec] = co_await reading;
    if (n > 0) reader.feed(std::string_view(scratch->buf, n));
    if (ec || reader.done()) break;
    reading = r.body->read(scratch->buf);
  }
  co_await answerValidation(w, std::move(scratch));
}

}  // namespace

// A plain call while the body's reads end at once, as they do when it came with the head: only a
// read or a write that has to wait takes a frame, and the scratch with it.
http::Task<void> server::HandleQuorpValidation(ResponseWriter& w, Request& r) {
  // The request body needs no closing of its own: the HTTP server drains or drops whatever this
  // handler leaves unread once the answer has been handed over.
  w.header().add("Content-Type", "application/json");

  // The reader stops at the end of the first JSON value; bytes after it are never looked at.
  validationLease scratch;
  json::FieldReader& reader = scratch->reader;
  while (!reader.done()) {
    http::Task<http::IoResult> reading = r.body->read(scratch->buf);
    if (!reading.is_ready()) return validateWaiting(w, r, std::move(scratch), std::move(reading));
    auto [n, ec] = reading.result();
    if (n > 0) reader.feed(std::string_view(scratch->buf, n));
    if (ec) break;
  }
  return answerValidation(w, std::move(scratch));
}

// ---- the route table ----

// Registers the five routes of the service on `mux`, in order, bound to `srv`: "/app/",
// "GET /admin/metrics", "POST /admin/reset", "POST /api/validate_quorp", "GET /api/healthz".
// Returns the handler of "/app/", to which `mux` refers: the caller keeps it, and `srv`, as long as
// `mux` serves.
[[nodiscard]] std::unique_ptr<http::Handler> registerRoutes(router::Mux& mux, server& srv) {
  const std::string appRoot = "/app/";
  std::unique_ptr<http::Handler> files = srv.HandleFiles(appRoot);
  mux.handle(appRoot, *files);
  mux.handle_func("GET /admin/metrics", [&srv](ResponseWriter& w, Request& r) { return srv.HandleMetrics(w, r); });
  mux.handle_func("POST /admin/reset", [&srv](ResponseWriter& w, Request& r) { return srv.HandleReset(w, r); });
  mux.handle_func("POST /api/validate_quorp",
                  [&srv](ResponseWriter& w, Request& r) { return srv.HandleQuorpValidation(w, r); });
  mux.handle_func("GET /api/healthz", [&srv](ResponseWriter& w, Request& r) { return srv.HandleHealthChecks(w, r); });
  return files;
}

// ---- what operators may turn on ----

#ifndef QUORPY_VERSION
#define QUORPY_VERSION "unknown"
#endif

// The settings beside DB_URL, each off unless its variable is set: the metrics listener and the
// access log. Read once at start; a bad value is a fatal line.
struct operatorSettings {
  std::string MetricsAddr;  // METRICS_ADDR, "host:port"; "" when off
  bool AccessLog = false;   // ACCESS_LOG=1
  // FILE_CHANGES=stat: one stat(2) per request for every file kept open, in place of change
  // notifications ("notify", the default)
  fileserver::ChangeCheck FileChanges = fileserver::ChangeCheck::notify;
  // TRUSTED_PROXIES: the peers whose X-Forwarded-For names the client in the access log
  accesslog::TrustedProxies TrustedProxies;
};

// Why value is no METRICS_ADDR, or "" when it is one: "host:port" with a port from 1 to 65535 and
// a host that is an address, a name, or empty (every interface); an IPv6 address in brackets.
std::string metricsAddrProblem(std::string_view value) {
  base::HostPort hp;
  const base::HostPortProblem problem = base::split_host_port(value, hp);
  switch (problem) {
    case base::HostPortProblem::no_port: return "no port";
    case base::HostPortProblem::port_not_number: return "the port is not a number";
    case base::HostPortProblem::port_too_large: return "the port is not from 1 to 65535";
    default: break;
  }
  if (hp.port == 0) return "the port is not from 1 to 65535";
  switch (problem) {
    case base::HostPortProblem::ipv6_needs_brackets: return "an IPv6 address needs brackets";
    case base::HostPortProblem::host_space_or_control: return "space or control character in the host";
    default: return "";
  }
}

operatorSettings readOperatorSettings() {
  operatorSettings s;
  if (const char* v = std::getenv("METRICS_ADDR"); v != nullptr && *v != '\0') {
    std::string problem = metricsAddrProblem(v);
    if (!problem.empty())
      logging::fatalf("Invalid METRICS_ADDR \"%s\": %s (want host:port, such as 127.0.0.1:9464)", v, problem.c_str());
    s.MetricsAddr = v;
  }
  if (const char* v = std::getenv("ACCESS_LOG"); v != nullptr && *v != '\0') {
    if (std::strcmp(v, "1") != 0 && std::strcmp(v, "0") != 0)
      logging::fatalf("Invalid ACCESS_LOG \"%s\": want 1 (on) or 0 (off)", v);
    s.AccessLog = v[0] == '1';
  }
  if (const char* v = std::getenv("FILE_CHANGES"); v != nullptr && *v != '\0') {
    if (std::strcmp(v, "notify") != 0 && std::strcmp(v, "stat") != 0)
      logging::fatalf("Invalid FILE_CHANGES \"%s\": want notify or stat", v);
    s.FileChanges = v[0] == 's' ? fileserver::ChangeCheck::stat : fileserver::ChangeCheck::notify;
  }
  if (const char* v = std::getenv("TRUSTED_PROXIES"); v != nullptr) {
    std::string problem;
    std::optional<accesslog::TrustedProxies> proxies = accesslog::TrustedProxies::parse(v, problem);
    if (!proxies)
      logging::fatalf(
          "Invalid TRUSTED_PROXIES \"%s\": %s (want IP addresses or networks, comma-separated, such as "
          "10.0.0.0/8,::1)",
          v, problem.c_str());
    s.TrustedProxies = std::move(*proxies);
  }
  return s;
}

// ---- descriptors ----

// Descriptors open now: the standard streams and whatever else the process was started with.
std::size_t openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 3;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // less the directory's own
}

// Beyond what the servers hold for themselves, the least room that serving needs: a connection on
// each listener, a file being sent, and the one a service manager's notification takes. Under the
// sanitizers, whose runtimes open descriptors of their own as they check (and end the process when
// they find none), more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t servingRoom = 4 + 16;
#else
constexpr std::size_t servingRoom = 4;
#endif

// Ends the start with a fatal line when the descriptor limit cannot hold what serving needs: the
// descriptors open now, `servers` (what the listeners and their event loops hold) and servingRoom.
// Otherwise gives half of what is left to the open-file caches of every thread together, the
// other half staying for connections.
void checkDescriptorLimit(std::size_t servers, unsigned threads) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return;
  const auto limit = static_cast<std::size_t>(lim.rlim_cur);
  const std::size_t needed = openDescriptors() + servers + servingRoom;
  if (limit < needed) {
    logging::fatalf(
        "Too few file descriptors: the limit (ulimit -n) is %zu, and serving on %u threads needs at least %zu", limit,
        threads, needed);
  }
  fileserver::OpenFileCache::set_descriptor_share((limit - needed) / 2);
}

// ---- the process entry ----

// Left out where the service's tests and fuzz targets compile this file in.
#ifndef QUORPY_NO_ENTRY
namespace {
// The access log when it is on; its lines go out before any of the log lines that end the process.
std::optional<accesslog::Log> accessLog;
void flushAccessLog() {
  if (accessLog) accessLog->flush();
}

// Whether the calling thread blocks SIGINT and SIGTERM, as every thread but the main flow in
// sigwait must, so that neither ever ends the process by its default action.
[[maybe_unused]] bool stopSignalsBlocked() {
  sigset_t mask;
  sigemptyset(&mask);
  return ::pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGINT) == 1 &&
         sigismember(&mask, SIGTERM) == 1;
}
}  // namespace

int main() {
  // The stop-signal subscription: SIGINT and SIGTERM are blocked first of all, before any thread of
  // the process exists (the access log's writer, the metrics listener, the serving task and its
  // workers, and any that a library makes), so every thread inherits the mask and no thread but
  // the main flow, in sigwait below, ever takes one: the signals wait as pending until it does. A
  // pending signal holds one delivery; a second one meanwhile, or during the stop, changes nothing.
  // A stop signal sent during the start, or as soon as the port answers, is a graceful stop.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // A reader of standard error that goes away must cost only the lines it misses: writes to it then
  // fail with EPIPE rather than end the process (sockets send with MSG_NOSIGNAL already).
  ::signal(SIGPIPE, SIG_IGN);

  const char* env = std::getenv("DB_URL");
  std::string dbURL = env ? env : "";
  const operatorSettings settings = readOperatorSettings();
  fileChangeCheck = settings.FileChanges;

  auto [db, err] = sql::Open("postgres", dbURL);
  if (!db) logging::fatalf("Failed to connect to database: %s", err.message().c_str());

  // Everything built here lives until the process ends; none of it is ever destroyed.
  static server srv;
  srv.database = database::New(*db);

  static router::Mux mux;
  static std::unique_ptr<http::Handler> files = registerRoutes(mux, srv);

  // With metrics or the access log on, the server reports every answer as it ends, its own
  // answers to refused requests too; with both off nobody is told, as it always was.
  static std::optional<metrics::RequestMetrics> requestMetrics;
  static std::optional<metrics::Observed> observed;
  if (!settings.MetricsAddr.empty()) requestMetrics.emplace(mux.patterns());
  if (settings.AccessLog) {
    accesslog::Log::Options logOptions;
    logOptions.proxies = settings.TrustedProxies;
    accessLog.emplace(logging::write_lines, logOptions);
  }
  http::ServerOptions serverOptions;
  if (requestMetrics || accessLog) {
    observed.emplace(requestMetrics ? &*requestMetrics : nullptr, accessLog ? &*accessLog : nullptr);
    serverOptions.observer = &*observed;
  }

  const std::string port = ":8080";
  // Out of descriptors, each serving thread gives back the files its cache keeps before the
  // connections idle longest are closed.
  serverOptions.release_descriptors = &fileserver::OpenFileCache::release_this_thread;
  const http::ServerOptions metricsOptions{.threads = 1, .free_bind = true};
  checkDescriptorLimit(
      http::Server::descriptors(serverOptions) + (requestMetrics ? http::Server::descriptors(metricsOptions) : 0),
      http::Server::threads(serverOptions));
  static http::Server httpServer(port, mux, serverOptions);

  // The metrics listener: its own server with one thread, answering GET /metrics and GET /ready
  // alone. It is bound before port 8080, so a bad address stops the start before the service
  // serves; it serves until the process ends, through the graceful stop too. It binds an address
  // that no interface holds yet as well, and answers there once the address comes up: the host
  // address that an operator gives it may come from DHCP after the service has started.
  if (requestMetrics) {
    static metrics::Page page(
        *requestMetrics,
        metrics::PageSources{QUORPY_VERSION, [] { return std::int64_t{srv.fileServerHits.load()}; }, "/app/",
                             [] { return httpServer.open_connections(); }, [] { return httpServer.accept_errors(); },
                             accessLog ? &*accessLog : nullptr});
    static router::Mux metricsMux;
    metricsMux.handle("GET /metrics", page);
    // Whether the site directory, the working directory that "/app/" serves, can be served now.
    static fileserver::Readiness readiness(".");
    metricsMux.handle("GET /ready", readiness);
    static http::Server metricsServer(settings.MetricsAddr, metricsMux, metricsOptions);
    if (http::ServerError e = metricsServer.listen()) logging::fatalf("Metrics server error: %s", e.message().c_str());
    logging::printf("Metrics server listening on %s", settings.MetricsAddr.c_str());
    std::thread([] {
      assert(stopSignalsBlocked());
      http::ServerError e = metricsServer.serve();
      if (e.code != http::errc::server_closed) logging::fatalf("Metrics server error: %s", e.message().c_str());
    }).detach();
  }

  std::thread([port] {
    assert(stopSignalsBlocked());
    logging::printf("Server started and listening on %s\n", port.c_str());
    if (!httpServer.listen()) notify::ready();  // bound: tell a service manager that waits for it
    http::ServerError serveErr = httpServer.serve();
    if (serveErr.code != http::errc::server_closed) {
      flushAccessLog();
      logging::fatalf("HTTP Server error: %s", serveErr.message().c_str());
    }
    logging::print("Stopped serving new connections");
  }).detach();

  int sig = 0;
  while (::sigwait(&stopSignals, &sig) != 0) {
  }

  auto shutdownCtx = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline holds for standard error too: a line, access lines among them, that cannot be
  // written by then (standard error is a pipe that nobody reads) is lost rather than waited for, so
  // the process still ends by the deadline, with the status that the HTTP shutdown gives.
  logging::set_deadline(shutdownCtx);
  http::ServerError shutdownErr = httpServer.shutdown(shutdownCtx);
  // Every request that ended has its access line out before the last log line.
  flushAccessLog();
  if (shutdownErr) logging::fatalf("HTTP shutdown error: %s", shutdownErr.message().c_str());
  logging::print("Graceful shutdown complete");
  // Other tasks may still run (the serving task's last line among them); end them with the process.
#ifdef QUORPY_LEAK_CHECK
  // _Exit skips LeakSanitizer's check at exit, so a build with it checks here, with everything that
  // lives until the end still reachable from the statics above; a leak ends the process with the
  // sanitizer's report and its exit status.
  __lsan_do_leak_check();
#endif
  std::_Exit(0);
}
#endif  // QUORPY_NO_ENTRY

// NOLINTEND(readability-identifier-naming)
