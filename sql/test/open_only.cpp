// Calls nothing of the library but sql::Open, so the PostgreSQL driver is in this program only if
// the build keeps its self-registration.

#include <cstdio>

#include "sql/sql.h"

int main() {
  auto [db, err] = sql::Open("postgres", "");
  if (!db) {
    std::fprintf(stderr, "sql::Open(\"postgres\") failed: %s\n", err.c_str());
    return 1;
  }
  auto [none, unknown] = sql::Open("foo", "");
  if (none || !unknown) {
    std::fprintf(stderr, "sql::Open(\"foo\") did not fail\n");
    return 1;
  }
  return 0;
}
