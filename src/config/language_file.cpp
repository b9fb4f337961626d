/*
 * Turns a JSON file of language rows into LanguageRows, or into one error that says where the
 * fault lies. LoadLanguageFile reads the bytes and hands them to ParseLanguageFile, which checks
 * the syntax, scans the same text a second time for repeated members, and then has readRow check
 * the rows in order, stopping at the first bad one. Within a row, a RowReader is shared by the
 * checks and keeps the first complaint, so the order of the checks decides which fault is
 * reported. The free functions on source names, image references and memory sizes hold rules of
 * their own; the last two kinds also serve the row checks.
 */
#include "config/language_file.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "utils/system_error.hpp"
#include "utils/unique_fd.hpp"

namespace tavrel::config {
namespace {

namespace json = boost::json;

// The names a row may use; readRow refuses a row that holds another. A new member must be added
// here as well as read there, or files that use it are rejected as having an unknown member.
constexpr std::array kMembers{
    "key",
    "name",
    "image",
    "versionProbe",
    "fileExtension",
    "timeoutSeconds",
    "memoryLimit",
    "runCommand",
    "editorMode",
    "sample",
    "sourceNamedByClass",
    "compileMemoryLimit",
    "cpuQuota",
    "runFlags",
    "compileCommand",
    "comment",
    "sourceExtensions",
    "topLevelSources",
    "files",
    "filesCompileFlags",
    "ignoredSourcePrefixes",
};
// The same list for the "versionProbe" object. Names are compared bare here, while complaints show
// them with the "versionProbe." prefix.
constexpr std::array kProbeMembers{"command", "pattern", "text"};

// The engine's least --memory, and the most a row may give a container, in bytes.
constexpr double kLeastMemory = 6.0 * 1024 * 1024;
// Both bounds are themselves allowed, since MemorySizeBytes refuses only what lies strictly
// outside them: "6m" and "64g" pass.
constexpr double kMostMemory = 64.0 * 1024 * 1024 * 1024;
// A run step's bounds: one CPU at the engine's default period (the compile step's quota,
// kCompileCpuQuota), and an hour.
constexpr std::int64_t kMostCpuQuota = 100000;
constexpr std::int64_t kMostTimeoutSeconds = 3600;

// Adds the quotes and escapes nothing, so the result suits messages and not JSON.
std::string inQuotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// The first placeholder of `word` ("{" lower-case letters "}") that is not `known`, if any.
std::optional<std::string> unknownPlaceholder(std::string_view word, std::string_view known) {
    // The search resumes one character after the last "{", not after the scanned letters, so a
    // placeholder behind a stray brace is still found: "{{class}" is skipped at index 0 and yields
    // "{class}" at index 1.
    for (std::size_t open = word.find('{'); open != std::string_view::npos;
         open = word.find('{', open + 1)) {
        std::size_t end = open + 1;
        while (end < word.size() && word[end] >= 'a' && word[end] <= 'z') {
            ++end;
        }
        // Three forms are plain text: no letter after the brace ("{}"), no end to the letters
        // before the word ends ("{abc"), and another character where "}" belongs ("{a1}"). The
        // size test must come before word[end] is read.
        if (end == open + 1 || end == word.size() || word[end] != '}') {
            continue;  // not a placeholder: taken as it is
        }
        const std::string_view placeholder = word.substr(open, end - open + 1);
        // A placeholder is at least three characters long, so an empty `known` equals none of them
        // and the first one found is reported.
        if (placeholder != known) {
            return std::string(placeholder);
        }
    }
    return std::nullopt;
}

// The value may be empty ("A=" passes), but the name may not, nor may it start with a digit. In
// RE2 "." does not match a newline by default, so a value that spans lines is refused.
bool validEnvironment(std::string_view assignment) {
    static const RE2 kForm("[A-Za-z_][A-Za-z0-9_]*=.*", RE2::Quiet);
    return RE2::FullMatch(assignment, kForm);
}

// The first entry of `flags` outside the allowed forms, or nothing: these go to "docker run",
// so anything else could loosen the sandbox.
std::optional<std::string> badRunFlag(const std::vector<std::string>& flags) {
    // Walks the words left to right, taking a two-word flag together with its operand. When the
    // operand is absent or malformed, the flag itself is returned: {"-e", "1X=2"} gives "-e".
    for (std::size_t i = 0; i < flags.size(); ++i) {
        const std::string& flag = flags[i];
        if (flag.starts_with("--env=") && validEnvironment(std::string_view(flag).substr(6))) {
            continue;
        }
        if (flag == "-e" && i + 1 < flags.size() && validEnvironment(flags[i + 1])) {
            // Steps over the operand, which would otherwise be judged as a flag on the next turn
            // and refused.
            ++i;
            continue;
        }
        if (flag == "-w" && i + 1 < flags.size() && flags[i + 1].starts_with("/")) {
            ++i;
            continue;
        }
        return flag;
    }
    return std::nullopt;
}

// Reads one row, keeping the first complaint; every reader returns a value either way, so the
// caller reads on and asks failed() at the end.
class RowReader {
  public:
    // Keeps a reference to `row`, so the JSON object must outlive the reader. The index is shown
    // as given, and ParseLanguageFile counts rows from 0.
    RowReader(std::string_view file, std::size_t index, const json::object& row)
        : row_(row), where_(std::string(file) + ": row " + std::to_string(index)) {}

