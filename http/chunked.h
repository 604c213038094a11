#pragma once
// Decoder of the chunked transfer coding of a request body (RFC 9112 section 7.1). Ours, for the
// reasons given in request_parser.cpp: the handler pulls the body through its own reads, and the
// errors must match the server's answers.

#include <cstddef>
#include <cstdint>

#include "http/error.h"
#include "http/limits.h"

namespace http {

// Decodes byte by byte, so a body of any size, and any split of it into reads, is decoded in
// constant memory:
//
//   chunked-body = *chunk last-chunk trailer-section CRLF
//   chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   chunk-size   = 1*HEXDIG                     (at most 2^60 - 1)
//   last-chunk   = 1*("0") [ chunk-ext ] CRLF
//   chunk-ext    = *( BWS ";" BWS ext-name [ BWS "=" BWS ( token / quoted-string ) ] )
//   trailer-section = *( field-line CRLF )      (validated, then discarded)
//
// Line ends are CRLF only. A size line may hold at most kMaxSizeLine bytes and the trailer section
// at most kMaxTrailers bytes.
class ChunkedDecoder {
 public:
  static constexpr std::size_t kMaxSizeLine = 4096;
  // A trailer section is a field section like a request head's, and is held to the same bound.
  static constexpr std::size_t kMaxTrailers = kMaxRequestHead;

  enum class Status { more, done, error };
  struct Result {
    std::size_t consumed = 0;  // input bytes used
    std::size_t produced = 0;  // body bytes written to out (or skipped when out is null)
    Status status = Status::more;
  };

  void reset() { *this = ChunkedDecoder(); }

  // Decodes from in[0, n) into out[0, cap). Stops when the input is used up, the output is full,
  // the body has ended (done; bytes after it are not consumed) or the framing is malformed (error).
  // With out == nullptr the body bytes are skipped instead, up to cap of them.
  Result decode(const char* in, std::size_t n, char* out, std::size_t cap);

  bool done() const { return state_ == State::done; }
  // errc::bad_chunked_encoding once decode() has returned Status::error; empty before.
  std::error_code error() const {
    return state_ == State::error ? make_error_code(errc::bad_chunked_encoding) : std::error_code();
  }

 private:
  enum class State : std::uint8_t {
    size_first,       // the first hex digit of a chunk-size
    size,             // further hex digits, or what follows them
    ext_ws,           // BWS seen; ';' must follow
    ext_name_ws,      // after ';', BWS before the name
    ext_name,         // in a name
    ext_after_name,   // BWS after a name: '=' or the next ';' or CR
    ext_value_ws,     // after '=', BWS before the value
    ext_token,        // in a token value
    ext_quoted,       // in a quoted-string value
    ext_escape,       // after '\' in a quoted-string
    ext_after_value,  // after a closing '"': BWS, ';' or CR
    size_lf,          // CR of the size line seen
    data,             // remaining_ bytes of chunk-data
    data_cr,          // CRLF after chunk-data
    data_lf,
    trailer_start,  // the start of a trailer line, or the CR of the final empty line
    trailer_name,
    trailer_value,
    trailer_lf,  // CR of a trailer line seen
    final_lf,    // CR of the final empty line seen
    done,
    error,
  };

  State state_ = State::size_first;
  std::uint64_t size_ = 0;
  std::uint64_t remaining_ = 0;
  std::size_t line_len_ = 0;
  std::size_t trailer_len_ = 0;
};

}  // namespace http
