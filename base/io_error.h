#pragma once
// The outcomes of socket I/O and name lookup that are not errno values, as std::error_code values
// of a category of their own ("io"). Failures the system reports keep their errno, as
// std::error_code(errno, std::system_category()).

#include <string>
#include <system_error>
#include <type_traits>

namespace base {

enum class io_error {
  eof = 1,            // the peer ended the stream (a read of 0 bytes)
  would_block,        // nothing to read, or no room to send, right now
  operation_aborted,  // the operation was given up: its connection was killed
  host_not_found,     // a name lookup found no address
};

namespace detail {

class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "io"; }
  std::string message(int ev) const override {
    switch (static_cast<io_error>(ev)) {
      case io_error::eof: return "end of file";
      case io_error::would_block: return "operation would block";
      case io_error::operation_aborted: return "operation aborted";
      case io_error::host_not_found: return "host not found";
    }
    return "unknown I/O error";
  }
};

}  // namespace detail

inline const std::error_category& io_category() noexcept {
  static const detail::IoCategory category;
  return category;
}

inline std::error_code make_error_code(io_error e) noexcept { return {static_cast<int>(e), io_category()}; }

}  // namespace base

template <>
struct std::is_error_code_enum<base::io_error> : std::true_type {};
