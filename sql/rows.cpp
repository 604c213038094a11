/*
 * Walks a result set row by row and converts the text of its cells into the caller's typed
 * variables. Next moves to a row, scan then checks the number of destinations and passes each cell
 * through store, which deals with NULL and picks the parse overload for the destination's type.
 * Row builds on this to read a single row and close the set.
 */
#include <charconv>

#include "sql/sql.h"
#include "sql/time_text.h"

namespace sql {

namespace {

// Reads the text form of a value into out; returns false when it does not fit.
bool parse(std::string_view s, std::string& out) {
  out.assign(s);
  return true;
}

template <std::integral I>
bool parse(std::string_view s, I& out) {
  // Parses into a local, so out keeps its value on failure.
  I v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used and be in range: "12x" fails for any integer type, and "40000"
  // fails for int16_t.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

bool parse(std::string_view s, bool& out) {
  // PostgreSQL sends booleans as "t" and "f"; the other spellings let text and integer columns be
  // read as bool too.
  if (s == "t" || s == "true" || s == "1") {
    out = true;
  } else if (s == "f" || s == "false" || s == "0") {
    out = false;
  } else {
    return false;
  }
  return true;
}

bool parse(std::string_view s, double& out) {
  double v = 0;
  // from_chars also reads "NaN" and "Infinity", but reports 1e400 as out of range.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

bool parse(std::string_view s, Time& out) {
  auto t = parse_timestamp(s);
  if (t) out = *t;
  return t.has_value();
}

template <class T>
constexpr const char* type_name() {
  if constexpr (std::is_same_v<T, std::string>) return "std::string";
  if constexpr (std::is_same_v<T, std::int64_t>) return "int64_t";
  if constexpr (std::is_same_v<T, std::int32_t>) return "int32_t";
  if constexpr (std::is_same_v<T, std::int16_t>) return "int16_t";
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, double>) return "double";
  if constexpr (std::is_same_v<T, Time>) return "sql::Time";
}

// Gives the type inside a std::optional and void for other types, which is how store tells them
// apart.
template <class T>
struct optional_of {
  using type = void;
};
template <class T>
struct optional_of<std::optional<T>> {
  using type = T;
};

// Stores cell into *dest; returns why it could not.
template <class T>
std::string store(std::optional<std::string_view> cell, T* dest) {
  using Inner = typename optional_of<T>::type;
  if constexpr (std::is_void_v<Inner>) {
    if (!cell) return std::string("NULL into ") + type_name<T>() + " (use std::optional)";
    if (!parse(*cell, *dest)) return std::string("the value is not a valid ") + type_name<T>();
  } else {
    // NULL empties the optional and counts as success.
    if (!cell) {
      dest->reset();
      return {};
    }
    // A failed parse leaves the caller's optional as it was.
    Inner v{};
    if (!parse(*cell, v)) return std::string("the value is not a valid ") + type_name<Inner>();
    *dest = std::move(v);
  }
  return {};
}

}  // namespace

// ---- Rows ----

Rows::Rows(std::unique_ptr<driver::Results> results) : results_(std::move(results)) {}
// A moved-from Rows holds no results, so Next on it returns false.
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  if (!results_) return false;
  // From -1, a set of 2 rows gives rows 0 and 1; the third call reaches 2, closes the set and
  // returns false.
  if (++row_ < results_->RowCount()) return true;
  Close();
  return false;
}

Error Rows::Close() {
  results_.reset();
  // Back before the first row, and scan refuses to run until Next succeeds.
  row_ = -1;
  return {};
}

std::vector<std::string> Rows::Columns() const {
  std::vector<std::string> names;
  if (!results_) return names;
  for (int i = 0; i < results_->Columns(); ++i) names.emplace_back(results_->ColumnName(i));
  return names;
}

Error Rows::scan(std::span<const ScanDest> dest) const {
  if (!results_ || row_ < 0) return {errc::closed, "sql: Scan needs a current row (call Next first)"};
  int columns = results_->Columns();
  if (dest.size() != static_cast<std::size_t>(columns)) {
    return {errc::scan, "sql: Scan got " + std::to_string(dest.size()) + " destinations for " +
                            std::to_string(columns) + " columns"};
  }
  // Stops at the first column that fails; destinations before it have already been written.
  for (int i = 0; i < columns; ++i) {
    auto cell = results_->Cell(row_, i);
    std::string why = std::visit([&](auto* d) { return store(cell, d); }, dest[static_cast<std::size_t>(i)]);
    if (!why.empty()) {
      return {errc::scan, "sql: cannot scan column " + std::to_string(i) + " (\"" +
                              std::string(results_->ColumnName(i)) + "\"): " + why};
    }
  }
  return {};
}

// ---- Row ----

Error Row::scan(std::span<const ScanDest> dest) {
  // An error held from earlier wins over reading, and is returned again on each call.
  if (err_) return err_;
  // Only the first row is read and further ones are dropped. As the set is closed afterwards, a
  // second call reports no rows.
  if (!rows_.Next()) return Error::NoRows();
  Error err = rows_.Scan(dest);
  rows_.Close();
  return err;
}

}  // namespace sql
