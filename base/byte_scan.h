#pragma once
// Skipping runs of ordinary bytes eight at a time. A test sets the high bit of each flagged byte of
// a 64-bit word; the tests here flag the lowest matching byte exactly and never flag a byte below it
// (a false flag can only stand above a true one), so the lowest flag is the first byte to stop at.

#include <bit>
#include <cstdint>
#include <cstring>

namespace base::bytes {

static_assert(std::endian::native == std::endian::little, "the first byte is taken from the low end");

inline constexpr std::uint64_t kOnes = 0x0101010101010101u;
inline constexpr std::uint64_t kHighs = 0x8080808080808080u;

inline std::uint64_t load8(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// Bytes equal to c.
constexpr std::uint64_t equal(std::uint64_t x, unsigned char c) {
  const std::uint64_t t = x ^ (kOnes * c);
  return (t - kOnes) & ~t & kHighs;
}

// Bytes below c, for c up to 0x80; bytes from 0x80 up are never flagged.
constexpr std::uint64_t below(std::uint64_t x, unsigned char c) { return (x - kOnes * c) & ~x & kHighs; }

// Bytes from 0x80 up.
constexpr std::uint64_t high(std::uint64_t x) { return x & kHighs; }

// Advances p over whole groups of eight bytes that `flags` leaves unflagged: returns the first
// flagged byte, or the place where fewer than eight bytes are left. The caller goes on byte by byte.
template <class Flags>
const unsigned char* skip(const unsigned char* p, const unsigned char* end, Flags flags) {
  while (end - p >= 8) {
    if (const std::uint64_t m = flags(load8(p)); m != 0) return p + (std::countr_zero(m) >> 3);
    p += 8;
  }
  return p;
}

}  // namespace base::bytes
