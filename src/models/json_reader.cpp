#include "models/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>

#include "models/test_cases_reader.hpp"
#include "models/timestamp.hpp"
#include "models/utf8.hpp"
#include "utils/hex.hpp"

namespace tavrel::models {
namespace {

namespace json = boost::json;

// Deep enough for any honest message, shallow enough that Boost.JSON's recursive descent stays
// far from the end of a thread's stack (also under the sanitizers).
constexpr std::size_t kMaxDepth = 1000;

using StringList = std::optional<std::vector<std::string>>;
using FieldTarget = std::variant<std::string*, Timestamp*, double*, bool*, std::int64_t*,
                                 StringList*, std::optional<RunLimits>*, std::vector<SourceFile>*>;

// The members of "limits", as an error names them.
enum class LimitMember { kTimeSeconds, kMemory, kOutputBytes, kProcesses };
constexpr std::array<std::pair<std::string_view, LimitMember>, 4> kLimitMembers{{
    {"timeSeconds", LimitMember::kTimeSeconds},
    {"memory", LimitMember::kMemory},
    {"outputBytes", LimitMember::kOutputBytes},
    {"processes", LimitMember::kProcesses},
}};

// The members of an item of "files".
enum class FileMember { kName, kContent };
constexpr std::array<std::pair<std::string_view, FileMember>, 2> kFileMembers{{
    {"name", FileMember::kName},
    {"content", FileMember::kContent},
}};

// Ties a key to the place its value goes. The pointer type held in the variant decides which kind
// of JSON value is accepted, and the place must outlive the parse.
struct Field {
    std::string_view name;
    FieldTarget target;
};

// Folds only A to Z, so bytes outside ASCII must match exactly and the result does not depend on
// the locale.
bool EqualsIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// The input as the parser gets it, plus what the parser's callbacks cannot tell.
struct Prepared {
    std::string rewritten;  // a copy, made only when a lone surrogate escape had to be replaced
    // Views the caller's input, or the rewritten copy once there is one; the input must stay alive
    // while this is used.
    std::string_view text;
    // Ascending and without duplicates, as the binary search in assignTimestamp needs.
    std::vector<std::size_t> escapedStrings;  // ordinal numbers of strings that hold an escape
};

// The code unit of "\uXXXX" at s[i], or -1 when there is none.
long CodeUnitAt(std::string_view s, std::size_t i) {
    // Also covers an index at or past the end, which Prepare passes when it looks for the second
    // half of a pair.
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') {
        return -1;
    }
    long unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int h = utils::HexDigitValue(s[k]);
        if (h < 0) {
            return -1;
        }
        unit = unit * 16 + h;
    }
    return unit;
}

// Boost.JSON rejects a lone UTF-16 surrogate escape, where the decoder must produce U+FFFD, so
// such escapes are rewritten to \ufffd before parsing. The same walk notes which strings carry an
// escape: a timestamp is checked on its raw text, and an escaped one is never valid RFC 3339.
// In well-formed JSON a quote outside a string always opens one, so this walk sees the same
// strings, in the same order, as the parser; where the input is malformed the parser fails anyway.
// Without `noteEscapes` that list stays empty (a batch's check needs only the text).
Prepared Prepare(std::string_view input, bool noteEscapes = true) {
    Prepared p;
    p.text = input;
    bool inString = false;
    std::size_t ordinal = 0;
    std::size_t i = 0;
    while (i < input.size()) {
        const char c = input[i];
        if (!inString) {
            inString = c == '"';
            ++i;
            continue;
        }
        if (c == '"') {
            inString = false;
            ++ordinal;
            ++i;
            continue;
        }
        if (c != '\\') {
            ++i;
            continue;
        }
        if (noteEscapes && (p.escapedStrings.empty() || p.escapedStrings.back() != ordinal)) {
            p.escapedStrings.push_back(ordinal);
        }
        const long unit = CodeUnitAt(input, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            i += unit < 0 ? 2 : 6;
            continue;
        }
        const long next = CodeUnitAt(input, i + 6);
        if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            i += 12;
            continue;
        }
        if (p.rewritten.empty()) {
            p.rewritten.assign(input);
        }
        p.rewritten.replace(i + 2, 4, "fffd");
        i += 6;
    }
    if (!p.rewritten.empty()) {
        p.text = p.rewritten;
    }
    return p;
}

// SAX handler that assigns the members of the top-level object to fields in document order, so
// that the last of several spellings of a key wins.
class Handler {
  public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // Both spans are borrowed and must outlive the parse.
    Handler(std::span<const Field> fields, std::span<const std::size_t> escapedStrings)
        : fields_(fields), escapedStrings_(escapedStrings) {}