    // Appends to the location, so it is meant to be called once a row. Complaints made before it
    // carry the row number alone; later ones read like: row 2 ("python").
    void NameKey(std::string_view key) { where_ += " (" + inQuotes(key) + ")"; }

    // Later complaints are dropped, so a check may run on a value that has already failed without
    // hiding the first cause.
    void Complain(std::string_view member, std::string_view what) {
        if (!error_) {
            error_ = Error{where_ + ": member " + inQuotes(member) + " " + std::string(what)};
        }
    }
    void ComplainOfRow(std::string_view what) {
        if (!error_) {
            error_ = Error{where_ + ": " + std::string(what)};
        }
    }
    // Empty as long as nothing was complained of. Values handed out after a complaint may be empty
    // or partial, so a row must not be used before this has been asked.
    const std::optional<Error>& Failure() const { return error_; }

    // The member, or null when it is absent (a complaint when it is required).
    const json::value* Find(const json::object& object, std::string_view member,
                            std::string_view shown, bool required) {
        // A member set to JSON null counts as present: it is returned here and then fails the type
        // check of whichever reader asked for it.
        const json::value* value = object.if_contains(member);
        if (value == nullptr && required) {
            Complain(shown, "is missing");
        }
        return value;
    }

    // Gives "" both for an absent member and for one of the wrong type, so a caller that goes on
    // to check the format first tests that the row really holds a string.
    std::string Text(std::string_view member, bool required = true) {
        return textOf(Find(row_, member, member, required), member);
    }

    // For values found outside the row itself, such as those within the probe, where the name to
    // show differs from the name looked up.
    std::string TextOf(const json::value* value, std::string_view shown) {
        return textOf(value, shown);
    }

    // An absent flag means false and is no fault. Texts such as "true" and numbers such as 1 are
    // refused.
    bool Flag(std::string_view member) {
        const json::value* value = Find(row_, member, member, false);
        if (value == nullptr) {
            return false;
        }
        if (!value->is_bool()) {
            Complain(member, "must be true or false");
            return false;
        }
        return value->get_bool();
    }

    // A non-empty list of non-empty strings without NUL, which an argument cannot hold.
    std::vector<std::string> Words(const json::value* value, std::string_view shown) {
        // Null gives an empty list without a complaint, because Find has already judged whether
        // the member may be absent. One bad entry discards the whole list, so a caller does not
        // see part of it.
        std::vector<std::string> words;
        if (value == nullptr) {
            return words;
        }
        const json::array* list = value->if_array();
        if (list == nullptr || list->empty()) {
            Complain(shown, "must be a list of words");
            return {};
        }
        for (const json::value& word : *list) {
            if (!word.is_string() || word.get_string().empty() ||
                word.get_string().subview().find('\0') != json::string_view::npos) {
                Complain(shown, "must be a list of words");
                return {};
            }
            words.emplace_back(word.get_string());
        }
        return words;
    }

    // A command: words whose only placeholder is `known` ("" for none).
    std::vector<std::string> Command(const json::value* value, std::string_view shown,
                                     std::string_view known) {
        // The words are returned even when one holds a bad placeholder; the complaint kept in the
        // reader is what makes readRow refuse the row.
        std::vector<std::string> words = Words(value, shown);
        for (const std::string& word : words) {
            if (auto placeholder = unknownPlaceholder(word, known)) {
                Complain(shown, "holds the unknown placeholder " + inQuotes(*placeholder) +
                                    (known.empty() ? std::string(" (none is known there)")
                                                   : " (only " + inQuotes(known) + " is known)"));
                break;
            }
        }
        return words;
    }

    // For commands that are members of the row itself, where "{class}" is the one placeholder
    // known.
    std::vector<std::string> Command(std::string_view member, bool required) {
        return Command(Find(row_, member, member, required), member, "{class}");
    }

