#pragma once
// What a free list tells AddressSanitizer: memory it keeps for reuse is poisoned while it waits
// there, so a use through a dangling pointer is reported as it would be after free(). Outside
// AddressSanitizer builds both calls compile to nothing, and the lists run the same code.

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
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Marks [p, p + size) as not to be touched until unpoison_memory.
inline void poison_memory(const void* p, std::size_t size) noexcept {
#ifdef QUORPY_ASAN
  ASAN_POISON_MEMORY_REGION(p, size);
#else
  (void)p;
  (void)size;
#endif
}

inline void unpoison_memory(const void* p, std::size_t size) noexcept {
#ifdef QUORPY_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, size);
#else
  (void)p;
  (void)size;
#endif
}

}  // namespace base