    const std::string& error() const { return error_; }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code& ec) {
        if (filesTarget() != nullptr) {
            return failFilesKind(ec);
        }
        if (inFiles()) {
            if (files_->size() == kMaxFiles) {
                return fail("files holds at most " + std::to_string(kMaxFiles) + " files", ec);
            }
            files_->emplace_back();
            hasName_ = false;
            hasContent_ = false;
            ++depth_;
            return true;
        }
        if (inFile()) {
            return failFileMember(ec);
        }
        if (auto* limits = limitsTarget()) {
            *limits = RunLimits{};  // a later "limits" replaces an earlier one whole
            limits_ = &**limits;
            ++depth_;
            return true;
        }
        if (inLimits()) {
            return failLimit(ec);
        }
        if ((depth_ == 1 && current_ != nullptr) || inList_) {
            return failType("object", ec);
        }
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, json::error_code& ec) {
        --depth_;
        if (depth_ == 1) {
            limits_ = nullptr;
        }
        if (depth_ == 2 && files_ != nullptr && (!hasName_ || !hasContent_)) {
            return fail(fileItem() + (hasName_ ? ".content" : ".name") + " is missing", ec);
        }
        return true;
    }

    bool on_array_begin(json::error_code& ec) {
        if (auto* files = filesTarget()) {
            files->clear();  // a later member wins
            files_ = files;
            ++depth_;
            return true;
        }
        if (auto refused = refuseInFilesOrLimits(ec)) {
            return *refused;
        }
        if (assigning()) {
            if (auto* const* list = std::get_if<StringList*>(&current_->target)) {
                **list = std::vector<std::string>();  // a later member wins
                inList_ = true;
                ++depth_;
                return true;
            }
        }
        if (depth_ == 0 || (depth_ == 1 && current_ != nullptr) || inList_) {
            return failType("array", ec);
        }
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        --depth_;
        inList_ = false;  // a list's items are never arrays, so this ends the list
        if (depth_ == 1) {
            files_ = nullptr;  // neither are a file's members
        }
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ == 1 || limits_ != nullptr || files_ != nullptr) {
            key_.append(s.data(), s.size());
        }
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        ++strings_;
        if (depth_ == 1) {
            key_.append(s.data(), s.size());
            current_ = lookup(key_);
            key_.clear();
        } else if (depth_ == 2 && limits_ != nullptr) {
            key_.append(s.data(), s.size());
            return lookupLimit(ec);
        } else if (depth_ == 3 && files_ != nullptr) {
            key_.append(s.data(), s.size());
            return lookupFileMember(ec);
        }
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (assigning() || inList_ || inLimits() || inFile()) {
            text_.append(s.data(), s.size());
        }
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        const std::size_t ordinal = strings_++;
        if (depth_ == 0) {
            return failType("string", ec);
        }
        if (inList_) {
            text_.append(s.data(), s.size());
            return addListItem(ec);
        }
        if (inFiles()) {
            return failFileKind(ec);
        }
        if (inFile()) {
            text_.append(s.data(), s.size());
            std::string text =
                utf8::IsValid(text_) ? std::move(text_) : utf8::ReplaceInvalid(text_);
            text_.clear();
            SourceFile& file = files_->back();
            (fileMember_ == FileMember::kName ? file.Name : file.Content) = std::move(text);
            (fileMember_ == FileMember::kName ? hasName_ : hasContent_) = true;
            return true;
        }
        if (limitsTarget() != nullptr) {
            return failLimitsKind(ec);
        }
        if (inLimits()) {
            if (limit_ != LimitMember::kMemory) {
                return failLimit(ec);
            }
            text_.append(s.data(), s.size());
            limits_->Memory = utf8::IsValid(text_) ? std::move(text_) : utf8::ReplaceInvalid(text_);
            text_.clear();
            return true;
        }
        if (!assigning()) {
            return true;
        }
        text_.append(s.data(), s.size());
        bool ok = true;
        if (auto* const* text = std::get_if<std::string*>(&current_->target)) {
            **text = utf8::IsValid(text_) ? std::move(text_) : utf8::ReplaceInvalid(text_);
        } else if (auto* const* ts = std::get_if<Timestamp*>(&current_->target)) {
            ok = assignTimestamp(**ts, ordinal, ec);
        } else {
            ok = failType("string", ec);
        }
        text_.clear();
        return ok;
    }

    bool on_number_part(json::string_view s, json::error_code&) {
        if (assigning() || inLimits()) {
            number_.append(s.data(), s.size());
        }
        return true;
    }
    bool on_int64(std::int64_t v, json::string_view s, json::error_code& ec) {
        return onNumber(static_cast<double>(v), s, ec);
    }
    bool on_uint64(std::uint64_t v, json::string_view s, json::error_code& ec) {
        return onNumber(static_cast<double>(v), s, ec);
    }
    bool on_double(double v, json::string_view s, json::error_code& ec) {
        return onNumber(v, s, ec);
    }

    bool on_bool(bool value, json::error_code& ec) {
        if (depth_ == 0 || inList_) {
            return failType("bool", ec);
        }
        if (auto refused = refuseInFilesOrLimits(ec)) {
            return *refused;
        }
        if (!assigning()) {
            return true;
        }
        if (auto* const* flag = std::get_if<bool*>(&current_->target)) {
            **flag = value;
            return true;
        }
        return failType("bool", ec);
    }
    // null sets nothing, at the top and for any field but "limits", which it clears (the last
    // member wins there); it is neither a list's item nor a file's member.
    bool on_null(json::error_code& ec) {
        if (inFiles()) {
            return failFileKind(ec);
        }
        if (inList_) {
            return failType("null", ec);
        }
        if (auto* limits = limitsTarget()) {
            limits->reset();
        }
        return true;
    }

    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

  private:
    // A value is being read for a known field of the top-level object.
    bool assigning() const { return depth_ == 1 && current_ != nullptr; }

    // The error for a value that "files", one of its items, "limits" or one of its members does not
    // take where it stands; nothing when the value stands in none of them.
    std::optional<bool> refuseInFilesOrLimits(json::error_code& ec) {
        if (inFiles()) {
            return failFileKind(ec);
        }
        if (inFile()) {
            return failFileMember(ec);
        }
        if (limitsTarget() != nullptr) {
            return failLimitsKind(ec);
        }
        if (inLimits()) {
            return failLimit(ec);
        }
        return std::nullopt;
    }

    // The record's limits when the value being read at depth 1 is the "limits" member.
    std::optional<RunLimits>* limitsTarget() const {
        if (!assigning()) {
            return nullptr;
        }
        auto* const* limits = std::get_if<std::optional<RunLimits>*>(&current_->target);
        return limits == nullptr ? nullptr : *limits;
    }

    // A value is being read for a member of "limits".
    bool inLimits() const { return depth_ == 2 && limits_ != nullptr; }

    // The record's files when the value being read at depth 1 is the "files" member.
    std::vector<SourceFile>* filesTarget() const {
        if (!assigning()) {
            return nullptr;
        }
        auto* const* files = std::get_if<std::vector<SourceFile>*>(&current_->target);
        return files == nullptr ? nullptr : *files;
    }
    // An item of "files" is being read; a member of the last item is being read.
    bool inFiles() const { return depth_ == 2 && files_ != nullptr; }
    bool inFile() const { return depth_ == 3 && files_ != nullptr; }

    // "files[i]" for the item being read.
    std::string fileItem() const {
        return "files[" + std::to_string(files_->empty() ? 0 : files_->size() - 1) + "]";
    }

    bool lookupFileMember(json::error_code& ec) {
        std::string key = std::move(key_);
        key_.clear();
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& [name, member] : kFileMembers) {
                if (pass == 0 ? name == key : EqualsIgnoringASCIICase(name, key)) {
                    fileMember_ = member;
                    return true;
                }
            }
        }
        return fail(fileItem() + "." + shownKey(std::move(key)) +
                        " is not a member of a file: a file has name and content",
                    ec);
    }

    bool failFilesKind(json::error_code& ec) {
        return fail("files must be a list of at most " + std::to_string(kMaxFiles) +
                        " objects of \"name\" and \"content\"",
                    ec);
    }
    bool failFileKind(json::error_code& ec) {
        const std::size_t at = files_->size();
        return fail(
            "files[" + std::to_string(at) + "] must be an object of \"name\" and \"content\"", ec);
    }
    bool failFileMember(json::error_code& ec) {
        return fail(fileItem() + (fileMember_ == FileMember::kName ? ".name" : ".content") +
                        " must be a string",
                    ec);
    }

    bool lookupLimit(json::error_code& ec) {
        std::string key = std::move(key_);
        key_.clear();
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& [name, member] : kLimitMembers) {
                if (pass == 0 ? name == key : EqualsIgnoringASCIICase(name, key)) {
                    limit_ = member;
                    return true;
                }
            }
        }
        return fail("limits." + shownKey(std::move(key)) +
                        " is not a limit: the limits are timeSeconds, memory, outputBytes and "
                        "processes",
                    ec);
    }

    // A client's key as an error quotes it: cut, and valid UTF-8.
    static std::string shownKey(std::string key) {
        constexpr std::size_t kShown = 40;
        if (key.size() > kShown) {
            key = key.substr(0, kShown) + "\u2026";
        }
        return utf8::IsValid(key) ? key : utf8::ReplaceInvalid(key);
    }

    bool failLimitsKind(json::error_code& ec) { return fail("limits must be an object", ec); }

    // The member being read has a value of the wrong type or sign.
    bool failLimit(json::error_code& ec) {
        number_.clear();
        switch (limit_) {
            case LimitMember::kTimeSeconds:
                return fail("limits.timeSeconds must be a number greater than 0", ec);
            case LimitMember::kMemory:
                return fail("limits.memory must be a size such as \"128m\"", ec);
            case LimitMember::kOutputBytes:
                return fail("limits.outputBytes must be an integer greater than 0", ec);
            case LimitMember::kProcesses:
                return fail("limits.processes must be an integer greater than 0", ec);
        }
        return fail("limits must be an object", ec);
    }

    bool assignLimitNumber(json::error_code& ec) {
        const char* begin = number_.data();
        const char* end = begin + number_.size();
        if (limit_ == LimitMember::kTimeSeconds) {
            double value = 0.0;
            const auto res = std::from_chars(begin, end, value);
            if (res.ec != std::errc() || res.ptr != end || !std::isfinite(value) || value <= 0.0) {
                return failLimit(ec);
            }
            limits_->TimeSeconds = value;
            number_.clear();
            return true;
        }
        if (limit_ == LimitMember::kMemory) {
            return failLimit(ec);
        }
        std::int64_t value = 0;
        const auto res = std::from_chars(begin, end, value);
        if (res.ec != std::errc() || res.ptr != end || value <= 0) {
            return failLimit(ec);
        }
        (limit_ == LimitMember::kOutputBytes ? limits_->OutputBytes : limits_->Processes) = value;
        number_.clear();
        return true;
    }

    // Exact names are tried first, so a field that differs from another only in case can still be
    // reached. Otherwise "Code" and "CODE" both find "code".
    const Field* lookup(std::string_view key) const {
        for (const Field& f : fields_) {
            if (f.name == key) {
                return &f;
            }
        }
        for (const Field& f : fields_) {
            if (EqualsIgnoringASCIICase(f.name, key)) {
                return &f;
            }
        }
        return nullptr;
    }

    bool assignTimestamp(Timestamp& target, std::size_t ordinal, json::error_code& ec) {
        if (std::binary_search(escapedStrings_.begin(), escapedStrings_.end(), ordinal)) {
            return fail("field \"" + std::string(current_->name) + "\" is not RFC 3339 text", ec);
        }
        Result<Timestamp> parsed = ParseRFC3339(text_);
        if (!parsed.ok()) {
            return fail(parsed.error().message, ec);
        }
        target = parsed.value();
        return true;
    }

    bool onNumber(double approx, json::string_view s, json::error_code& ec) {
        if (depth_ == 0 || inList_) {
            return failType("number", ec);
        }
        if (inFiles()) {
            return failFileKind(ec);
        }
        if (inFile()) {
            return failFileMember(ec);
        }
        if (limitsTarget() != nullptr) {
            return failLimitsKind(ec);
        }
        if (inLimits()) {
            number_.append(s.data(), s.size());
            return assignLimitNumber(ec);
        }
        if (!assigning()) {
            return true;
        }
        number_.append(s.data(), s.size());
        if (auto* const* integer = std::get_if<std::int64_t*>(&current_->target)) {
            return assignInteger(**integer, ec);
        }
        double* const* target = std::get_if<double*>(&current_->target);
        if (target == nullptr) {
            number_.clear();
            return failType("number", ec);
        }
        // Boost's own conversion may be off by an ulp; from_chars rounds correctly.
        double value = 0.0;
        const auto res = std::from_chars(number_.data(), number_.data() + number_.size(), value);
        if (res.ec == std::errc::result_out_of_range) {
            if (std::fabs(approx) >= 1.0) {
                return fail("cannot decode number " + quotedNumber() + " into field \"" +
                                std::string(current_->name) + "\" of type float64",
                            ec);
            }
            value = number_.front() == '-' ? -0.0 : 0.0;  // underflow rounds to zero
        } else if (res.ec != std::errc()) {
            return fail("malformed number " + quotedNumber(), ec);
        }
        **target = value;
        number_.clear();
        return true;
    }

    // A number as an error quotes it: cut, so that a huge one is not sent back whole.
    std::string quotedNumber() const {
        constexpr std::size_t kQuoted = 40;
        return number_.size() <= kQuoted ? number_ : number_.substr(0, kQuoted) + "\u2026";
    }

    // Only a plain integer's text: "80.0" and "8e1" are numbers, not integers.
    bool assignInteger(std::int64_t& target, json::error_code& ec) {
        std::int64_t value = 0;
        const char* end = number_.data() + number_.size();
        const auto res = std::from_chars(number_.data(), end, value);
        // For "80.0" the conversion stops at the point, short of the end, and 9223372036854775808
        // is out of range by one; both are refused. A negative integer passes, and any narrower
        // range is left to the caller.
        if (res.ec != std::errc() || res.ptr != end) {
            const bool ok = fail("cannot decode number " + quotedNumber() + " into field \"" +
                                     std::string(current_->name) + "\" of type integer",
                                 ec);
            number_.clear();
            return ok;
        }
        target = value;
        number_.clear();
        return true;
    }

    // An item of the list being read, whose text is in text_. An argument reaches the program
    // through execve, which ends it at a NUL byte: one that holds one is refused, not cut.
    bool addListItem(json::error_code& ec) {
        auto& list = **std::get<StringList*>(current_->target);
        const std::string name(current_->name);
        if (list.size() == kMaxArgs) {
            return fail("\"" + name + "\" holds at most " + std::to_string(kMaxArgs) + " items",
                        ec);
        }
        std::string item = utf8::IsValid(text_) ? std::move(text_) : utf8::ReplaceInvalid(text_);
        text_.clear();
        if (item.size() > kMaxArgBytes) {
            return fail("\"" + name + "\": each item holds at most " +
                            std::to_string(kMaxArgBytes) + " bytes",
                        ec);
        }
        if (item.find('\0') != std::string::npos) {
            return fail("\"" + name + "\": an item cannot hold a NUL character", ec);
        }
        list.push_back(std::move(item));
        return true;
    }

    bool failType(std::string_view kind, json::error_code& ec) {
        if (depth_ == 0) {
            return fail("cannot decode " + std::string(kind) + " at the top level, want an object",
                        ec);
        }
        if (std::holds_alternative<std::vector<SourceFile>*>(current_->target)) {
            return failFilesKind(ec);
        }
        if (std::holds_alternative<StringList*>(current_->target)) {
            return fail("\"" + std::string(current_->name) + "\" must be a list of at most " +
                            std::to_string(kMaxArgs) + " strings, not " + std::string(kind) +
                            (inList_ ? " items" : ""),
                        ec);
        }
        const char* want = std::holds_alternative<std::string*>(current_->target)    ? "string"
                           : std::holds_alternative<Timestamp*>(current_->target)    ? "timestamp"
                           : std::holds_alternative<bool*>(current_->target)         ? "bool"
                           : std::holds_alternative<std::int64_t*>(current_->target) ? "integer"
                                                                                     : "float64";
        return fail("cannot decode " + std::string(kind) + " into field \"" +
                        std::string(current_->name) + "\" of type " + want,
                    ec);
    }

    // Returning false with an error code set is what stops the parser. The code itself is only a
    // signal, since Decode reports error_ in its place. Always false, so a callback can return it
    // directly.
    bool fail(std::string message, json::error_code& ec) {
        error_ = std::move(message);
        ec = json::error::syntax;
        return false;
    }

    std::span<const Field> fields_;
    std::span<const std::size_t> escapedStrings_;
    std::size_t depth_ = 0;           // open objects and arrays
    std::size_t strings_ = 0;         // keys and strings seen so far
    const Field* current_ = nullptr;  // field of the member being read at depth 1
    bool inList_ = false;             // reading the items of current_'s list (at depth 2)
    RunLimits* limits_ = nullptr;     // the record's limits while their object is open
    LimitMember limit_ = LimitMember::kTimeSeconds;  // the member of it being read
    std::vector<SourceFile>* files_ = nullptr;       // the record's files while their list is open
    FileMember fileMember_ = FileMember::kName;      // the member of the last file being read
    bool hasName_ = false;                           // the last file has its name
    bool hasContent_ = false;                        // and its content
    std::string key_;
    std::string text_;
    std::string number_;
    std::string error_;
};

