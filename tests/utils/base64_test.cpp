#include "utils/base64.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tavrel::utils {
namespace {

TEST(Base64, EncodesAndDecodesEveryLengthOfAGroup) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        // RFC 4648's vectors.
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(c.bytes), c.text);
        EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
    }
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
}

TEST(Base64, RefusesTextItDoesNotWrite) {
    for (const char* text :
         {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm=v", "Zg==Zg==", "Zh==", "Zm9=", "Zm 9", "Zm9-"}) {
        EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace tavrel::utils
