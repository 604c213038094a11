/*
 * Runs chunked framing through a state machine that can stop after any byte and go on in the next
 * call. Chunk data is copied in blocks, while framing bytes go one at a time through the switch on
 * state_. Connection::read takes body bytes out through it, and settle_body passes a null output
 * to skip what the handler left. State, sizes and counters stay in the decoder between calls, so
 * start_request resets it for each chunked body; done and error hold until then.
 */
#include "http/chunked.h"

#include <algorithm>
#include <cstring>

#include "base/hex.h"
#include "http/chars.h"

namespace http {

namespace {

constexpr std::uint64_t kMaxChunkSize = (std::uint64_t{1} << 60) - 1;

// HTAB / SP / VCHAR / obs-text
bool is_field_char(unsigned char c) { return chars::in(c, chars::value); }
// qdtext = HTAB / SP / %x21 / %x23-5B / %x5D-7E / obs-text
bool is_qdtext(unsigned char c) { return is_field_char(c) && c != '"' && c != '\\'; }

}  // namespace

// For "5\r\nhello\r\n0\r\n\r\n" and cap 3, the first call consumes 6 bytes and produces "hel"; the
// next resumes in state data with remaining_ at 2.
ChunkedDecoder::Result ChunkedDecoder::decode(const char* in, std::size_t n, char* out, std::size_t cap) {
  Result r;
  std::size_t i = 0;
  // Leaves r.produced as it is, so body bytes decoded before the fault still reach the caller.
  auto fail = [&] {
    state_ = State::error;
    r.consumed = i;
    r.status = Status::error;
    return r;
  };

  while (i < n) {
    if (state_ == State::data) {
      // A full output stops only chunk data. Framing after a chunk's last byte is still consumed,
      // so done can come in the same call that fills the output.
      if (r.produced == cap) break;
      std::size_t k = std::min<std::uint64_t>({remaining_, n - i, cap - r.produced});
      if (out != nullptr) std::memcpy(out + r.produced, in + i, k);
      r.produced += k;
      i += k;
      remaining_ -= k;
      if (remaining_ == 0) state_ = State::data_cr;
      continue;
    }

    const unsigned char c = static_cast<unsigned char>(in[i++]);
    // Relies on the order of the enumerators: size_first to size_lf must stay contiguous and
    // first. The count includes CR and LF.
    if (state_ <= State::size_lf && ++line_len_ > kMaxSizeLine) return fail();
    // Not cleared between trailer lines, so the limit covers the whole section with its final
    // CRLF.
    if (state_ >= State::trailer_start && state_ <= State::final_lf && ++trailer_len_ > kMaxTrailers) return fail();

    switch (state_) {
      case State::size_first:
      case State::size: {
        int d = base::hex_value(c);
        if (d >= 0) {
          // Checked before the multiplication, so size_ can't overflow: fifteen F digits give 2^60
          // - 1, a sixteenth fails. Leading zeros are limited only by the line length.
          if (size_ > (kMaxChunkSize >> 4)) return fail();
          size_ = size_ * 16 + static_cast<std::uint64_t>(d);
          state_ = State::size;
        } else if (state_ == State::size_first) {
          return fail();
        } else if (c == ';') {
          state_ = State::ext_name_ws;
        } else if (is_ows(c)) {
          state_ = State::ext_ws;
        } else if (c == '\r') {
          state_ = State::size_lf;
        } else {
          return fail();
        }
        break;
      }
      case State::ext_ws:
        if (c == ';') state_ = State::ext_name_ws;
        else if (!is_ows(c)) return fail();
        break;
      case State::ext_name_ws:
        if (is_token_char(c)) state_ = State::ext_name;
        else if (!is_ows(c)) return fail();
        break;
      case State::ext_name:
        if (is_token_char(c)) break;
        if (is_ows(c)) state_ = State::ext_after_name;
        else if (c == '=') state_ = State::ext_value_ws;
        else if (c == ';') state_ = State::ext_name_ws;
        else if (c == '\r') state_ = State::size_lf;
        else return fail();
        break;
      case State::ext_after_name:
        if (c == '=') state_ = State::ext_value_ws;
        else if (c == ';') state_ = State::ext_name_ws;
        else if (!is_ows(c)) return fail();
        break;
      case State::ext_value_ws:
        if (c == '"') state_ = State::ext_quoted;
        else if (is_token_char(c)) state_ = State::ext_token;
        else if (!is_ows(c)) return fail();
        break;
      case State::ext_token:
        if (is_token_char(c)) break;
        // The byte that ends a token is judged like one after a closing quote.
        [[fallthrough]];
      case State::ext_after_value:
        if (is_ows(c)) state_ = State::ext_ws;
        else if (c == ';') state_ = State::ext_name_ws;
        else if (c == '\r') state_ = State::size_lf;
        else return fail();
        break;
      case State::ext_quoted:
        if (c == '"') state_ = State::ext_after_value;
        else if (c == '\\') state_ = State::ext_escape;
        else if (!is_qdtext(c)) return fail();
        break;
      case State::ext_escape:
        if (!is_field_char(c)) return fail();
        state_ = State::ext_quoted;
        break;
      case State::size_lf:
        if (c != '\n') return fail();
        line_len_ = 0;
        if (size_ == 0) {
          state_ = State::trailer_start;
        } else {
          remaining_ = size_;
          // The next chunk's digits accumulate from zero.
          size_ = 0;
          state_ = State::data;
        }
        break;
      case State::data_cr:
        if (c != '\r') return fail();
        state_ = State::data_lf;
        break;
      case State::data_lf:
        if (c != '\n') return fail();
        state_ = State::size_first;
        break;
      case State::trailer_start:
        if (c == '\r') state_ = State::final_lf;
        else if (is_token_char(c)) state_ = State::trailer_name;
        else return fail();
        break;
      case State::trailer_name:
        if (c == ':') state_ = State::trailer_value;
        else if (!is_token_char(c)) return fail();
        break;
      case State::trailer_value:
        if (c == '\r') state_ = State::trailer_lf;
        else if (!is_field_char(c)) return fail();
        break;
      case State::trailer_lf:
        if (c != '\n') return fail();
        state_ = State::trailer_start;
        break;
      case State::final_lf:
        if (c != '\n') return fail();
        state_ = State::done;
        r.consumed = i;
        r.status = Status::done;
        return r;
      case State::data: break;
      case State::done:
      case State::error:
        // Puts back the byte taken above, which belongs to whatever follows the body.
        --i;
        r.consumed = i;
        r.status = state_ == State::done ? Status::done : Status::error;
        return r;
    }
  }
  r.consumed = i;
  // Reached in this state only when n is 0, as the switch returns otherwise.
  if (state_ == State::done) r.status = Status::done;
  if (state_ == State::error) r.status = Status::error;
  return r;
}

}  // namespace http