// The four characters JSON counts as white space; std::isspace would accept more, such as a form
// feed.
bool IsJSONSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Feeds every event of one pass to the record's handler and then to the test cases' reader, so
// that a submit body is read once for both; the first to refuse an event ends the pass.
class SubmitHandler {
  public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    SubmitHandler(std::span<const Field> fields, std::span<const std::size_t> escapedStrings,
                  TestCasesReader& cases)
        : record_(fields, escapedStrings), cases_(cases) {}

    // The record's error; the reader keeps its own.
    const std::string& error() const { return record_.error(); }

    bool on_document_begin(json::error_code& ec) {
        return record_.on_document_begin(ec) && cases_.on_document_begin(ec);
    }
    bool on_document_end(json::error_code& ec) {
        return record_.on_document_end(ec) && cases_.on_document_end(ec);
    }
    bool on_object_begin(json::error_code& ec) {
        return record_.on_object_begin(ec) && cases_.on_object_begin(ec);
    }
    bool on_object_end(std::size_t n, json::error_code& ec) {
        return record_.on_object_end(n, ec) && cases_.on_object_end(n, ec);
    }
    bool on_array_begin(json::error_code& ec) {
        return record_.on_array_begin(ec) && cases_.on_array_begin(ec);
    }
    bool on_array_end(std::size_t n, json::error_code& ec) {
        return record_.on_array_end(n, ec) && cases_.on_array_end(n, ec);
    }
    bool on_key_part(json::string_view s, std::size_t n, json::error_code& ec) {
        return record_.on_key_part(s, n, ec) && cases_.on_key_part(s, n, ec);
    }
    bool on_key(json::string_view s, std::size_t n, json::error_code& ec) {
        return record_.on_key(s, n, ec) && cases_.on_key(s, n, ec);
    }
    bool on_string_part(json::string_view s, std::size_t n, json::error_code& ec) {
        return record_.on_string_part(s, n, ec) && cases_.on_string_part(s, n, ec);
    }
    bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
        return record_.on_string(s, n, ec) && cases_.on_string(s, n, ec);
    }
    bool on_number_part(json::string_view s, json::error_code& ec) {
        return record_.on_number_part(s, ec) && cases_.on_number_part(s, ec);
    }
    bool on_int64(std::int64_t v, json::string_view s, json::error_code& ec) {
        return record_.on_int64(v, s, ec) && cases_.on_int64(v, s, ec);
    }
    bool on_uint64(std::uint64_t v, json::string_view s, json::error_code& ec) {
        return record_.on_uint64(v, s, ec) && cases_.on_uint64(v, s, ec);
    }
    bool on_double(double v, json::string_view s, json::error_code& ec) {
        return record_.on_double(v, s, ec) && cases_.on_double(v, s, ec);
    }
    bool on_bool(bool v, json::error_code& ec) {
        return record_.on_bool(v, ec) && cases_.on_bool(v, ec);
    }
    bool on_null(json::error_code& ec) { return record_.on_null(ec) && cases_.on_null(ec); }
    bool on_comment_part(json::string_view s, json::error_code& ec) {
        return record_.on_comment_part(s, ec) && cases_.on_comment_part(s, ec);
    }
    bool on_comment(json::string_view s, json::error_code& ec) {
        return record_.on_comment(s, ec) && cases_.on_comment(s, ec);
    }

  private:
    Handler record_;
    TestCasesReader& cases_;
};

