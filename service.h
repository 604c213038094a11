#pragma once
// The parts of the service that its tests reach: the shared state record with its handlers, the
// route table and the masking of banned words. All of it is defined in main.cpp, beside the
// process entry.

// The service names its records and helpers in lower camel case, their fields and the handlers in
// upper camel case, unlike the libraries.
// NOLINTBEGIN(readability-identifier-naming)

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "internal/database/db.h"
#include "router/router.h"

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

// Registers the five routes of the service on `mux`, in order, bound to `srv`: "/app/",
// "GET /admin/metrics", "POST /admin/reset", "POST /api/validate_quorp", "GET /api/healthz".
// Returns the handler of "/app/", to which `mux` refers: the caller keeps it, and `srv`, as long as
// `mux` serves.
[[nodiscard]] std::unique_ptr<http::Handler> registerRoutes(router::Mux& mux, server& srv);

// The longest quorp text accepted, in bytes of decoded UTF-8.
inline constexpr std::size_t maxQuorpBytes = 140;

// Splits `text` at every space byte, replaces each piece that is a banned word in any letter case
// (the "k" may also be the Kelvin sign) by "****", and joins the pieces again with single spaces,
// into `out`, which needs room for text.size() bytes (masking never lengthens a text). Returns the
// cleaned text, a view into `out`.
std::string_view maskBannedWords(std::string_view text, std::span<char> out);

// NOLINTEND(readability-identifier-naming)