    // The compile command: "{class}" as in any command, and kSourcesPlaceholder as a whole word.
    std::vector<std::string> CompileCommand() {
        const json::value* value = Find(row_, "compileCommand", "compileCommand", false);
        std::vector<std::string> words = Words(value, "compileCommand");
        // The order of the three tests matters. unknownPlaceholder knows a single name, so the
        // sources placeholder must be let through as a whole word, and refused inside a word,
        // before the remaining words are checked against "{class}". A word like "-o{class}"
        // reaches the last test and passes.
        for (const std::string& word : words) {
            if (word == kSourcesPlaceholder) {
                continue;
            }
            if (word.find(kSourcesPlaceholder) != std::string::npos) {
                Complain("compileCommand",
                         "holds \"{sources}\" inside a word (it stands for "
                         "whole words, one a file)");
                break;
            }
            if (auto placeholder = unknownPlaceholder(word, "{class}")) {
                Complain("compileCommand", "holds the unknown placeholder " +
                                               inQuotes(*placeholder) +
                                               " (only \"{class}\" and \"{sources}\" are known)");
                break;
            }
        }
        return words;
    }

    std::string MemorySize(std::string_view member, bool required) {
        const json::value* value = Find(row_, member, member, required);
        std::string size = textOf(value, member);
        // Judges the size only when there is a text to judge; absence and a wrong type have been
        // dealt with by Find and textOf. An empty text is judged too, and refused.
        if (value != nullptr && value->is_string() && !IsMemorySize(size)) {
            Complain(
                member,
                "must be a size the engine takes, such as \"100m\" (at least 6m, at most 64g)");
        }
        return size;
    }

  private:
    // The shared end of the text readers. Null passes silently, since its complaint, if one was
    // due, came from Find.
    std::string textOf(const json::value* value, std::string_view shown) {
        if (value == nullptr) {
            return {};
        }
        if (!value->is_string()) {
            Complain(shown, "must be a text");
            return {};
        }
        return std::string(value->get_string());
    }

