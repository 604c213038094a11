#pragma once
// Whether this build runs under AddressSanitizer (kAddressSanitizer, and QUORPY_ASAN for the
// preprocessor), told by GCC's __SANITIZE_ADDRESS__ or Clang's __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define QUORPY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORPY_ASAN 1
#endif
#endif

namespace base {

#ifdef QUORPY_ASAN
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace base