// Parses `input` into `fields` with the handler H (made from them, the strings' escapes and
// `more`); with `whole`, only white space may follow the value.
template <class H, class... More>
Result<void> Decode(std::string_view input, std::span<const Field> fields, bool whole,
                    More&... more) {
    if (input.empty()) {
        return Error{"empty JSON input"};
    }
    try {
        const Prepared prepared = Prepare(input);
        json::parse_options options;
        options.max_depth = kMaxDepth;
        options.allow_invalid_utf8 = true;
        json::basic_parser<H> parser(options, fields, prepared.escapedStrings, more...);
        json::error_code ec;
        const std::size_t used =
            parser.write_some(false, prepared.text.data(), prepared.text.size(), ec);
        if (ec) {
            if (!parser.handler().error().empty()) {
                return Error{parser.handler().error()};
            }
            return Error{"malformed JSON: " + ec.message()};
        }
        if (whole && !std::all_of(prepared.text.begin() + static_cast<std::ptrdiff_t>(used),
                                  prepared.text.end(), IsJSONSpace)) {
            return Error{"malformed JSON: text after the top-level value"};
        }
        return {};
    } catch (const std::exception& e) {
        return Error{std::string("JSON decoding failed: ") + e.what()};
    } catch (...) {
        return Error{"JSON decoding failed"};
    }
}

