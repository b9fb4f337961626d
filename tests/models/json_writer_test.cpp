/*
 * Pins the exact bytes that EncodeJSON, AppendJSONString and AppendJSONNumber produce for records,
 * WebSocket messages, string maps and lists of maps. Each table pairs a value with its literal
 * text and a loop compares the two in full, so member order, left-out members, escapes and the
 * newline that ends an encoded document are all part of what is checked. The record rows grow out
 * of one another: a record is copied and a few more fields are set, so a change to an early one
 * reaches the rows built on it. Text and numbers are also tested apart from any record, which is
 * where the edge cases of escaping and float formatting sit.
 */
#include "models/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "models/ws_message.hpp"

namespace tavrel::models {
namespace {

using StringMap = std::map<std::string, std::string>;
using Encodable = std::variant<CodeSubmission, SubmissionResponse, WebSocketMessage, StringMap,
                               std::vector<StringMap>>;

constexpr std::int64_t k2023 = 1700000000;  // 2023-11-14T22:13:20Z
// What a Timestamp that was not set is written as. The record's times are not left out when unset,
// so this text turns up in the expected output.
constexpr char kZero[] = "0001-01-01T00:00:00Z";

// The record most rows start from. StartedAt and CompletedAt keep their default, so they are
// expected as kZero, and the 500'000'000 nanoseconds come out as ".5" because trailing zeros of
// the fraction are dropped.
CodeSubmission Queued() {
    CodeSubmission s;
    s.ID = "6f1c2b1e-8d0a-4c55-9a43-0e9b8f1a2d3c";
    s.Code = "print 1";
    s.Language = "python";
    s.Status = std::string(kStatusQueued);
    s.QueuedAt = Timestamp::FromUnix(k2023, 500'000'000, 0);
    return s;
}

TEST(JsonWriterTest, EncodesValuesToExactBytes) {
    struct Case {
        std::string name;
        // A variant lets unrelated types share one table; it remembers which type a row holds, and
        // the loop below uses that to call EncodeJSON with the type itself.
        Encodable value;
        std::string expected;
    };
    // The start of each record made from Queued(), up to and including the comma after language.
    // Input and args follow directly, so the split has to be here for those rows to insert their
    // members.
    const std::string queuedHead =
        R"({"id":"6f1c2b1e-8d0a-4c55-9a43-0e9b8f1a2d3c","code":"print 1","language":"python",)";
    // The two unset times as they stand between queuedAt and output, with the comma that output
    // needs before it.
    const std::string zeroes =
        std::string(R"("startedAt":")") + kZero + R"(","completedAt":")" + kZero + R"(",)";

    CodeSubmission withInput = Queued();
    // A real newline in the value; the raw literal in the expected text holds a backslash and an
    // n, which is the escaped form.
    withInput.Input = "5\n7";
    CodeSubmission finished = Queued();
    finished.Status = std::string(kStatusCompleted);
    // The offset changes how the time is shown, not the instant: one second after k2023 is
    // 22:13:21 in UTC and is written as 23:13:21+01:00. QueuedAt keeps offset 0, so one record
    // mixes both forms.
    finished.StartedAt = Timestamp::FromUnix(k2023 + 1, 0, 3600);
    finished.CompletedAt = Timestamp::FromUnix(k2023 + 3, 500'000'000, 3600);
    finished.Output = "1\n";
    finished.ExecutionTime = 2.5;
    CodeSubmission measured = finished;
    measured.Status = std::string(kStatusFailed);
    measured.ExitCode = -1;  // negative codes are whole numbers too
    measured.CPUTime = 0.125;
    // Does not fit in 32 bits (the unsigned limit is 4'294'967'295), so a narrower type on the way
    // to the text would change the digits.
    measured.PeakMemory = 5'000'000'000;
    measured.CloseInput = true;  // never written
    CodeSubmission limited = measured;
    limited.Limits = RunLimits{.TimeSeconds = 1.5, .Memory = "64m", .Processes = 5};
    CodeSubmission noLimitSet = Queued();
    // Limits with nothing set differ from no limits at all: this record is written with
    // "limits":{} while the plain queued one has no such member.
    noLimitSet.Limits = RunLimits{};
    // Copied from finished, not from measured, so that cpuTime and peakMemory are still unknown.
    // Zero is a real exit code and must not be taken for a missing one.
    CodeSubmission exitOnly = finished;
    exitOnly.ExitCode = 0;
    CodeSubmission withArgs = withInput;
    // An empty argument has to stay in the list as "", since dropping it would shift the ones
    // after it. The last one needs its quotes and its newline escaped.
    withArgs.Args = std::vector<std::string>{"a b", "", "\"$(x)\"\n"};
    CodeSubmission noArgs = Queued();
    // A list that is set but empty, as opposed to the unset one in Queued(), which writes no args
    // member.
    noArgs.Args = std::vector<std::string>();
    CodeSubmission echoed = Queued();
    echoed.Memory = "64m";
    echoed.CPU = "0.5";
    // Small enough to need an exponent, which shows that a record's figures follow the same number
    // format as WritesShortestFloats checks.
    echoed.ExecutionTime = 1e-7;

    const Case cases[] = {
        {"freshly queued: member order, no input/memory/cpu/executionTime", Queued(),
         queuedHead + R"("status":"queued","queuedAt":"2023-11-14T22:13:20.5Z",)" + zeroes +
             R"("output":""})" + "\n"},
        {"input right after language", withInput,
         queuedHead + R"("input":"5\n7","status":"queued","queuedAt":"2023-11-14T22:13:20.5Z",)" +
             zeroes + R"("output":""})" + "\n"},
        {"args right after input, each as a string", withArgs,
         queuedHead + R"("input":"5\n7","args":["a b","","\"$(x)\"\n"],"status":"queued",)" +
             R"("queuedAt":"2023-11-14T22:13:20.5Z",)" + zeroes + R"("output":""})" + "\n"},
        {"an empty args list is shown: the request had one", noArgs,
         queuedHead + R"("args":[],"status":"queued","queuedAt":"2023-11-14T22:13:20.5Z",)" +
             zeroes + R"("output":""})" + "\n"},
        {"finished run in a zone one hour east", finished,
         queuedHead +
             R"("status":"completed","queuedAt":"2023-11-14T22:13:20.5Z",)"
             R"("startedAt":"2023-11-14T23:13:21+01:00","completedAt":"2023-11-14T23:13:23.5+01:00",)"
             R"("output":"1\n","executionTime":2.5})" +
             "\n"},
        {"what the run ended with and used, after executionTime", measured,
         queuedHead +
             R"("status":"failed","queuedAt":"2023-11-14T22:13:20.5Z",)"
             R"("startedAt":"2023-11-14T23:13:21+01:00","completedAt":"2023-11-14T23:13:23.5+01:00",)"
             R"("output":"1\n","executionTime":2.5,"exitCode":-1,"cpuTime":0.125,)"
             R"("peakMemory":5000000000})" +
             "\n"},
        {"the request's limits last, only those it set", limited,
         queuedHead +
             R"("status":"failed","queuedAt":"2023-11-14T22:13:20.5Z",)"
             R"("startedAt":"2023-11-14T23:13:21+01:00","completedAt":"2023-11-14T23:13:23.5+01:00",)"
             R"("output":"1\n","executionTime":2.5,"exitCode":-1,"cpuTime":0.125,)"
             R"("peakMemory":5000000000,"limits":{"timeSeconds":1.5,"memory":"64m","processes":5}})" +
             "\n"},
        {"empty limits as given", noLimitSet,
         queuedHead + R"("status":"queued","queuedAt":"2023-11-14T22:13:20.5Z",)" + zeroes +
             R"("output":"","limits":{}})" + "\n"},
        {"exit code zero is written, unknown figures are not", exitOnly,
         queuedHead +
             R"("status":"completed","queuedAt":"2023-11-14T22:13:20.5Z",)"
             R"("startedAt":"2023-11-14T23:13:21+01:00","completedAt":"2023-11-14T23:13:23.5+01:00",)"
             R"("output":"1\n","executionTime":2.5,"exitCode":0})" +
             "\n"},
        {"client memory and cpu echoed", echoed,
         queuedHead + R"("status":"queued","queuedAt":"2023-11-14T22:13:20.5Z",)" + zeroes +
             R"("output":"","memory":"64m","cpu":"0.5","executionTime":1e-7})" + "\n"},
        {"empty record", CodeSubmission{},
         std::string(R"({"id":"","code":"","language":"","status":"","queuedAt":")") + kZero +
             R"(",)" + zeroes + R"("output":""})" + "\n"},
        {"submission response",
         SubmissionResponse{"abc", "queued", "Code submission accepted and queued for execution"},
         R"({"id":"abc","status":"queued","message":"Code submission accepted and queued for execution"})"
         "\n"},
        {"running status push", NewStatusMessage("running", "", ""),
         R"({"type":"status","content":{"status":"running"}})"
         "\n"},
        {"status push with memory and cpu", NewStatusMessage("completed", "1m", "2"),
         R"({"type":"status","content":{"status":"completed","memory":"1m","cpu":"2"}})"
         "\n"},
        {"system message", NewSystemMessage("Connection will close in 5 seconds"),
         R"({"type":"system","content":"Connection will close in 5 seconds"})"
         "\n"},
        {"output with <>& and tab", NewOutputMessage("<a href=\"x\">&\tb</a>", false),
         R"({"type":"output","content":{"text":"\u003ca href=\"x\"\u003e\u0026\tb\u003c/a\u003e","isError":false}})"
         "\n"},
        {"stderr output", NewOutputMessage("oops\n", true),
         R"({"type":"output","content":{"text":"oops\n","isError":true}})"
         "\n"},
        {"first half of a split euro sign", NewOutputMessage("a\xE2", false),
         R"({"type":"output","content":{"text":"a\ufffd","isError":false}})"
         "\n"},
        {"second half of a split euro sign",
         NewOutputMessage("\x82\xAC"
                          "b",
                          false),
         R"({"type":"output","content":{"text":"\ufffd\ufffdb","isError":false}})"
         "\n"},
        {"timeout error", NewErrorMessage("timeout", "Execution timed out after 10s"),
         R"({"type":"error","content":{"errorType":"timeout","message":"Execution timed out after 10s"}})"
         "\n"},
        {"map in ascending byte order",
         StringMap{{"status", "ok"}, {"b", "2"}, {"B", "1"}, {"\xC3\xA9", "e"}},
         "{\"B\":\"1\",\"b\":\"2\",\"status\":\"ok\",\"\xC3\xA9\":\"e\"}\n"},
        {"empty map", StringMap{}, "{}\n"},
        {"list of maps",
         std::vector<StringMap>{{{"name", "python"}, {"extension", ".py"}}, {{"name", "go"}}},
         R"([{"extension":".py","name":"python"},{"name":"go"}])"
         "\n"},
        {"empty list", std::vector<StringMap>{}, "[]\n"},
    };
    for (const Case& c : cases) {
        // The generic lambda is compiled once per alternative, so a type added to Encodable needs
        // an EncodeJSON that accepts it or this file does not build.
        const std::string encoded =
            std::visit([](const auto& v) { return EncodeJSON(v); }, c.value);
        // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the name
        // tells which one failed.
        EXPECT_EQ(encoded, c.expected) << c.name;
    }
}

