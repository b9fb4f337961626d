/*
 * Reads and writes test cases and their results as JSON: cases in the form a request carries,
 * results in one form for replies and another for storage. Reading streams through Boost.JSON's
 * basic_parser into a handler that fills the structs as events arrive, so no JSON tree is built.
 * Both result writers share appendResults, while ResultsHandler accepts the stored form alone; a
 * member renamed or added in one must follow in the other, or stored results stop reading back.
 * The decoders turn parse errors and standard exceptions into an Error.
 */
#include "models/test_case_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>

#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/test_cases_reader.hpp"
#include "models/utf8.hpp"
#include "utils/base64.hpp"
#include "utils/strings.hpp"

namespace tavrel::models {
namespace {

namespace json = boost::json;

constexpr std::size_t kMaxDepth = 1000;  // as the record's decoder

// Meant for a complete string: the parser may deliver text in pieces, and a character split
// between two of them would look invalid in each. Valid text is moved, not copied.
std::string validText(std::string text) {
    return utf8::IsValid(text) ? std::move(text) : utf8::ReplaceInvalid(text);
}

// SAX handler for a list of results as EncodeStoredTestResults writes them: depth 1 is the list,
// 2 a result's object.
class ResultsHandler {
  public:
    // basic_parser requires these four limits from its handler; the largest size_t means no
    // practical bound.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    std::vector<TestResult>& Results() { return results_; }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    // An object may open only directly inside the list, so both a top-level object and one nested
    // in a result are refused. The new entry is what results_.back() refers to until the object
    // ends; members that never arrive keep their defaults.
    bool on_object_begin(json::error_code& ec) {
        if (depth_ != 1) {
            return fail(ec);
        }
        results_.emplace_back();
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&) {
        --depth_;
        return true;
    }
    // Only the outermost value may be a list. Together with the check on objects, this keeps
    // depth_ from 0 to 2.
    bool on_array_begin(json::error_code& ec) {
        if (depth_ != 0) {
            return fail(ec);
        }
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        --depth_;
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    // Receives the last piece of a key, after any on_key_part calls. member_ then names the value
    // that follows, and key_ is cleared because a moved-from string has no specified content.
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        key_.append(s.data(), s.size());
        member_ = std::move(key_);
        key_.clear();
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        text_.append(s.data(), s.size());
        // The text is taken and the buffer emptied before any check, so the next string starts
        // clean.
        std::string value = validText(std::move(text_));
        text_.clear();
        // Refuses a string that is the whole document or an item of the list; past this point a
        // result exists for back() to return.
        if (depth_ != 2) {
            return fail(ec);
        }
        if (member_ == "status") {
            results_.back().Status = std::move(value);
        } else if (member_ == "outputBase64") {
            // The decoded bytes are kept as they are, without UTF-8 replacement, since a program
            // may print any bytes.
            auto output = utils::Base64Decode(value);
            if (!output) {
                return fail(ec);
            }
            results_.back().Output = std::move(*output);
        } else {
            return fail(ec);
        }
        return true;
    }
    bool on_number_part(json::string_view s, json::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    // The three number callbacks drop the parsed value and pass on the text. The member decides
    // the type, not the spelling: an executionTime of 2 arrives here, one of 0.25 in on_double.
    bool on_int64(std::int64_t, json::string_view s, json::error_code& ec) {
        return onNumber(s, ec);
    }
    bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) {
        return onNumber(s, ec);
    }
    bool on_double(double, json::string_view s, json::error_code& ec) { return onNumber(s, ec); }
    bool on_bool(bool, json::error_code& ec) { return fail(ec); }
    bool on_null(json::error_code& ec) { return fail(ec); }
    // Required by the parser's handler interface; comments are off by default in parse_options and
    // are not turned on here.
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

  private:
    // Joins the last piece of a number to the earlier ones, then converts the whole text by the
    // member's type.
    bool onNumber(json::string_view s, json::error_code& ec) {
        number_.append(s.data(), s.size());
        const std::string text = std::move(number_);
        number_.clear();
        if (depth_ != 2) {
            return fail(ec);
        }
        const char* end = text.data() + text.size();
        TestResult& result = results_.back();
        if (member_ == "exitCode" || member_ == "peakMemory") {
            std::int64_t value = 0;
            // An integer must use up the whole text: 1.5 stops at the point and 1e3 at the e, and
            // both are refused.
            if (std::from_chars(text.data(), end, value).ptr != end) {
                return fail(ec);
            }
            (member_ == "exitCode" ? result.ExitCode : result.PeakMemory) = value;
            return true;
        }
        double value = 0.0;
        if (std::from_chars(text.data(), end, value).ptr != end) {
            return fail(ec);
        }
        if (member_ == "executionTime") {
            result.ExecutionTime = value;
        } else if (member_ == "cpuTime") {
            result.CPUTime = value;
        } else {
            return fail(ec);
        }
        return true;
    }

