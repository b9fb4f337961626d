#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::models {

// The statuses of one test case's result.
inline constexpr std::string_view kCasePassed = "passed";  // its output matched the expected one
inline constexpr std::string_view kCaseFailed = "failed";  // it exited 0, its output did not match
// It exited 0 and the case named no expected output: nothing to compare.
inline constexpr std::string_view kCaseCompleted = "completed";
inline constexpr std::string_view kCaseError = "error";  // a non-zero exit, or it could not run
inline constexpr std::string_view kCaseTimedOut = "timedOut";
inline constexpr std::string_view kCaseMemoryLimit = "memoryLimit";

// The most cases one submission may carry unless MAX_TEST_CASES says otherwise.
inline constexpr std::int64_t kDefaultMaxTestCases = 100;

// One input a submission's program is run against, and what it should print for it.
struct TestCase {
    std::string Input{};  // written to standard input followed by a line feed, unless empty
    std::optional<std::string> ExpectedOutput{};

    friend bool operator==(const TestCase&, const TestCase&) = default;
};

// How the program did on one test case. Measured by the service, never taken from a request.
struct TestResult {
    std::string Status{};                      // one of the kCase statuses
    std::optional<std::int64_t> ExitCode{};    // absent when the program did not end by itself
    double ExecutionTime = 0.0;                // seconds, from its start to its end
    std::optional<double> CPUTime{};           // seconds
    std::optional<std::int64_t> PeakMemory{};  // bytes
    std::string Output{};                      // standard output and error together

    friend bool operator==(const TestResult&, const TestResult&) = default;
};

// What a terminal is told as each case ends: {"index":i,"status":...}, the case's place in the
// list (from 0) and its result's status.
struct CaseMessage {
    std::int64_t Index = 0;
    std::string Status{};

    friend bool operator==(const CaseMessage&, const CaseMessage&) = default;
};

// True when `actual` and `expected` read the same once white space (space, tab, carriage return,
// vertical tab, form feed) at the end of each line and empty lines at the end are left out.
bool OutputsMatch(std::string_view actual, std::string_view expected);

}  // namespace tavrel::models