Result<void> Decode(std::string_view input, std::span<const Field> fields, bool whole) {
    return Decode<Handler>(input, fields, whole);
}

// Both ends are allowed: 1 and kMaxTtySide pass, 0 and negative numbers do not.
Result<void> checkTerminalSide(std::string_view name, std::int64_t value) {
    if (value < 1 || value > kMaxTtySide) {
        return Error{"field \"" + std::string(name) + "\" must be an integer from 1 to " +
                     std::to_string(kMaxTtySide)};
    }
    return {};
}

bool isNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Each name a relative path that stays inside the workspace and names one file: safe components
// only, none "." or "..", within the bounds; no name twice, and none a directory of another.
Result<void> checkFileNames(const std::vector<SourceFile>& files) {
    std::map<std::string_view, std::size_t> seen;  // each name and directory, by the file it is
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string_view name = files[i].Name;
        const std::string item = "files[" + std::to_string(i) + "].name";
        if (name.size() > kMaxFileNameBytes) {
            return Error{item + " must be at most " + std::to_string(kMaxFileNameBytes) + " bytes"};
        }
        std::size_t components = 0;
        for (std::size_t start = 0; start <= name.size(); ++components) {
            const std::size_t end = std::min(name.find('/', start), name.size());
            const std::string_view component = name.substr(start, end - start);
            if (component.empty() || !std::all_of(component.begin(), component.end(), isNameByte)) {
                return Error{item +
                             " must be a relative path of letters, digits, '.', '_' and '-'"};
            }
            if (component == "." || component == "..") {
                return Error{item + " must not have a component '.' or '..'"};
            }
            start = end + 1;
        }
        if (components > kMaxFileNameComponents) {
            return Error{item + " must have at most " + std::to_string(kMaxFileNameComponents) +
                         " components"};
        }
        if (const auto earlier = seen.find(name); earlier != seen.end()) {
            const std::string other = "files[" + std::to_string(earlier->second) + "].name";
            return Error{files[earlier->second].Name == name
                             ? item + " repeats " + other
                             : item + " is a directory of " + other};
        }
        seen.emplace(name, i);
        for (auto slash = name.find('/'); slash != std::string_view::npos;
             slash = name.find('/', slash + 1)) {
            const std::string_view directory = name.substr(0, slash);
            const auto earlier = seen.find(directory);
            if (earlier != seen.end() && files[earlier->second].Name == directory) {
                return Error{item + " is inside files[" + std::to_string(earlier->second) +
                             "].name, which is a file"};
            }
            seen.emplace(directory, i);
        }
    }
    return {};
}

}  // namespace

