#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace tavrel::sandbox {

// The service process that started a container or created a workspace. Every container carries
// its tag in the label "tavrel.instance" and every workspace name carries it too, so that a
// later process can tell whether the owner still runs and may remove what it left.
struct Owner {
    std::string boot;                // the first 8 hex digits of the kernel's boot id
    std::uint64_t pidNamespace = 0;  // inode of the owner's pid namespace
    std::int64_t pid = 0;
    std::uint64_t startTicks = 0;  // start time in clock ticks after boot (/proc/PID/stat)

    // "<boot>.<pidNamespace>.<pid>.<startTicks>": lower-case hex, digits and dots only.
    std::string Tag() const;
    // The owner a tag names; empty for anything Tag() cannot have made.
    static std::optional<Owner> FromTag(std::string_view tag);

    friend bool operator==(const Owner&, const Owner&) = default;
};

// The label that marks every container of the service with its owner's tag.
inline constexpr std::string_view kInstanceLabel = "tavrel.instance";

// This process, read from /proc the first time and kept.
const Result<Owner>& ThisProcess();

enum class OwnerState {
    kRunning,  // the very process (same boot, pid and start time) is alive
    kGone,     // it has ended: another boot, no such pid, or the pid now names a later process
    kUnknown,  // its pid namespace is not ours, so its pid cannot be looked up
};

// What `owner` is now, seen from `self` (normally ThisProcess()).
OwnerState StateOf(const Owner& owner, const Owner& self);

// The start time of process `pid` in our pid namespace; empty when there is no such process.
std::optional<std::uint64_t> StartTicksOf(std::int64_t pid);

}  // namespace tavrel::sandbox
