#pragma once

namespace tavrel::testing {

// True in a build under AddressSanitizer: its quarantine keeps freed memory resident for a while,
// so resident-memory figures do not hold there, and its own checks open descriptors, so a
// process that has none left cannot be checked.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace tavrel::testing
