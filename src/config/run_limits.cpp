/*
 * Computes the time, memory, output and process bounds of a run from the language's row, the
 * operator's maxima and the request. ResolveRunBounds starts from the row's bounds and overwrites
 * the requested ones, stopping at the first value past its most; LimitsWithinMaxima lowers such
 * values instead. Both take each most from the same helpers, so a lowered value passes a later
 * ResolveRunBounds with the same row and maxima.
 */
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
    // OutputBytes and Processes are left to their default member initializers, as a row has no say
    // in them.
    return RunBounds{.Time = std::chrono::seconds(std::clamp(row.TimeoutSec, -kMost, kMost)),
                     .Memory = row.MemoryLimit};
}

std::string LimitNumberText(double value) {
    char buf[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double
    // (at most 24 characters), so the buffer cannot run out.
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

namespace {

// The most a request may set for each bound: the row's own value or the operator's maximum,
// whichever is higher.
double mostSeconds(const LanguageConfig& row, const LimitValues& maxima) {
    // An unset maximum counts as 0: a row of 10 s gives 10 with no maximum or one of 5, and 30
    // with one of 30.
    return std::max(static_cast<double>(row.TimeoutSec), maxima.TimeSeconds.value_or(0.0));
}

struct MostMemory {
    double bytes;
    std::string text;  // as its setting writes it
};
MostMemory mostMemory(const LanguageConfig& row, const LimitValues& maxima) {
    const auto ofRow = MemorySizeBytes(row.MemoryLimit).value_or(0.0);
    const auto ofOperator = maxima.Memory ? MemorySizeBytes(*maxima.Memory) : std::nullopt;
    // On equal sizes the row's text is kept; a row's size that does not parse counts as 0 bytes.
    if (ofOperator && *ofOperator > ofRow) {
        return {*ofOperator, *maxima.Memory};
    }
    return {ofRow, row.MemoryLimit};
}

std::int64_t mostCount(std::int64_t ofRow, std::optional<std::int64_t> ofOperator) {
    return std::max(ofRow, ofOperator.value_or(0));
}

}  // namespace

Result<RunBounds> ResolveRunBounds(const LanguageConfig& row, const LimitValues& maxima,
                                   const LimitValues& requested) {
    RunBounds bounds = RowBounds(row);
    if (requested.TimeSeconds) {
        const double most = mostSeconds(row, maxima);
        if (*requested.TimeSeconds > most) {
            return Error{"limits.timeSeconds must be at most " + LimitNumberText(most)};
        }
        // Kept within what a nanosecond count holds, as the row's own limit is.
        const double seconds = std::min(*requested.TimeSeconds, 9.0e9);
        // 9.0e9 s is 9e18 ns, just under the 64-bit most of about 9.22e18.
        bounds.Time = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    }
    if (requested.Memory) {
        const auto asked = MemorySizeBytes(*requested.Memory);
        if (!asked) {
            return Error{"limits.memory must be a size such as \"128m\""};
        }
        if (const MostMemory most = mostMemory(row, maxima); *asked > most.bytes) {
            return Error{"limits.memory must be at most " + most.text};
        }
        // The client's own spelling is kept, since the bound is text and the bytes served only the
        // comparison.
        bounds.Memory = *requested.Memory;
    }
    // `bound` is read as the row's value before it is overwritten, so call this once per member.
    // With 20 processes by default and a maximum of 64, 50 is taken and 65 refused.
    auto count = [](std::string_view name, std::optional<std::int64_t> asked,
                    std::optional<std::int64_t> ofOperator, std::int64_t& bound) -> Result<void> {
        if (!asked) {
            return {};
        }
        const std::int64_t most = mostCount(bound, ofOperator);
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

LimitValues LimitsWithinMaxima(const LanguageConfig& row, const LimitValues& maxima,
                               const LimitValues& requested) {
    LimitValues within = requested;
    if (within.TimeSeconds) {
        within.TimeSeconds = std::min(*within.TimeSeconds, mostSeconds(row, maxima));
    }
    if (within.Memory) {
        const auto asked = MemorySizeBytes(*within.Memory);
        // Not const, so that its text can be moved out.
        if (MostMemory most = mostMemory(row, maxima); asked && *asked > most.bytes) {
            within.Memory = std::move(most.text);
        }
    }
    const RunBounds ofRow = RowBounds(row);
    if (within.OutputBytes) {
        within.OutputBytes =
            std::min(*within.OutputBytes, mostCount(ofRow.OutputBytes, maxima.OutputBytes));
    }
    if (within.Processes) {
        within.Processes =
            std::min(*within.Processes, mostCount(ofRow.Processes, maxima.Processes));
    }
    return within;
}

}  // namespace tavrel::config
