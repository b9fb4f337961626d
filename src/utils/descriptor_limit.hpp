#pragma once

#include <cstdint>

namespace tavrel::utils {

// The process's limit on open descriptors (RLIMIT_NOFILE).
struct DescriptorLimit {
    std::uint64_t before = 0;  // the soft limit found
    std::uint64_t now = 0;     // the soft limit in force afterwards
    std::uint64_t hard = 0;
};

// Raises the soft limit to the hard one (or to the kernel's ceiling, fs.nr_open, when the hard
// limit is unlimited), so that connections and runs have every descriptor the system grants.
// Call once at start-up, before any thread starts; children inherit the raised limit. Leaves the
// limit as it is when it cannot be raised, and says so by `now` equal to `before`.
DescriptorLimit RaiseDescriptorLimit();

// The soft limit in force now.
std::uint64_t CurrentDescriptorLimit();

}  // namespace tavrel::utils
