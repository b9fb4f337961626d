#include "models/test_case.hpp"

#include <gtest/gtest.h>

#include <string>

#include "models/test_case_json.hpp"

namespace tavrel::models {
namespace {

TEST(OutputsMatch, TrailingWhiteSpaceOfEachLineAndTrailingEmptyLinesAreLeftOut) {
    const struct {
        const char* actual;
        const char* expected;
        bool match;
    } rows[] = {
        {"42\n", "42", true},
        {"42", "42\n\n\n", true},
        {"42  \t\n", "42", true},
        {"42\r\n", "42\n", true},
        {"a \nb\t\n\n \n", "a\nb", true},
        {"1 2\n3 4\n", "1 2  \n3 4", true},
        {"", "", true},
        {"\n\n", "", true},
        {" \t\r\n", "", true},
        {"a\x0b\x0c\n", "a", true},
        // Leading white space, white space inside a line and empty lines between lines count.
        {" 42", "42", false},
        {"4 2", "42", false},
        {"a\n\nb", "a\nb", false},
        {"\na", "a", false},
        // Other characters are compared as they are, case and all.
        {"Yes", "yes", false},
        {"42", "43", false},
        {"42\n43", "42", false},
        {"", "0", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("actual ") + row.actual + " expected " + row.expected);
        EXPECT_EQ(OutputsMatch(row.actual, row.expected), row.match);
        EXPECT_EQ(OutputsMatch(row.expected, row.actual), row.match);  // the rule is symmetric
    }
    EXPECT_FALSE(OutputsMatch(std::string("42\0", 3), "42"));
}

TEST(DecodeTestCases, ReadsTheMemberAsTheRecordsMembersAreRead) {
    const struct {
        const char* body;
        std::optional<std::vector<TestCase>> cases;
    } rows[] = {
        {R"({"code":"x"})", std::nullopt},
        {R"({"testCases":null})", std::nullopt},
        {R"({"testCases":[{"input":"1"}],"testCases":null})",
         std::vector<TestCase>{{"1", std::nullopt}}},
        {R"({"testCases":[{"input":"1","expectedOutput":"2"},{}]})",
         std::vector<TestCase>{{"1", "2"}, {"", std::nullopt}}},
        {R"({"TESTCASES":[{"INPUT":"a","expectedoutput":null}]})",
         std::vector<TestCase>{{"a", std::nullopt}}},
        {R"({"testCases":[{"input":"a"}],"testcases":[{"input":"b"}]})",
         std::vector<TestCase>{{"b", std::nullopt}}},
        {R"({"testCases":[{"input":"x","input":"y"}]})",
         std::vector<TestCase>{{"y", std::nullopt}}},
        // Lone surrogates and invalid UTF-8 become U+FFFD, as in every other member.
        {"{\"testCases\":[{\"input\":\"\\ud800\xff\"}]}",
         std::vector<TestCase>{{"\xef\xbf\xbd\xef\xbf\xbd", std::nullopt}}},
        // Other members, nested or not, are not looked at.
        {R"({"args":["a"],"limits":{"x":[1,{"input":2}]},"testCases":[{"input":""}]})",
         std::vector<TestCase>{{"", std::nullopt}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        auto decoded = DecodeTestCases(row.body, 5);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        EXPECT_EQ(decoded.value(), row.cases);
    }
}

TEST(DecodeTestCases, EncodedCasesReadBackTheSame) {
    const std::vector<TestCase> cases = {
        {"1 2", "3"}, {"", std::nullopt}, {"line\nbreak \"quoted\" <tag>", ""}};
    auto decoded = DecodeTestCases("{\"testCases\":" + EncodeTestCases(cases) + "}", 3);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(decoded.value(), cases);
}

}  // namespace
}  // namespace tavrel::models
