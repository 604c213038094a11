#pragma once
// An argument value for a statement parameter ($1, $2, ...): NULL, a boolean, a 64-bit integer, a
// double, a text or a point in time. Values convert implicitly from the matching C++ types, so
// arguments read as a braced list: db.ExecContext(ctx, "... $1, $2", {email, 42}).

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace sql {

// Points in time as read from and sent to the database (the server keeps microseconds).
using Time = std::chrono::system_clock::time_point;

namespace detail {
template <class I>
concept Int64Compatible =
    std::integral<I> && !std::same_as<I, bool> && (std::is_signed_v<I> || sizeof(I) < sizeof(std::int64_t));
}  // namespace detail

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Time>;

  Value() noexcept : v_(nullptr) {}
  Value(std::nullptr_t) noexcept : v_(nullptr) {}
  Value(std::nullopt_t) noexcept : v_(nullptr) {}
  Value(bool b) noexcept : v_(b) {}
  // Signed integers, and unsigned ones narrower than 64 bits (so every value fits an int64).
  template <detail::Int64Compatible I>
  Value(I i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  template <std::floating_point F>
  Value(F f) noexcept : v_(static_cast<double>(f)) {}
  // NULL for a null pointer.
  Value(const char* s) : Value() {
    if (s != nullptr) v_ = std::string(s);
  }
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  template <class Duration>
  Value(std::chrono::time_point<std::chrono::system_clock, Duration> t)
      : v_(std::chrono::time_point_cast<Time::duration>(t)) {}
  // NULL when empty.
  template <class T>
  Value(const std::optional<T>& o) : Value() {
    if (o) *this = Value(*o);
  }

  bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(v_); }
  const Storage& get() const noexcept { return v_; }

 private:
  Storage v_;
};

}  // namespace sql