    // Borrowed, not owned.
    const json::object& row_;
    // The start of each message: the file and row number, then the key once NameKey has been
    // called.
    std::string where_;
    // Set at most once, by whichever complaint comes first.
    std::optional<Error> error_;
};

// Returns whatever could be read, even after a fault; the fault itself stays in `reader`, and
// readRow asks for it at the end.
VersionProbe readProbe(RowReader& reader, const json::object& row) {
    VersionProbe probe;
    const json::value* value = reader.Find(row, "versionProbe", "versionProbe", true);
    if (value == nullptr) {
        return probe;
    }
    const json::object* object = value->if_object();
    if (object == nullptr) {
        reader.Complain("versionProbe", "must be an object of \"command\", \"pattern\", \"text\"");
        return probe;
    }
    // Runs before the members are read, so a misspelt name is reported as unknown rather than as
    // the absence of the right one.
    for (const auto& member : *object) {
        if (std::find(kProbeMembers.begin(), kProbeMembers.end(), member.key()) ==
            kProbeMembers.end()) {
            reader.ComplainOfRow("unknown member " +
                                 inQuotes("versionProbe." + std::string(member.key())));
        }
    }
    // The empty last argument means that no placeholder is known here, so even "{class}" is
    // refused.
    probe.Command = reader.Command(reader.Find(*object, "command", "versionProbe.command", true),
                                   "versionProbe.command", "");
    const json::value* pattern = reader.Find(*object, "pattern", "versionProbe.pattern", true);
    probe.Pattern = reader.TextOf(pattern, "versionProbe.pattern");
    if (pattern != nullptr && pattern->is_string()) {
        // Compiled only to check it; the probe keeps the pattern as text. At least one capturing
        // group is needed: "v([0-9.]+)" passes, while "v[0-9.]+" and "v(?:[0-9.]+)" do not, as
        // neither captures anything.
        const RE2 compiled(probe.Pattern, RE2::Quiet);
        if (!compiled.ok()) {
            reader.Complain("versionProbe.pattern", "is not an RE2 pattern: " + compiled.error());
        } else if (compiled.NumberOfCapturingGroups() < 1) {
            reader.Complain("versionProbe.pattern",
                            "has no capture group (its first group is the version)");
        }
    }
    const json::value* text = reader.Find(*object, "text", "versionProbe.text", true);
    probe.Text = reader.TextOf(text, "versionProbe.text");
    if (text != nullptr && text->is_string()) {
        // Two separate faults: a text with some other placeholder, such as "{ver}", and a text
        // without "{version}" at all. "Python {version}" passes both tests.
        if (auto placeholder = unknownPlaceholder(probe.Text, "{version}")) {
            reader.Complain("versionProbe.text", "holds the unknown placeholder " +
                                                     inQuotes(*placeholder) +
                                                     " (only \"{version}\" is known)");
        } else if (probe.Text.find("{version}") == std::string::npos) {
            reader.Complain("versionProbe.text", "must hold \"{version}\"");
        }
    }
    return probe;
}

// One row, or the first complaint about it.
Result<std::pair<std::string, LanguageConfig>> readRow(
    std::string_view file, std::size_t index, const json::value& value,
    const std::map<std::string, std::size_t>& keys) {
    // Reads the members one after another into `language` and looks at the reader's complaint only
    // at the end. `keys` maps the keys of the rows before this one to their indexes.
    const json::object* row = value.if_object();
    if (row == nullptr) {
        return Error{std::string(file) + ": row " + std::to_string(index) + ": must be an object"};
    }
    RowReader reader(file, index, *row);
    static const RE2 kKey("[a-z0-9_+-]+");
    const json::value* keyValue = reader.Find(*row, "key", "key", true);
    std::string key = reader.TextOf(keyValue, "key");
    if (keyValue != nullptr && keyValue->is_string()) {
        // The key must match as a whole: "c++" passes, while "C" and an empty key do not.
        if (!RE2::FullMatch(key, kKey)) {
            reader.Complain("key",
                            "must be lower-case letters, digits, \"_\", \"+\" or \"-\" (a "
                            "submission's language is lower-cased before it is looked up)");
        } else {
            // Done only for a well-formed key, and before the search for a repeat, so that message
            // already shows the key beside the row number.
            reader.NameKey(key);
            if (const auto earlier = keys.find(key); earlier != keys.end()) {
                reader.Complain("key", "repeats the key of row " + std::to_string(earlier->second));
            }
        }
    }
    // Comes before the remaining members are read, so "nmae" in place of "name" is reported as
    // unknown, not as a missing "name".
    for (const auto& member : *row) {
        if (std::find(kMembers.begin(), kMembers.end(), member.key()) == kMembers.end()) {
            reader.ComplainOfRow("unknown member " + inQuotes(member.key()));
        }
    }

    LanguageConfig language;
    language.Name = reader.Text("name");
    // Text accepts an empty string, so members that must not be empty need a check of their own.
    // "editorMode" and "sample" have none and may be empty.
    if (row->contains("name") && row->at("name").is_string() && language.Name.empty()) {
        reader.Complain("name", "must not be empty");
    }
    language.Image = reader.Text("image");
    if (row->contains("image") && row->at("image").is_string() &&
        !IsImageReference(language.Image)) {
        reader.Complain("image", "must be an image reference such as \"python:3.9-slim\"");
    }
    language.Probe = readProbe(reader, *row);
    // Exactly one dot, at the start: ".py" passes, ".tar.gz" and "py" do not. The pattern is used
    // again for "sourceExtensions".
    static const RE2 kExtension("\\.[A-Za-z0-9_+-]+");
    language.FileExt = reader.Text("fileExtension");
    if (row->contains("fileExtension") && row->at("fileExtension").is_string() &&
        !RE2::FullMatch(language.FileExt, kExtension)) {
        reader.Complain("fileExtension",
                        "must be a dot and letters, digits, \"_\", \"+\" or \"-\"");
    }
    language.SourceNamedByClass = reader.Flag("sourceNamedByClass");
    if (const json::value* timeout = reader.Find(*row, "timeoutSeconds", "timeoutSeconds", true)) {
        // The type test comes first because get_int64 needs a value of that kind. A number written
        // 10.0 is parsed as a double and refused, as is an integer too large for 64 signed bits.
        if (timeout->is_int64() && timeout->get_int64() > 0 &&
            timeout->get_int64() <= kMostTimeoutSeconds) {
            language.TimeoutSec = timeout->get_int64();
        } else {
            reader.Complain("timeoutSeconds", "must be a whole number of seconds from 1 to " +
                                                  std::to_string(kMostTimeoutSeconds));
        }
    }
    language.MemoryLimit = reader.MemorySize("memoryLimit", true);
    // Optional at this point; whether it belongs in the row is settled below, once the compile
    // command is known.
    language.CompileMemoryLimit = reader.MemorySize("compileMemoryLimit", false);
    if (const json::value* quota = reader.Find(*row, "cpuQuota", "cpuQuota", false)) {
        // Four to six digits without a leading zero, which sets the lower bound of 1000. It must
        // be tested before std::stoll, which throws on text that is not a number; with six digits
        // at most it cannot overflow. "150000" fits the pattern and is refused by the bound.
        static const RE2 kQuota("[1-9][0-9]{3,5}");
        language.CpuQuota = reader.TextOf(quota, "cpuQuota");
        if (quota->is_string() && (!RE2::FullMatch(language.CpuQuota, kQuota) ||
                                   std::stoll(language.CpuQuota) > kMostCpuQuota)) {
            reader.Complain("cpuQuota",
                            "must be a whole number of microseconds from \"1000\" (the engine's "
                            "least) to \"100000\" (one CPU), as a text");
        }
    }
    if (const json::value* flags = reader.Find(*row, "runFlags", "runFlags", false)) {
        language.RunFlags = reader.Words(flags, "runFlags");
        // An empty list, left behind when Words complained, holds no bad flag, so nothing is added
        // in that case.
        if (auto bad = badRunFlag(language.RunFlags)) {
            reader.Complain("runFlags", "holds " + inQuotes(*bad) +
                                            ", which is not one of -e NAME=VALUE, "
                                            "--env=NAME=VALUE, -w /DIR");
        }
    }
    language.CompileCommand = reader.CompileCommand();
    // This check and the next one tie the two members together: a row has both or neither. They
    // ask whether the member is present, not whether its value was good.
    if (row->contains("compileCommand") && !row->contains("compileMemoryLimit")) {
        reader.Complain("compileMemoryLimit",
                        "is missing (a row with \"compileCommand\" needs it)");
    }
    if (row->contains("compileMemoryLimit") && !row->contains("compileCommand")) {
        reader.Complain("compileMemoryLimit", "is only for a row with \"compileCommand\"");
    }
    language.RunCommand = reader.Command("runCommand", true);
    language.EditorMode = reader.Text("editorMode");
    language.Sample = reader.Text("sample");
    language.Comment = reader.Text("comment", false);
    if (const json::value* extensions =
            reader.Find(*row, "sourceExtensions", "sourceExtensions", false)) {
        // The order in the file is kept, since SourceExtensionRank returns a position in this
        // list.
        const json::array* list = extensions->if_array();
        bool valid = list != nullptr && !list->empty();
        std::set<std::string, std::less<>> seen;
        for (std::size_t i = 0; valid && i < list->size(); ++i) {
            const json::value& item = (*list)[i];
            // An item that is not a string becomes "", which the pattern refuses, so one test
            // covers both the type and the form. The set catches repeats: with ".c", ".h", ".c"
            // the third insert fails and ends the loop.
            const std::string extension = item.is_string() ? std::string(item.get_string()) : "";
            valid = RE2::FullMatch(extension, kExtension) && seen.insert(extension).second;
            language.SourceExtensions.push_back(extension);
        }
        if (!valid) {
            reader.Complain("sourceExtensions",
                            "must be a list of distinct extensions such as \".c\" (a dot and "
                            "letters, digits, \"_\", \"+\" or \"-\")");
        } else if (std::find(language.CompileCommand.begin(), language.CompileCommand.end(),
                             kSourcesPlaceholder) == language.CompileCommand.end()) {
            reader.Complain("sourceExtensions",
                            "is only for a row whose \"compileCommand\" holds \"{sources}\"");
        }
    }
    language.TopLevelSources = reader.Flag("topLevelSources");
    // Presence alone is enough: even "topLevelSources": false is refused without
    // "sourceExtensions".
    if (row->contains("topLevelSources") && !row->contains("sourceExtensions")) {
        reader.Complain("topLevelSources", "is only for a row with \"sourceExtensions\"");
    }
    language.Files = reader.Text("files", false);
    // Looks for the placeholder as a whole word, the one form CompileCommand accepts.
    const bool named = std::find(language.CompileCommand.begin(), language.CompileCommand.end(),
                                 kSourcesPlaceholder) != language.CompileCommand.end();
    // No placeholder is known in these flags, not even "{class}".
    language.FilesCompileFlags =
        reader.Command(reader.Find(*row, "filesCompileFlags", "filesCompileFlags", false),
                       "filesCompileFlags", "");
    if (row->contains("filesCompileFlags") && !named) {
        reader.Complain("filesCompileFlags",
                        "is only for a row whose \"compileCommand\" holds \"{sources}\"");
    }
    language.IgnoredSourcePrefixes =
        reader.Words(reader.Find(*row, "ignoredSourcePrefixes", "ignoredSourcePrefixes", false),
                     "ignoredSourcePrefixes");
    if (row->contains("ignoredSourcePrefixes") && !row->contains("sourceExtensions")) {
        reader.Complain("ignoredSourcePrefixes", "is only for a row with \"sourceExtensions\"");
    }
    // The one place where the complaints count. Up to here `language` may be half filled, so it
    // must not leave the function before this test.
    if (const auto& failure = reader.Failure()) {
        return *failure;
    }
    return std::pair{std::move(key), std::move(language)};
}

// A member that appears twice in one object: the row it is in (none at the top) and its name,
// "versionProbe.text" within the probe.
struct Repeated {
    // Counted from 0, as in the messages of readRow.
    std::optional<std::size_t> row;
    std::string member;
};

// Parser events that find the first Repeated; the document itself is the DOM's to read, which
// keeps only the last of a repeated member.
class RepeatFinder {
  public:
    // The parser reads these limits from its handler. The largest std::size_t means that they
    // refuse nothing.
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    // Set by the first repeat and not replaced by later ones. Parsing goes on after it.
    std::optional<Repeated> found;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    // Objects and arrays each push one frame when they begin and pop it when they end, so the back
    // of frames_ is the container being read.
    bool on_object_begin(boost::system::error_code&) {
        begin(true);
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) { return end(); }
    bool on_array_begin(boost::system::error_code&) {
        begin(false);
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) { return end(); }
    // The parser may deliver a key in pieces: any number of calls here, then on_key with the last
    // piece. Names can be compared only after that last one.
    bool on_key_part(json::string_view part, std::size_t, boost::system::error_code&) {
        keyPart(part);
        return true;
    }
    bool on_key(json::string_view part, std::size_t, boost::system::error_code&) {
        keyPart(part);
        Frame& frame = frames_.back();
        // The finished key stays in the frame, because begin() needs it as a prefix if its value
        // is an object. The flag makes the next key start afresh.
        frame.keyDone = true;
        if (!frame.keys.insert(frame.key).second && !found) {
            found = Repeated{frame.row, frame.prefix + frame.key};
        }
        return true;
    }
    // Pieces of a string are not counted; on_string ends the string and counts it once. Numbers
    // work the same way.
    bool on_string_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, boost::system::error_code&) { return value(); }
    bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, boost::system::error_code&) { return value(); }
    bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) { return value(); }
    bool on_double(double, json::string_view, boost::system::error_code&) { return value(); }
    bool on_bool(bool, boost::system::error_code&) { return value(); }
    bool on_null(boost::system::error_code&) { return value(); }
    bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(json::string_view, boost::system::error_code&) { return true; }

  private:
    // The state of one open object or array. An object uses the key fields, an array the element
    // count.
    struct Frame {
        bool object = false;
        // The finished keys of this object; an insert that fails marks a repeat.
        std::set<std::string, std::less<>> keys{};
        std::string key{};
        bool keyDone = false;
        // How many values have begun in this array, which is also the index of the next one.
        std::size_t elements = 0;
        std::optional<std::size_t> row{};
        // What to put before a key when reporting it, such as "versionProbe.".
        std::string prefix{};
    };

    // Clears the old key only when a new one starts, so it remains readable while its value is
    // parsed.
    void keyPart(json::string_view part) {
        Frame& frame = frames_.back();
        if (frame.keyDone) {
            frame.key.clear();
            frame.keyDone = false;
        }
        frame.key.append(part.data(), part.size());
    }
    // A value begins in the innermost frame: an array counts it.
    bool value() {
        // The stack is empty for the outermost value, which has no container to be counted in.
        if (!frames_.empty() && !frames_.back().object) {
            ++frames_.back().elements;
        }
        return true;
    }
    // Traced for a repeated "text" in the probe of the second row: the top object and its list
    // leave row and prefix empty; the row object begins with two frames open and an array as
    // parent, so its row is that array's count, 1; the probe object has an object as parent and
    // more than two frames open, so its prefix is "versionProbe." and its row is inherited. The
    // result is row 1, "versionProbe.text".
    void begin(bool object) {
        Frame frame{object};
        if (!frames_.empty()) {
            Frame& parent = frames_.back();
            frame.row = parent.row;
            if (!parent.object && frames_.size() == 2) {
                frame.row = parent.elements;  // a row of "languages"
            } else if (parent.object && frames_.size() > 2) {
                frame.prefix = parent.prefix + parent.key + ".";
            } else {
                frame.prefix = parent.prefix;
            }
        }
        // Must follow the use of parent.elements, which is still this value's own index, and
        // precede the push, so that the parent and not the new frame counts it.
        value();
        frames_.push_back(std::move(frame));
    }
    bool end() {
        frames_.pop_back();
        return true;
    }

    // The innermost container is last. A reference to a frame does not survive a push that
    // reallocates, so begin() takes what it needs from the parent first.
    std::vector<Frame> frames_;
};

