#pragma once
// Marks memory that a pool keeps between uses as off limits in AddressSanitizer builds, so that a
// use through a pointer or view that outlived its object is reported as a use after free would be.
// Nothing in other builds.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define QUORPY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORPY_ASAN 1
#endif
#endif

#ifdef QUORPY_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace base {

#ifdef QUORPY_ASAN
inline constexpr bool kAsan = true;
inline void poison(const void* p, std::size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
inline void unpoison(const void* p, std::size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
inline constexpr bool kAsan = false;
inline void poison(const void*, std::size_t) {}
inline void unpoison(const void*, std::size_t) {}
#endif

}  // namespace base