namespace {

// The fields of a submit body, in `s`.
std::array<Field, 20> submitFields(CodeSubmission& s) {
    return {{
        {"id", &s.ID},
        {"code", &s.Code},
        {"language", &s.Language},
        {"input", &s.Input},
        {"args", &s.Args},
        {"status", &s.Status},
        {"queuedAt", &s.QueuedAt},
        {"startedAt", &s.StartedAt},
        {"completedAt", &s.CompletedAt},
        {"output", &s.Output},
        {"memory", &s.Memory},
        {"cpu", &s.CPU},
        {"executionTime", &s.ExecutionTime},
        {"closeInput", &s.CloseInput},
        {"tty", &s.Tty},
        {"ttyCols", &s.TtyCols},
        {"ttyRows", &s.TtyRows},
        {"limits", &s.Limits},
        {"files", &s.Files},
        {"callbackUrl", &s.CallbackUrl},
    }};
}

// What a decoded submit record must also be, past its members' types.
Result<void> checkSubmission(const CodeSubmission& s) {
    if (auto named = checkFileNames(s.Files); !named.ok()) {
        return named.error();
    }
    if (auto sized = checkTerminalSide("ttyCols", s.TtyCols); !sized.ok()) {
        return sized.error();
    }
    if (auto sized = checkTerminalSide("ttyRows", s.TtyRows); !sized.ok()) {
        return sized.error();
    }
    return {};
}

}  // namespace

