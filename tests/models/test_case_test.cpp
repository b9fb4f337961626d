#include "models/test_case.hpp"

#include <gtest/gtest.h>

#include <string>

#include "models/json_reader.hpp"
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

// Bytes of an output that are not UTF-8 (which a reply shows as \ufffd), NUL and control bytes
// come back from the stored form as they were, and so does the reply written from them.
TEST(DecodeStoredTestResults, StoredResultsReadBackByteForByte) {
    static constexpr char kOutput[] = "\xff\0\x01\x1b[0m\x7f \xef\xbf\xbd \xed\xa0\x80 \xc3";
    const std::vector<TestResult> results = {
        {"passed", 0, 0.1 + 0.2, 1e-7, 1 << 20, "3\n"},
        {"failed", 1, 2.5, std::nullopt, std::nullopt, std::string(kOutput, sizeof kOutput - 1)},
        {"timedOut", std::nullopt, 0.0, 0.5, 123, ""},
    };
    const std::string stored = EncodeStoredTestResults(results);
    auto decoded = DecodeStoredTestResults(stored);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(decoded.value(), results);
    std::string reply;
    std::string again;
    AppendTestResults(reply, results);
    AppendTestResults(again, decoded.value());
    EXPECT_EQ(again, reply);
    EXPECT_NE(reply.find("\"output\":\"\\ufffd\\u0000\\u0001\\u001b[0m\x7f \xef\xbf\xbd "
                         "\\ufffd\\ufffd\\ufffd \\ufffd\"}"),
              std::string::npos)
        << reply;
    // A reply's form (output as JSON text) is not the stored form.
    EXPECT_FALSE(DecodeStoredTestResults(reply).ok());
}

// One pass gives what the record's decoder and DecodeTestCases give apart: the same record or
// error, and the cases or the cases' error, whichever comes first in the body.
TEST(DecodeSubmitRequest, GivesWhatTheTwoDecodersGiveApart) {
    const std::string cases = R"("testCases":[{"input":"1","expectedOutput":"2"},{}])";
    const std::string bad = R"("testCases":[{"input":1}])";
    const std::vector<std::string> bodies = {
        R"({"language":"python","code":"x"})",
        "{\"code\":\"x\"," + cases + "}",
        "{\"code\":\"x\"," + bad + "}",
        "{" + bad + ",\"code\":\"\"}",  // the record's own checks come first
        "{" + bad + R"(,"args":3})",    // a record's error after the cases' one
        R"({"args":3,)" + bad + "}",
        "{" + bad + R"(,"files":[{"name":"../x","content":""}]})",
        "{" + bad + R"(,"ttyCols":0})",
        "{" + bad + ",",  // malformed after the cases' error
        "{" + bad + "," + cases + "}",
        "{" + cases + "," + bad + "}",
        "{" + cases + R"(,"TESTCASES":null})",
        R"({"testCases":[{},{},{}]})",
        "{\"testCases\":[{\"input\":\"\\ud800\xff\"}],\"code\":\"\\udc00\"}",
        R"({"testCases":[{"input":"a"}]} trailing)",
        "null",
        "",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        const auto record = DecodeCodeSubmission(body);
        const auto both = DecodeSubmitRequest(body, 2);
        ASSERT_EQ(both.ok(), record.ok());
        if (!record.ok()) {
            EXPECT_EQ(both.error().message, record.error().message);
            continue;
        }
        const auto alone = DecodeTestCases(body, 2);
        CodeSubmission read = both.value().Record;
        EXPECT_EQ(read.TestCases, alone.ok() ? alone.value() : std::nullopt);
        read.TestCases.reset();
        EXPECT_EQ(read, record.value());
        ASSERT_EQ(both.value().TestCasesError.has_value(), !alone.ok());
        if (!alone.ok()) {
            EXPECT_EQ(both.value().TestCasesError->message, alone.error().message);
        }
    }
    // The cases' error waits for the record's own checks; a record's error comes first anyway.
    auto waiting = DecodeSubmitRequest("{" + bad + R"(,"code":""})", 2);
    ASSERT_TRUE(waiting.ok());
    ASSERT_TRUE(waiting.value().TestCasesError);
    EXPECT_EQ(waiting.value().TestCasesError->message, "testCases[0].input must be a string");
    EXPECT_EQ(waiting.value().Record.Code, "");
    auto refused = DecodeSubmitRequest("{" + bad + R"(,"args":3})", 2);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(RefusesArgs(refused.error())) << refused.error().message;
}

}  // namespace
}  // namespace tavrel::models
