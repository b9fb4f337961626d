#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "utils/result.hpp"

namespace tavrel::config {

// The bounds of a run that no row names: what it may print, and how many processes it may hold.
inline constexpr std::int64_t kRowOutputBytes = 1 << 20;
inline constexpr std::int64_t kRowProcesses = 20;

// The bounds one run goes by.
struct RunBounds {
    Duration Time{};
    std::string Memory;  // the engine's --memory (and --memory-swap)
    std::int64_t OutputBytes = kRowOutputBytes;
    std::int64_t Processes = kRowProcesses;  // the engine's --pids-limit

    friend bool operator==(const RunBounds&, const RunBounds&) = default;
};

// The row's own bounds.
RunBounds RowBounds(const LanguageConfig& row);

// The row's bounds with the request's in their place. Each requested value may lower the row's
// or raise it up to the operator's maximum for it (the row's own value where the operator set
// none or a lower one). The error is the client's text, naming the member and its bound:
// "limits.timeSeconds must be at most 30", or for a memory the engine would not take,
// "limits.memory must be a size such as \"128m\"".
Result<RunBounds> ResolveRunBounds(const LanguageConfig& row, const LimitValues& maxima,
                                   const LimitValues& requested);

// `requested` with each value past the most ResolveRunBounds takes lowered to that most: for
// limits checked at the submit against maxima the operator has lowered since. A memory that is
// no size is kept as it is (ResolveRunBounds refuses it).
LimitValues LimitsWithinMaxima(const LanguageConfig& row, const LimitValues& maxima,
                               const LimitValues& requested);

// The number as the limits' messages write it: "30", "1.5".
std::string LimitNumberText(double value);

}  // namespace tavrel::config
