#pragma once
// The multipart/byteranges body that answers a request for several ranges of one file: boundary,
// part heads and the parts' bytes, sent straight from the file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fileserver/range.h"
#include "http/handler.h"

namespace fileserver {

// Several ranges of one file as one body, each part straight from the file:
//
//   --BOUNDARY\r\n
//   Content-Range: bytes FIRST-LAST/SIZE\r\n
//   Content-Type: TYPE\r\n
//   \r\n
//   BYTES\r\n
//   --BOUNDARY\r\n
//   ...
//   BYTES\r\n
//   --BOUNDARY--\r\n
//
// A part's Content-Type line is left out when type is empty. A view: boundary, type and ranges
// belong to the answer being written, which outlives every use.
struct Multipart {
  static constexpr std::size_t kBoundaryBytes = 30;  // 60 hex digits
  using Boundary = std::array<char, 2 * kBoundaryBytes>;

  std::string_view boundary;
  std::string_view type;              // each part's Content-Type
  std::int64_t size = 0;              // the file's
  std::span<const ByteRange> ranges;  // in the order they are sent

  // A fresh boundary for one answer: random bytes (getrandom(2)) in lower-case hex.
  static void fill_boundary(Boundary& out);

  // "multipart/byteranges; boundary=BOUNDARY", the answer's Content-Type.
  std::string content_type() const;
  // The body's length in bytes, for Content-Length.
  std::int64_t length() const;
  // The delimiter and headers in front of part i.
  void append_part_header(std::string& out, std::size_t i) const;
  // The final delimiter after the last part's bytes.
  void append_closing(std::string& out) const;
};

// Writes m's body to w, each part's bytes from file; stops at the first write that fails.
http::Task<void> write_multipart(http::ResponseWriter& w, const http::FileBody& file, Multipart m);

}  // namespace fileserver
