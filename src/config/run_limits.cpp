#include "config/run_limits.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "config/language_file.hpp"

namespace tavrel::config {

RunBounds RowBounds(const LanguageConfig& row) {
    // Seconds beyond what a nanosecond count holds would overflow; no real limit is that long.
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    return RunBounds{.Time = std::chrono::seconds(std::clamp(row.TimeoutSec, -kMost, kMost)),
                     .Memory = row.MemoryLimit};
}

std::string LimitNumberText(double value) {
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

Result<RunBounds> ResolveRunBounds(const LanguageConfig& row, const LimitValues& maxima,
                                   const LimitValues& requested) {
    RunBounds bounds = RowBounds(row);
    if (requested.TimeSeconds) {
        const double most =
            std::max(static_cast<double>(row.TimeoutSec), maxima.TimeSeconds.value_or(0.0));
        if (*requested.TimeSeconds > most) {
            return Error{"limits.timeSeconds must be at most " + LimitNumberText(most)};
        }
        // Kept within what a nanosecond count holds, as the row's own limit is.
        const double seconds = std::min(*requested.TimeSeconds, 9.0e9);
        bounds.Time = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    }
    if (requested.Memory) {
        const auto asked = MemorySizeBytes(*requested.Memory);
        if (!asked) {
            return Error{"limits.memory must be a size such as \"128m\""};
        }
        const auto ofRow = MemorySizeBytes(row.MemoryLimit).value_or(0.0);
        const auto ofOperator = maxima.Memory ? MemorySizeBytes(*maxima.Memory) : std::nullopt;
        const bool operatorHigher = ofOperator && *ofOperator > ofRow;
        if (*asked > (operatorHigher ? *ofOperator : ofRow)) {
            return Error{"limits.memory must be at most " +
                         (operatorHigher ? *maxima.Memory : row.MemoryLimit)};
        }
        bounds.Memory = *requested.Memory;
    }
    auto count = [](std::string_view name, std::optional<std::int64_t> asked,
                    std::optional<std::int64_t> ofOperator, std::int64_t& bound) -> Result<void> {
        if (!asked) {
            return {};
        }
        const std::int64_t most = std::max(bound, ofOperator.value_or(0));
        if (*asked > most) {
            return Error{"limits." + std::string(name) + " must be at most " +
                         std::to_string(most)};
        }
        bound = *asked;
        return {};
    };
    if (auto set =
            count("outputBytes", requested.OutputBytes, maxima.OutputBytes, bounds.OutputBytes);
        !set) {
        return set.error();
    }
    if (auto set = count("processes", requested.Processes, maxima.Processes, bounds.Processes);
        !set) {
        return set.error();
    }
    return bounds;
}

}  // namespace tavrel::config