// The first member that `text` (a JSON text) repeats within one object, if any.
std::optional<Repeated> firstRepeat(std::string_view text) {
    json::basic_parser<RepeatFinder> parser(json::parse_options{});
    boost::system::error_code error;
    // The whole text goes in at once; `false` tells the parser that no more will follow. A parse
    // error gives no result here, as ParseLanguageFile has already reported on syntax before it
    // calls this.
    parser.write_some(false, text.data(), text.size(), error);
    return error ? std::nullopt : parser.handler().found;
}

// The line of `offset` in `text`, counted from 1.
std::size_t lineAt(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, std::min(offset, text.size()));
    return 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
}

}  // namespace

// The position of the first listed extension that ends `name`, or the size of the list when none
// does. With ".c" and ".h", "a.h" gives 1 and "a.py" gives 2.
std::size_t SourceExtensionRank(const LanguageConfig& language, const std::string& name) {
    const auto& extensions = language.SourceExtensions;
    return static_cast<std::size_t>(
        std::find_if(extensions.begin(), extensions.end(),
                     [&](const std::string& extension) { return name.ends_with(extension); }) -
        extensions.begin());
}

// A language without extensions has no compiled sources, since the rank 0 is not below the size 0.
// With TopLevelSources a name must also be free of "/": "a.c" counts, "lib/a.c" does not.
bool IsCompiledSource(const LanguageConfig& language, const std::string& name) {
    return SourceExtensionRank(language, name) < language.SourceExtensions.size() &&
           (!language.TopLevelSources || name.find('/') == std::string::npos);
}