    // Stops the parse: the parser needs the error code set when a callback returns false. Which
    // code it is does not matter, as DecodeStoredTestResults replaces it with one fixed message.
    bool fail(json::error_code& ec) {
        ec = json::error::syntax;
        return false;
    }

    // Open containers around the current position: 0 outside the list, 1 in it, 2 in a result.
    std::size_t depth_ = 0;
    std::vector<TestResult> results_;
    // The key of the value being read; the three strings after it collect pieces of a key, a
    // string or a number until its last piece arrives.
    std::string member_;
    std::string key_;
    std::string text_;
    std::string number_;
};

// The results as a list of objects; each output as its reply shows it, or as base64 of its bytes.
void appendResults(std::string& out, const std::vector<TestResult>& results, bool stored) {
    out.push_back('[');
    for (std::size_t i = 0; i < results.size(); ++i) {
        const TestResult& r = results[i];
        if (i > 0) {
            out.push_back(',');
        }
        out.append("{\"status\":");
        AppendJSONString(out, r.Status);
        if (r.ExitCode) {
            out.append(",\"exitCode\":").append(std::to_string(*r.ExitCode));
        }
        // Written even when it is 0, unlike the executionTime of a submission.
        out.append(",\"executionTime\":");
        AppendJSONNumber(out, r.ExecutionTime);
        if (r.CPUTime) {
            out.append(",\"cpuTime\":");
            AppendJSONNumber(out, *r.CPUTime);
        }
        if (r.PeakMemory) {
            out.append(",\"peakMemory\":").append(std::to_string(*r.PeakMemory));
        }
        if (stored) {
            // Base64 text has no character that JSON escapes, so it goes between the quotes
            // directly.
            out.append(",\"outputBase64\":\"").append(utils::Base64Encode(r.Output)).append("\"");
        } else {
            out.append(",\"output\":");
            AppendJSONString(out, r.Output);
        }
        out.push_back('}');
    }
    out.push_back(']');
}

}  // namespace

Result<std::optional<std::vector<TestCase>>> DecodeTestCases(std::string_view body,
                                                             std::size_t maxCases) {
    try {
        // Must outlive the parse, which reads from this copy and not from `body`.
        const std::string prepared = WithoutLoneSurrogates(body);
        json::parse_options options;
        options.max_depth = kMaxDepth;
        // Lets malformed bytes through to the handler, where they can be replaced, instead of
        // ending the parse with an error.
        options.allow_invalid_utf8 = true;
        // The arguments after the options go to the handler's constructor, which is how it learns
        // the bound.
        json::basic_parser<TestCasesReader> parser(options, maxCases);
        json::error_code ec;
        (void)parser.write_some(false, prepared.data(), prepared.size(), ec);
        if (ec) {
            // The handler's own message says which member was wrong, so it comes before the
            // general one, which is left for errors the parser found itself.
            if (!parser.handler().error().empty()) {
                return Error{parser.handler().error()};
            }
            return Error{"testCases could not be read: malformed JSON"};
        }
        return std::move(parser.handler().Cases());
    } catch (const std::exception& e) {
        return Error{std::string("testCases could not be read: ") + e.what()};
    }
}

// Tests the prefix alone, so an error message added to DecodeTestCases must also start with
// "testCases" to be recognised.
bool RefusesTestCases(const Error& error) {
    return error.message.starts_with("testCases");
}

std::string EncodeTestCases(const std::vector<TestCase>& cases) {
    std::string out = "[";
    for (const TestCase& c : cases) {
        // The text holds only the opening bracket until the first case is written, so a size above
        // 1 means a comma is due.
        if (out.size() > 1) {
            out.push_back(',');
        }
        out.append("{\"input\":");
        AppendJSONString(out, c.Input);
        // An expected output that is set but empty is written as "", which differs from none: the
        // first is compared with the program's output, the second is not.
        if (c.ExpectedOutput) {
            out.append(",\"expectedOutput\":");
            AppendJSONString(out, *c.ExpectedOutput);
        }
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

void AppendTestResults(std::string& out, const std::vector<TestResult>& results) {
    appendResults(out, results, false);
}

std::string EncodeStoredTestResults(const std::vector<TestResult>& results) {
    std::string out;
    appendResults(out, results, true);
    return out;
}

// Skips the surrogate rewriting that DecodeTestCases does, as AppendJSONString and base64 never
// produce a surrogate escape. The text [] gives an empty list; on an error, results read so far
// are dropped with the parser.
Result<std::vector<TestResult>> DecodeStoredTestResults(std::string_view text) {
    try {
        json::parse_options options;
        options.max_depth = kMaxDepth;
        options.allow_invalid_utf8 = true;
        json::basic_parser<ResultsHandler> parser(options);
        json::error_code ec;
        (void)parser.write_some(false, text.data(), text.size(), ec);
        if (ec) {
            return Error{"test results: not the form they are written in"};
        }
        return std::move(parser.handler().Results());
    } catch (const std::exception& e) {
        return Error{std::string("test results: ") + e.what()};
    }
}

}  // namespace tavrel::models
