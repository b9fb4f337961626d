/*
 * Checks the hex helpers by round trip over all 256 byte values, then by a table of short inputs
 * where malformed text must give nullopt rather than a partial result.
 */
#include "utils/hex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrel::utils {
namespace {

TEST(Hex, EncodesEveryByteInTheCaseAsked) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    const std::string lower = HexEncode(all);
    const std::string upper = HexEncode(all, HexCase::kUpper);
    ASSERT_EQ(lower.size(), 512u);
    EXPECT_EQ(lower.substr(0, 8), "00010203");
    // Byte b occupies two digits from offset 2 * b, so 0xa9 (169) is read at 338; its letter digit
    // shows the case.
    EXPECT_EQ(lower.substr(2 * 0xa9, 2), "a9");
    EXPECT_EQ(upper.substr(2 * 0xa9, 2), "A9");
    EXPECT_EQ(lower.substr(508), "feff");
    EXPECT_EQ(HexDecode(lower), all);
    EXPECT_EQ(HexDecode(upper), all);
    EXPECT_TRUE(IsLowerHex(lower));
    EXPECT_FALSE(IsLowerHex(upper));
}

TEST(Hex, DecodesOnlyWholeDigitPairs) {
    // Lengths and joins are explicit: "\0\xff" needs its 2 to keep the NUL, and "\xff0" would
    // parse as one escape.
    const struct {
        std::string hex;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", std::string()},
        {"00ff", std::string("\0\xff", 2)},
        {"4A4b", std::string("JK")},
        {"abc", std::nullopt},  // odd length
        {"0g", std::nullopt},   // not a digit
        {"0 ", std::nullopt},
        {"-1", std::nullopt},
        {std::string("\xff") + "0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(HexDecode(c.hex), c.bytes);
    }
    EXPECT_EQ(HexDigitValue('f'), 15);
    EXPECT_EQ(HexDigitValue('F'), 15);
    EXPECT_EQ(HexDigitValue('G'), -1);
    EXPECT_EQ(HexDigit(10), 'a');
    EXPECT_EQ(HexDigit(10, HexCase::kUpper), 'A');
}

}  // namespace
}  // namespace tavrel::utils
