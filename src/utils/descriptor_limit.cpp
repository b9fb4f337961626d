/*
 * Raises the soft RLIMIT_NOFILE towards the hard limit and reports the values found and reached;
 * when the limits cannot be read, the result is all zeros.
 */
#include "utils/descriptor_limit.hpp"

#include <sys/resource.h>

#include <fstream>

namespace tavrel::utils {
namespace {

// The most descriptors a process may have open, whatever its limits say.
std::uint64_t kernelCeiling() {
    std::ifstream file("/proc/sys/fs/nr_open");
    std::uint64_t value = 0;
    if (file >> value && value > 0) {
        return value;
    }
    return 1 << 20;  // the kernel's default
}

}  // namespace

DescriptorLimit RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return {};
    }
    DescriptorLimit result{limit.rlim_cur, limit.rlim_cur, limit.rlim_max};
    rlim_t target = limit.rlim_max;
    if (target == RLIM_INFINITY) {
        target = kernelCeiling();
    }
    // Never lowers the limit: with soft 1024 and hard 4096 the target 4096 goes on, with both at
    // 4096 it stops here.
    if (target <= limit.rlim_cur) {
        return result;
    }
    rlimit raised{target, limit.rlim_max};
    // An unprivileged process cannot raise a lowered hard limit again, so that is passed back as
    // found.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        result.now = target;
    }
    return result;
}

std::uint64_t CurrentDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    return limit.rlim_cur;
}

}  // namespace tavrel::utils