Result<CodeSubmission> DecodeCodeSubmission(std::string_view body) {
    CodeSubmission s;
    const auto fields = submitFields(s);
    if (Result<void> decoded = Decode(body, fields, false); !decoded.ok()) {
        return decoded.error();
    }
    if (auto checked = checkSubmission(s); !checked.ok()) {
        return checked.error();
    }
    return s;
}

Result<SubmitRequest> DecodeSubmitRequest(std::string_view body, std::size_t maxTestCases) {
    SubmitRequest request;
    TestCasesReader cases(maxTestCases);
    const auto fields = submitFields(request.Record);
    if (Result<void> decoded = Decode<SubmitHandler>(body, fields, false, cases); !decoded.ok()) {
        if (cases.error().empty()) {
            return decoded.error();
        }
        // The cases ended the pass, but the record's own errors and checks come first: the record
        // is read again without them (for a refused body only).
        auto record = DecodeCodeSubmission(body);
        if (!record) {
            return record.error();
        }
        request.Record = std::move(record).value();
        request.TestCasesError = Error{cases.error()};
        return request;
    }
    if (auto checked = checkSubmission(request.Record); !checked.ok()) {
        return checked.error();
    }
    request.Record.TestCases = std::move(cases.Cases());
    return request;
}

namespace {

// Reads a batch body once without keeping anything: it must be one JSON list, its items are
// counted as each ends, and the read stops at the first item past the bound.
class ListCounter {
  public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit ListCounter(std::size_t maxItems) : maxItems_(maxItems) {}

    bool TooMany() const { return tooMany_; }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code& ec) { return open(false, ec); }
    bool on_object_end(std::size_t, json::error_code& ec) { return close(ec); }
    bool on_array_begin(json::error_code& ec) { return open(true, ec); }
    bool on_array_end(std::size_t, json::error_code& ec) { return close(ec); }
    bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, json::error_code& ec) { return scalar(ec); }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
    bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ec); }
    bool on_bool(bool, json::error_code& ec) { return scalar(ec); }
    bool on_null(json::error_code& ec) { return scalar(ec); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

  private:
    bool open(bool list, json::error_code& ec) {
        if (depth_ == 0 && !list) {
            ec = json::error::syntax;
            return false;
        }
        ++depth_;
        return true;
    }
    bool close(json::error_code& ec) {
        --depth_;
        return depth_ == 1 ? counted(ec) : true;
    }
    bool scalar(json::error_code& ec) {
        if (depth_ == 0) {
            ec = json::error::syntax;
            return false;
        }
        return depth_ == 1 ? counted(ec) : true;
    }
    bool counted(json::error_code& ec) {
        if (++items_ > maxItems_) {
            tooMany_ = true;
            ec = json::error::extra_data;
            return false;
        }
        return true;
    }

    std::size_t maxItems_;
    std::size_t depth_ = 0;
    std::size_t items_ = 0;
    bool tooMany_ = false;
};

