#pragma once

namespace tavrel::testing {

// True in a build under AddressSanitizer, whose own checks open descriptors: a process that has
// none left cannot be checked.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// Resident-memory figures hold only without a sanitizer: AddressSanitizer's quarantine keeps freed
// memory resident for a while, and ThreadSanitizer's shadow grows with the memory touched.
inline constexpr bool kMemoryFiguresHold = !kAddressSanitizer && !kThreadSanitizer;

}  // namespace tavrel::testing
