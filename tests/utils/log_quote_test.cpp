#include "utils/log_quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::utils {
namespace {

TEST(QuoteForLog, QuotesAPrefixAndTheWholeLength) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", R"("" (0 bytes))"},
        {"4", R"("4" (1 byte))"},
        {"hello", R"("hello" (5 bytes))"},
        {std::string(64, 'a'), "\"" + std::string(64, 'a') + "\" (64 bytes)"},
        {std::string(20 << 20, 'b'), "\"" + std::string(64, 'b') + "\"... (20971520 bytes)"},
        // Typed text cannot start a log line of its own or end the quote early.
        {"a\nb\r\"c\\\x7f", R"("a\x0ab\x0d\"c\\\x7f" (8 bytes))"},
        // A character that the cut would split is left out whole.
        {std::string(63, 'c') + "\xc3\xa9" + "tail",
         "\"" + std::string(63, 'c') + "\"... (69 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(QuoteForLog(c.text), c.quoted);
    }
}

}  // namespace
}  // namespace tavrel::utils