// Whether `body` is one JSON list of at most `maxItems` items, read as Decode reads a value (lone
// surrogate escapes and invalid UTF-8 are left to each item's decoder), white space after it.
Result<void> checkList(std::string_view body, std::size_t maxItems) {
    try {
        const Prepared prepared = Prepare(body, false);
        json::parse_options options;
        // The list's own level comes on top of its items'.
        options.max_depth = kMaxDepth + 1;
        options.allow_invalid_utf8 = true;
        json::basic_parser<ListCounter> parser(options, maxItems);
        json::error_code ec;
        const std::size_t used =
            parser.write_some(false, prepared.text.data(), prepared.text.size(), ec);
        if (parser.handler().TooMany()) {
            return Error{"more than " + std::to_string(maxItems) + " items"};
        }
        if (ec) {
            return Error{"not a JSON list: " + ec.message()};
        }
        if (!std::all_of(prepared.text.begin() + static_cast<std::ptrdiff_t>(used),
                         prepared.text.end(), IsJSONSpace)) {
            return Error{"not a JSON list: text after the list"};
        }
        return {};
    } catch (const std::exception& e) {
        return Error{std::string("JSON decoding failed: ") + e.what()};
    }
}

}  // namespace

Result<std::vector<std::string_view>> SplitJSONList(std::string_view body, std::size_t maxItems) {
    if (auto checked = checkList(body, maxItems); !checked) {
        return checked.error();
    }
    // A valid list: its items end at the ',' or ']' outside strings and nesting.
    std::size_t at = body.find('[') + 1;
    std::vector<std::string_view> items;
    std::size_t start = at;
    std::size_t depth = 0;
    for (bool inString = false;; ++at) {
        const char c = body[at];
        if (inString) {
            if (c == '\\') {
                ++at;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        } else if (c == ',' || c == ']') {
            if (depth == 0) {
                std::string_view item = body.substr(start, at - start);
                const auto first = std::find_if_not(item.begin(), item.end(), IsJSONSpace);
                item.remove_prefix(static_cast<std::size_t>(first - item.begin()));
                while (!item.empty() && IsJSONSpace(item.back())) {
                    item.remove_suffix(1);
                }
                // Only the empty list has an empty item, its only one.
                if (!item.empty()) {
                    items.push_back(item);
                }
                if (c == ']') {
                    return items;
                }
                start = at + 1;
            }
        }
    }
}

bool RefusesArgs(const Error& error) {
    return error.message.starts_with("\"args\"");
}

bool RefusesFiles(const Error& error) {
    return error.message.starts_with("files");
}

Result<RunLimits> DecodeRunLimits(std::string_view text) {
    auto decoded = DecodeCodeSubmission("{\"limits\":" + std::string(text) + "}");
    if (!decoded.ok()) {
        return decoded.error();
    }
    return decoded.value().Limits.value_or(RunLimits{});
}

// Neither key is required: {} decodes to the initial values, so the caller has to judge the type
// itself.
Result<ClientInput> DecodeClientInput(std::string_view message) {
    ClientInput in;
    const std::array<Field, 2> fields{{
        {"type", &in.Type},
        {"content", &in.Content},
    }};
    Result<void> decoded = Decode(message, fields, true);
    if (!decoded.ok()) {
        return decoded.error();
    }
    return in;
}

// Reads the type alone, so a message can be sorted before its other members are checked:
// {"type":"x","cols":"wide"} passes here but fails in DecodeResize. Without a type the result is
// an empty string, not an error.
Result<std::string> DecodeMessageType(std::string_view message) {
    std::string type;
    const std::array<Field, 1> fields{{{"type", &type}}};
    Result<void> decoded = Decode(message, fields, true);
    if (!decoded.ok()) {
        return decoded.error();
    }
    return type;
}

// The type is listed only so that a value of another kind, such as 5, is refused; its text is
// neither compared nor returned, so the caller must already know which message this is.
Result<TerminalSize> DecodeResize(std::string_view message) {
    std::string type;
    TerminalSize size;
    const std::array<Field, 3> fields{{
        {"type", &type},
        {"cols", &size.Cols},
        {"rows", &size.Rows},
    }};
    Result<void> decoded = Decode(message, fields, true);
    if (!decoded.ok()) {
        return decoded.error();
    }
    if (auto sized = checkTerminalSide("cols", size.Cols); !sized.ok()) {
        return sized.error();
    }
    if (auto sized = checkTerminalSide("rows", size.Rows); !sized.ok()) {
        return sized.error();
    }
    return size;
}

std::string WithoutLoneSurrogates(std::string_view body) {
    return std::string(Prepare(body, false).text);
}

}  // namespace tavrel::models