bool IsImageReference(std::string_view text) {
    // The engine's reference grammar. The first part names a registry only when a repository's
    // could not be it (a dot, a port, or "localhost"): "Tavrel/x" is an upper-case repository.
    static const std::string kPath = "[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*";
    static const std::string kHost = "(?:[A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9-]*[A-Za-z0-9])";
    // An optional registry, a path of one or more parts, an optional tag and an optional digest.
    // "localhost:5000/app:1.2" uses the first three; in "team/app" both words are parts of the
    // path.
    static const RE2 kReference("(?:(?:localhost(?::[0-9]+)?|" + kHost + "(?:\\." + kHost +
                                ")+(?::[0-9]+)?|" + kHost + ":[0-9]+)/)?" + kPath + "(?:/" + kPath +
                                ")*(?::[A-Za-z0-9_][A-Za-z0-9_.-]{0,127})?" +
                                "(?:@sha256:[0-9a-f]{64})?");
    if (!RE2::FullMatch(text, kReference)) {
        return false;
    }
    // The name, without its tag and digest, is at most 255 characters (the engine counts its
    // registry and "library/" too, so it refuses some shorter ones as well).
    std::string_view name = text.substr(0, text.find('@'));
    // A colon begins a tag only after the last slash; before it, it belongs to a registry's port.
    // "localhost:5000/app" is kept whole, and "localhost:5000/app:1" is cut to the same name.
    if (const auto colon = name.rfind(':');
        colon != std::string_view::npos &&
        (name.rfind('/') == std::string_view::npos || colon > name.rfind('/'))) {
        name = name.substr(0, colon);
    }
    return name.size() <= 255;
}

