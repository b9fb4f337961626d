#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/error.hpp>
#include <boost/json/string_view.hpp>

#include "models/test_case.hpp"
#include "models/utf8.hpp"
#include "utils/strings.hpp"

namespace tavrel::models {

// Boost.JSON SAX handler for a submit body's top-level "testCases" member alone, every other
// member skipped, read as DecodeTestCases promises. The record's decoder feeds it the events of
// its own pass (one read of the body); DecodeTestCases runs it on its own. On the first thing
// that is not a list of cases it fails the parse with error() worded for the client; cases()
// holds the last testCases list, unset when there was none or it was null.
// Depth 1 is the body's object, 2 the list, 3 a case's object.
class TestCasesReader {
  public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit TestCasesReader(std::size_t maxCases) : maxCases_(maxCases) {}

    const std::string& error() const { return error_; }
    std::optional<std::vector<TestCase>>& Cases() { return cases_; }

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_object_begin(boost::json::error_code& ec) {
        if (atList()) {
            return failList(ec);
        }
        if (inList() && depth_ == 2) {
            if (cases_->size() == maxCases_) {
                return failList(ec);
            }
            cases_->emplace_back();
        } else if (atCaseMember()) {
            return failMember(ec);
        }
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, boost::json::error_code&) {
        --depth_;
        return true;
    }

    bool on_array_begin(boost::json::error_code& ec) {
        if (atList()) {
            cases_.emplace();  // a later member wins
            listOpen_ = true;
            ++depth_;
            return true;
        }
        if (inList() && depth_ == 2) {
            return failItem(ec);
        }
        if (atCaseMember()) {
            return failMember(ec);
        }
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, boost::json::error_code& ec) {
        --depth_;
        if (listOpen_ && depth_ == 1) {
            listOpen_ = false;
            member_ = false;
            if (cases_->empty()) {
                return failList(ec);
            }
        }
        return true;
    }

    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (depth_ == 1 || (inList() && depth_ == 3)) {
            key_.append(s.data(), s.size());
        }
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
        if (depth_ == 1) {
            key_.append(s.data(), s.size());
            member_ = keyMatches(key_, "testCases");
            key_.clear();
        } else if (inList() && depth_ == 3) {
            key_.append(s.data(), s.size());
            return lookupCaseMember(ec);
        }
        return true;
    }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (atCaseMember()) {
            text_.append(s.data(), s.size());
        }
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
        if (atList()) {
            return failList(ec);
        }
        if (inList() && depth_ == 2) {
            return failItem(ec);
        }
        if (!atCaseMember()) {
            return true;
        }
        text_.append(s.data(), s.size());
        std::string value = validText(std::move(text_));
        text_.clear();
        if (field_ == Field::kInput) {
            cases_->back().Input = std::move(value);
        } else {
            cases_->back().ExpectedOutput = std::move(value);
        }
        return true;
    }

    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code& ec) {
        return onOther(ec);
    }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code& ec) {
        return onOther(ec);
    }
    bool on_double(double, boost::json::string_view, boost::json::error_code& ec) {
        return onOther(ec);
    }
    bool on_bool(bool, boost::json::error_code& ec) { return onOther(ec); }
    // null leaves the member, or the case's member, as it was; it is not a case.
    bool on_null(boost::json::error_code& ec) {
        if (inList() && depth_ == 2) {
            return failItem(ec);
        }
        return true;
    }

    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  private:
    enum class Field { kInput, kExpectedOutput };

    // A key matches `name` exactly or, failing that, without regard to ASCII letter case.
    static bool keyMatches(std::string_view key, std::string_view name) {
        return utils::EqualsIgnoreCase(key, name);
    }
    static std::string validText(std::string text) {
        return utf8::IsValid(text) ? std::move(text) : utf8::ReplaceInvalid(text);
    }
    // A key as an error quotes it: cut, so that a huge one is not sent back whole.
    static std::string shownKey(std::string key) {
        constexpr std::size_t kShown = 40;
        if (key.size() > kShown) {
            key = key.substr(0, kShown) + "\u2026";
        }
        return validText(std::move(key));
    }

    // The value about to be read is the testCases member itself.
    bool atList() const { return depth_ == 1 && member_ && !listOpen_; }
    // Reading the items of the list.
    bool inList() const { return listOpen_; }
    // The value about to be read is a member of a case.
    bool atCaseMember() const { return inList() && depth_ == 3; }

    bool onOther(boost::json::error_code& ec) {
        if (atList()) {
            return failList(ec);
        }
        if (inList() && depth_ == 2) {
            return failItem(ec);
        }
        if (atCaseMember()) {
            return failMember(ec);
        }
        return true;
    }

    bool lookupCaseMember(boost::json::error_code& ec) {
        std::string key = std::move(key_);
        key_.clear();
        if (keyMatches(key, "input")) {
            field_ = Field::kInput;
            return true;
        }
        if (keyMatches(key, "expectedOutput")) {
            field_ = Field::kExpectedOutput;
            return true;
        }
        return fail(itemName() + "." + shownKey(std::move(key)) +
                        " is not a member of a test case: the members are input and "
                        "expectedOutput",
                    ec);
    }

    std::string itemName() const { return "testCases[" + std::to_string(cases_->size() - 1) + "]"; }

    bool failList(boost::json::error_code& ec) {
        return fail("testCases must be a list of 1 to " + std::to_string(maxCases_) +
                        " objects with an \"input\" and an optional \"expectedOutput\"",
                    ec);
    }
    bool failItem(boost::json::error_code& ec) {
        return fail("testCases[" + std::to_string(cases_->size()) + "] must be an object", ec);
    }
    bool failMember(boost::json::error_code& ec) {
        return fail(
            itemName() + "." +
                (field_ == Field::kInput ? std::string("input") : std::string("expectedOutput")) +
                " must be a string",
            ec);
    }

    bool fail(std::string message, boost::json::error_code& ec) {
        error_ = std::move(message);
        ec = boost::json::error::syntax;
        return false;
    }

    const std::size_t maxCases_;
    std::size_t depth_ = 0;  // open objects and arrays
    bool member_ = false;    // the member being read at depth 1 is testCases
    bool listOpen_ = false;  // its list is open
    Field field_ = Field::kInput;
    std::optional<std::vector<TestCase>> cases_;
    std::string key_;
    std::string text_;
    std::string error_;
};

}  // namespace tavrel::models
