#pragma once
// The bounds the server holds every request to.

#include <cstddef>

namespace http {

// The most bytes a request head may take: the request line, the header lines and the empty line
// that ends them, counted afresh for each request on a connection. A head that does not end within
// it is answered 431 and the connection closed. The customary 1 MiB header limit, plus 4096 bytes.
inline constexpr std::size_t kMaxRequestHead = (std::size_t{1} << 20) + 4096;

}  // namespace http
