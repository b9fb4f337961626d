#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/test_case.hpp"
#include "utils/result.hpp"

namespace tavrel::models {

// The "testCases" member of a submit request body, read as DecodeCodeSubmission reads the
// others (its key matched exactly or without regard to ASCII letter case, the last of several
// spellings winning, null leaving it unset; invalid UTF-8 and lone surrogate escapes becoming
// U+FFFD): nothing when absent or null, else a list of 1 to `maxCases` objects with a string
// "input" and an optional string "expectedOutput" (null: absent; keys matched alike). Call it on
// a body that DecodeCodeSubmission accepted. Every error starts with "testCases" and names the
// member for the client ("testCases[2].input must be a string").
Result<std::optional<std::vector<TestCase>>> DecodeTestCases(std::string_view body,
                                                             std::size_t maxCases);

// True when `error`, from DecodeTestCases, is worded for the client (all of them are).
bool RefusesTestCases(const Error& error);

// The cases as a JSON list in DecodeTestCases' form ({"input":...,"expectedOutput":...} each,
// no line end): what a store keeps.
std::string EncodeTestCases(const std::vector<TestCase>& cases);

// Appends the results as the record's "testResults" list (no key): one object per case with
// status, exitCode, executionTime, cpuTime, peakMemory and output, in that order, each optional
// member left out when unknown.
void AppendTestResults(std::string& out, const std::vector<TestResult>& results);

// The results as a store keeps them: AppendTestResults' list, but each output under
// "outputBase64" as base64 of its bytes, so that bytes which are not UTF-8 (which a reply shows
// as \ufffd) and every other byte read back as they were, and the reply stays the same.
std::string EncodeStoredTestResults(const std::vector<TestResult>& results);

// Results as EncodeStoredTestResults writes them, read back. Errors: text of another form.
Result<std::vector<TestResult>> DecodeStoredTestResults(std::string_view text);

}  // namespace tavrel::models