// Asks the conversion itself, so a text that passes here is one for which MemorySizeBytes gives a
// number.
bool IsMemorySize(std::string_view text) {
    return MemorySizeBytes(text).has_value();
}

std::optional<double> MemorySizeBytes(std::string_view text) {
    // The engine's own form (its units library): a number, a blank, a unit, "i", "b".
    static const RE2 kSize("([0-9]+(?:\\.[0-9]+)?) ?([kKmMgGtTpP]?)[iI]?[bB]?");
    std::string number;
    std::string unit;
    // Leaves `unit` empty when the size has no letter for it; the number then counts plain bytes,
    // so "100" is far below the least and is refused.
    if (!RE2::FullMatch(text, kSize, &number, &unit)) {
        return std::nullopt;
    }
    double bytes = std::strtod(number.c_str(), nullptr);
    const std::string units = "kmgtp";
    if (!unit.empty()) {
        // Setting bit 0x20 lower-cases an ASCII letter, and the pattern lets through only letters
        // found in `units`, so the search cannot fail. For "100m" the position is 1, the power 2,
        // and the result 100 * 1024 * 1024 = 104857600.
        const auto power = units.find(static_cast<char>(unit[0] | 0x20));
        bytes *= std::pow(1024.0, static_cast<double>(power + 1));
    }
    // So many digits that a double cannot hold them become infinity and are refused too. "5m" is
    // 5242880 bytes, below the least of 6291456.
    if (!std::isfinite(bytes) || bytes < kLeastMemory || bytes > kMostMemory) {
        return std::nullopt;
    }
    return bytes;
}

