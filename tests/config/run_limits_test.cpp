/*
 * Checks how the limits a request asks for are weighed against a language's row and the operator's
 * maxima. For each limit the ceiling is the larger of the row's value and the maximum, so a
 * maximum below the row takes nothing away from it. ResolveRunBounds refuses a value past that
 * ceiling and names the ceiling in its message, while LimitsWithinMaxima lowers the value to it.
 * Both tests use the same row and the same three sets of maxima, and the second feeds its results
 * to ResolveRunBounds to show that the two agree.
 */
#include "config/run_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>

namespace tavrel::config {
namespace {

using namespace std::chrono_literals;

// A row of 10 s and 100m; the operator's maxima, where given, above or below it.
TEST(ResolveRunBounds, LowersAlwaysRaisesUpToTheMaximum) {
    LanguageConfig row;
    row.TimeoutSec = 10;
    row.MemoryLimit = "100m";
    // With no maximum set, the row's own values are the ceiling: 10.5 seconds is refused with "at
    // most 10".
    const LimitValues none;
    const LimitValues higher{
        .TimeSeconds = 60.0, .Memory = "1g", .OutputBytes = 1 << 24, .Processes = 100};
    // Below the row in each field, yet a request for 5 seconds passes and 101m is refused with "at
    // most 100m", the row's value and not the 10m given here.
    const LimitValues lower{.TimeSeconds = 2.0, .Memory = "10m", .OutputBytes = 10, .Processes = 2};
    const struct {
        const char* name;
        const LimitValues& maxima;
        LimitValues requested;
        // Fields a case leaves out keep their defaults, which are the row's output and process
        // limits: a request naming kRowOutputBytes and kRowProcesses expects the same bounds as
        // one asking for nothing.
        RunBounds expected;  // Memory empty: refused with `error`
        std::string error;
    } cases[] = {
        {"nothing asked", none, {}, {.Time = 10s, .Memory = "100m"}, ""},
        {"each lowered",
         none,
         {.TimeSeconds = 0.5, .Memory = "64m", .OutputBytes = 10, .Processes = 5},
         {.Time = 500ms, .Memory = "64m", .OutputBytes = 10, .Processes = 5},
         ""},
        {"lowered under a lower maximum",
         lower,
         {.TimeSeconds = 5.0, .Processes = 10},
         {.Time = 5s, .Memory = "100m", .Processes = 10},
         ""},
        {"the row's own values",
         none,
         {.TimeSeconds = 10.0,
          .Memory = "100m",
          .OutputBytes = kRowOutputBytes,
          .Processes = kRowProcesses},
         {.Time = 10s, .Memory = "100m"},
         ""},
        {"raised to the maxima",
         higher,
         {.TimeSeconds = 60.0, .Memory = "1024m", .OutputBytes = 1 << 24, .Processes = 100},
         {.Time = 60s, .Memory = "1024m", .OutputBytes = 1 << 24, .Processes = 100},
         ""},
        {"time past the row",
         none,
         {.TimeSeconds = 10.5},
         {},
         "limits.timeSeconds must be at most 10"},
        {"time past the maximum",
         higher,
         {.TimeSeconds = 60.25},
         {},
         "limits.timeSeconds must be at most 60"},
        {"memory past the row",
         lower,
         {.Memory = "101m"},
         {},
         "limits.memory must be at most 100m"},
        {"memory past the maximum",
         higher,
         {.Memory = "1.5g"},
         {},
         "limits.memory must be at most 1g"},
        {"memory the engine refuses",
         none,
         {.Memory = "5m"},
         {},
         "limits.memory must be a size such as \"128m\""},
        {"output past the row",
         none,
         {.OutputBytes = kRowOutputBytes + 1},
         {},
         "limits.outputBytes must be at most 1048576"},
        {"processes past the maximum",
         higher,
         {.Processes = 101},
         {},
         "limits.processes must be at most 100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bounds = ResolveRunBounds(row, c.maxima, c.requested);
        // A refused case has no bounds to compare, so it ends with its message. 5m shows that a
        // size the engine would not take is reported as a bad size, although it is under the
        // ceiling.
        if (!c.error.empty()) {
            ASSERT_FALSE(bounds.ok());
            EXPECT_EQ(bounds.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(bounds.ok()) << bounds.error().message;
        // Memory is weighed as a size but handed on as written: 1024m passes under a maximum of 1g
        // and is expected back as 1024m.
        EXPECT_EQ(bounds.value(), c.expected);
    }
}

// Limits past the most now allowed are lowered to it, each on its own; the rest are kept.
TEST(LimitsWithinMaxima, EachValuePastItsMostIsLoweredToIt) {
    LanguageConfig row;
    row.TimeoutSec = 10;
    row.MemoryLimit = "100m";
    const LimitValues none;
    const LimitValues higher{
        .TimeSeconds = 60.0, .Memory = "1g", .OutputBytes = 1 << 24, .Processes = 100};
    const LimitValues lower{.TimeSeconds = 2.0, .Memory = "10m", .OutputBytes = 10, .Processes = 2};
    const struct {
        const char* name;
        const LimitValues& maxima;
        LimitValues requested;
        // A lowered memory takes the text of its ceiling, so 1.5g becomes 1g under that maximum
        // and 300m becomes the row's 100m. Under the lower maxima 11 output bytes stay 11, as the
        // row allows far more.
        LimitValues expected;
    } cases[] = {
        {"nothing asked", none, {}, {}},
        {"within, kept",
         higher,
         {.TimeSeconds = 0.5, .Memory = "64m", .OutputBytes = 10, .Processes = 5},
         {.TimeSeconds = 0.5, .Memory = "64m", .OutputBytes = 10, .Processes = 5}},
        {"past the row",
         none,
         {.TimeSeconds = 10.5,
          .Memory = "300m",
          .OutputBytes = kRowOutputBytes + 1,
          .Processes = 21},
         {.TimeSeconds = 10.0, .Memory = "100m", .OutputBytes = kRowOutputBytes, .Processes = 20}},
        {"past the row under lower maxima",
         lower,
         {.TimeSeconds = 11.0, .Memory = "101m", .OutputBytes = 11, .Processes = 21},
         {.TimeSeconds = 10.0, .Memory = "100m", .OutputBytes = 11, .Processes = 20}},
        {"past the maxima",
         higher,
         {.TimeSeconds = 61.0, .Memory = "1.5g", .OutputBytes = 1 << 25, .Processes = 101},
         {.TimeSeconds = 60.0, .Memory = "1g", .OutputBytes = 1 << 24, .Processes = 100}},
        {"one past, the others kept",
         none,
         {.TimeSeconds = 12.0, .Memory = "64m", .Processes = 3},
         {.TimeSeconds = 10.0, .Memory = "64m", .Processes = 3}},
        {"a memory that is no size is kept", none, {.Memory = "lots"}, {.Memory = "lots"}},
    };
    // Puts the four limits into one tuple, so that a single comparison covers them and a value
    // changed by mistake beside the lowered one is noticed.
    auto fields = [](const LimitValues& v) {
        return std::tuple{v.TimeSeconds, v.Memory, v.OutputBytes, v.Processes};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LimitValues within = LimitsWithinMaxima(row, c.maxima, c.requested);
        EXPECT_EQ(fields(within), fields(c.expected));
        // A text that is no size cannot be weighed and comes back unchanged, so that case is left
        // out here. For the others the lowered limits must be accepted under the same row and
        // maxima, which fails if the two functions come to differ about a ceiling.
        if (within.Memory != "lots") {
            EXPECT_TRUE(ResolveRunBounds(row, c.maxima, within).ok());
        }
    }
}

}  // namespace
}  // namespace tavrel::config