TEST(JsonWriterTest, OutputSplitAcrossPiecesIsIntactWhenCollected) {
    const std::string first = "a\xE2";
    // The literal is broken before the b because a hex escape takes as many hex digits as follow,
    // and b is one: \xACb would be read as a single number.
    const std::string second =
        "\x82\xAC"
        "b";
    CodeSubmission s;
    s.Output = first + second;
    const std::string encoded = EncodeJSON(s);
    // Looks for the output member alone, so the other members of this otherwise default record do
    // not matter here.
    EXPECT_NE(encoded.find("\"output\":\"a\xE2\x82\xAC"
                           "b\""),
              std::string::npos)
        << encoded;
}

TEST(JsonWriterTest, EscapesText) {
    struct Case {
        std::string text;
        // The expected text with its surrounding quotes, which AppendJSONString writes itself.
        std::string quoted;
    };
    const Case cases[] = {
        {"plain ASCII ~", R"("plain ASCII ~")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1F", 3), R"("\u0000\u0001\u001f")"},
        {"\x0B\x1B", R"("\u000b\u001b")"},
        {"<>&", R"("\u003c\u003e\u0026")"},
        {"\x7F", "\"\x7F\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                   // U+FFFD itself is valid
        {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},           // U+10FFFF
        {"x\xE2\x80\xA8y\xE2\x80\xA9", R"("x\u2028y\u2029")"},  // line and paragraph separators
        {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // their neighbours
        {"\xFF", R"("\ufffd")"},
        {"\x80", R"("\ufffd")"},  // stray continuation byte
        {"\xC3", R"("\ufffd")"},  // truncated at the end
        {"\xC3(", R"("\ufffd(")"},
        {"\xE2\x82", R"("\ufffd\ufffd")"},
        {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
        {"\xE2(\xA1", R"("\ufffd(\ufffd")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},  // overlong '/'
        {"\xC1\xBF", R"("\ufffd\ufffd")"},
        {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
        {"\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong, four bytes
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // U+D800 encoded
        {"\xED\xBF\xBF", R"("\ufffd\ufffd\ufffd")"},            // U+DFFF encoded
        {"\xED\x9F\xBF", "\"\xED\x9F\xBF\""},                   // U+D7FF is fine
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\xF8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
        {"ok\xFF<", R"("ok\ufffd\u003c")"},
    };
    for (const Case& c : cases) {
        // Starts with some text to show that the function appends and leaves what is already in
        // the string alone.
        std::string out = "prefix";
        AppendJSONString(out, c.text);
        EXPECT_EQ(out, "prefix" + c.quoted) << c.quoted;
    }
}

TEST(JsonWriterTest, WritesShortestFloats) {
    struct Case {
        double value;
        std::string text;
    };
    // The digits are the fewest that read back as the same double. Zero aside, magnitudes from
    // 1e-6 up to but not including 1e21 are written without an exponent, and the others with one:
    // 1e-6 gives 0.000001 but 9.99e-7 keeps its exponent, and 9.999999999999999e20 is filled up
    // with zeros while 1e21 becomes 1e+21. Negative zero keeps its sign. JSON has no number for
    // infinity or NaN, so both become null.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {12.0, "12"},
        {2.5, "2.5"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.123456789, "0.123456789"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1234.5678, "1234.5678"},
        {1e-6, "0.000001"},
        {1e-5, "0.00001"},
        {0.000123, "0.000123"},
        {9.99e-7, "9.99e-7"},
        {1e-7, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {1.23e-18, "1.23e-18"},
        {5e-324, "5e-324"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {9.999999999999999e20, "999999999999999900000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {-1e21, "-1e+21"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const Case& c : cases) {
        std::string out;
        AppendJSONNumber(out, c.value);
        EXPECT_EQ(out, c.text);
    }
}

}  // namespace
}  // namespace tavrel::models