// Goes from the outside in: syntax, the top object, repeated members, unknown top members, then
// the rows. Later steps rely on the earlier ones having passed. `name` serves only to begin the
// messages.
Result<LanguageRows> ParseLanguageFile(std::string_view text, std::string_view name) {
    const std::string file(name);
    json::stream_parser parser;
    boost::system::error_code error;
    const std::size_t read = parser.write_some(text.data(), text.size(), error);
    // The parser stops where the JSON value is complete, so an unread rest without an error means
    // that something else follows it.
    if (!error && read != text.size()) {
        return Error{file + ": not JSON: more follows the value (line " +
                     std::to_string(lineAt(text, read)) + ")"};
    }
    if (!error) {
        // A text that breaks off, such as "{", is no error while it is being written, since more
        // could come; finish() is what reports it.
        parser.finish(error);
    }
    if (error) {
        return Error{file + ": not JSON: " + error.message() + " (line " +
                     std::to_string(lineAt(text, read)) + ")"};
    }
    // Needs a completed parse, which the returns above guarantee.
    const json::value document = parser.release();
    const json::object* top = document.if_object();
    if (top == nullptr) {
        return Error{file + ": must be an object with the member \"languages\""};
    }
    // Must scan the text and not `document`, where a repeat can no longer be seen, and must come
    // before the rows are read, so that no value is taken from a row that gives it twice.
    if (const auto repeated = firstRepeat(text)) {
        std::string where = file;
        if (repeated->row) {
            where += ": row " + std::to_string(*repeated->row);
            const json::value* key = nullptr;
            // The row number comes from the text, but the key from the DOM, and the two can
            // differ: if "languages" itself is repeated, the DOM holds just the last list, which
            // may be shorter or hold something else at that index. Hence the checks of type and
            // range before the element is used.
            if (const auto* languages = top->if_contains("languages");
                languages != nullptr && languages->is_array() &&
                *repeated->row < languages->get_array().size() &&
                languages->get_array()[*repeated->row].is_object()) {
                key = languages->get_array()[*repeated->row].get_object().if_contains("key");
            }
            if (key != nullptr && key->is_string()) {
                where += " (" + inQuotes(key->get_string()) + ")";
            }
        }
        return Error{where + ": member " + inQuotes(repeated->member) + " appears more than once"};
    }
    // Checked before "languages" is looked up, so a misspelt name is reported as unknown and not
    // as a missing list.
    for (const auto& member : *top) {
        if (member.key() != "languages") {
            return Error{file + ": unknown member " + inQuotes(member.key())};
        }
    }
    const json::value* languages = top->if_contains("languages");
    if (languages == nullptr || !languages->is_array()) {
        return Error{file + ": member \"languages\" must be a list of rows"};
    }
    if (languages->get_array().empty()) {
        return Error{file + ": member \"languages\" holds no rows"};
    }
    LanguageRows rows;
    // The accepted keys with their row indexes, which lets readRow name the earlier row when a key
    // is repeated.
    std::map<std::string, std::size_t> keys;
    for (const json::value& value : languages->get_array()) {
        // rows.size() is the index of the row being read, because each accepted row is appended
        // and the first refused one ends the function.
        auto row = readRow(file, rows.size(), value, keys);
        if (!row) {
            return row.error();
        }
        // Must come before the next line, which moves the key away and raises rows.size() by one.
        keys.emplace(row.value().first, rows.size());
        rows.push_back(std::move(row).value());
    }
    return rows;
}

Result<LanguageRows> LoadLanguageFile(const std::string& path) {
    // Without blocking: opening a FIFO for reading would wait for a writer for ever.
    const utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return Error{path + ": cannot be read: " + utils::SystemErrorText(errno)};
    }
    struct stat status {};
    // Asks about the open descriptor and not the path, so the file checked is the file read, even
    // if the path is replaced in between.
    if (::fstat(fd.get(), &status) != 0) {
        return Error{path + ": cannot be read: " + utils::SystemErrorText(errno)};
    }
    // Opening a directory for reading succeeds, as does opening a FIFO without blocking, so the
    // kind of file has to be checked separately.
    if (!S_ISREG(status.st_mode)) {
        return Error{path + ": cannot be read: not a regular file"};
    }
    std::string text;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        // Zero is the end of the file. A read may return less than the buffer holds, so a short
        // one does not end the loop.
        if (got == 0) {
            break;
        }
        if (got < 0) {
            // A signal interrupted the read before any data came; nothing is lost, and it is tried
            // again.
            if (errno == EINTR) {
                continue;
            }
            return Error{path + ": cannot be read: " + utils::SystemErrorText(errno)};
        }
        // Appends by count, so NUL bytes in the file are kept and reach the parser.
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    // An empty file arrives here as an empty text and is refused by the parser as incomplete.
    return ParseLanguageFile(text, path);
}

}  // namespace tavrel::config
