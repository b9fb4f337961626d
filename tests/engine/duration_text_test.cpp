/*
 * Checks DurationText against a table of exact strings, from single nanoseconds to thousands of
 * hours.
 */
#include "engine/duration_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavrel::engine {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, LargestUnitsFirstAndFractionsWithoutTrailingZeros) {
    const struct {
        std::chrono::nanoseconds duration;
        const char* text;
    } cases[] = {
        {90s, "1m30s"},
        {100s, "1m40s"},
        {5s, "5s"},
        {0s, "0s"},
        {1h, "1h0m0s"},
        {30s, "30s"},
        {60s, "1m0s"},
        {3h + 2min + 1s, "3h2m1s"},
        {1500ms, "1.5s"},
        {61s + 250ms, "1m1.25s"},
        {250ms, "250ms"},
        {1500us, "1.5ms"},
        {2us, "2\u00b5s"},
        {7ns, "7ns"},
        {-90s, "-1m30s"},
        {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
         "-2562047h47m16.854775808s"},
    };
    // The last row is the smallest 64-bit count. Its magnitude does not fit the signed type, so
    // negating it before splitting into units would overflow; the expected text still ends in 808
    // nanoseconds.
    for (const auto& c : cases) {
        EXPECT_EQ(DurationText(c.duration), c.text) << c.duration.count() << "ns";
    }
}

}  // namespace
}  // namespace tavrel::engine
