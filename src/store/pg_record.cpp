/*
 * Turns a submission record into statement parameters and a result row back into a record, both
 * driven by kRecordColumns. RecordSelectList names the columns in table order, and RecordFrom
 * reads them back by counting positions in that same order, so the two must change together.
 * RecordParam goes the other way, one column at a time, for the store's submits and writes. Each
 * direction picks its conversion by the type of the record's field. The paired helpers for times,
 * argument lists and files define the stored formats, so a change to one side of a pair makes rows
 * already stored unreadable.
 */
#include "store/pg_record.hpp"

#include <charconv>
#include <sstream>
#include <system_error>

#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "models/test_case_json.hpp"
#include "utils/logger.hpp"

namespace tavrel::store {
namespace {

using db::Param;
using models::CodeSubmission;
using models::Timestamp;
using Record = CodeSubmission;

// Reads what TimeText writes: "1700000000 5 3600" gives those seconds, 5 nanoseconds and an offset
// of 3600 seconds. Text without three leading numbers gives a default Timestamp rather than an
// error.
models::Timestamp timeFrom(const std::string& text) {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    std::int32_t offset = 0;
    std::istringstream in(text);
    if (!(in >> seconds >> nanos >> offset)) {
        return Timestamp();
    }
    return Timestamp::FromUnix(seconds, nanos, offset);
}

// std::to_chars writes the shortest digits that read back as the same double, whatever the locale.
// Such text fits well within 32 characters, which is why the error code is not looked at.
Param secondsParam(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return Param::Text(std::string(text, end));
}

// Gathers the call operators of several lambdas into one object, so that std::visit picks the
// lambda by the field's type. A type added to RecordColumn::Field without a lambda in both visits
// below does not compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The store's writeStatement and write both walk the table and pass over the kNo columns, so
// parameter numbers follow from the table's order and these marks.
constexpr auto kNo = RecordColumn::Written::kNo;
constexpr auto kAlways = RecordColumn::Written::kAlways;
constexpr auto kWhenChanged = RecordColumn::Written::kWhenChanged;

}  // namespace

// Name, field, bytea or not, place among tavrel_submit's arrays, written by the runner. Those
// places are the order of the function's signature (in the schema): ids, codes, languages,
// inputs, outputs, memories, cpus, clients ($8, not a record field), statuses, queued_ats,
// started, completed, times, closes, sizes ($15, not a record field).
const std::array<RecordColumn, 25> kRecordColumns{{
    {"id", &Record::ID, true, 1, kNo},
    {"code", &Record::Code, true, 2, kNo},
    {"language", &Record::Language, true, 3, kNo},
    {"input", &Record::Input, true, 4, kNo},
    {"status", &Record::Status, false, 9, kAlways},
    {"queued_at", &Record::QueuedAt, false, 10, kNo},
    {"started_at", &Record::StartedAt, false, 11, kAlways},
    {"completed_at", &Record::CompletedAt, false, 12, kAlways},
    {"output", &Record::Output, true, 5, kWhenChanged},
    {"memory", &Record::Memory, true, 6, kNo},
    {"cpu", &Record::CPU, true, 7, kNo},
    {"execution_time", &Record::ExecutionTime, false, 13, kAlways},
    {"exit_code", &Record::ExitCode, false, 0, kAlways},
    {"cpu_time", &Record::CPUTime, false, 0, kAlways},
    {"peak_memory", &Record::PeakMemory, false, 0, kAlways},
    {"close_input", &Record::CloseInput, false, 14, kNo},
    // Set by PgStore's submit after tavrel_submit, in its transaction.
    {"tty", &Record::Tty, false, 0, kNo},
    {"tty_cols", &Record::TtyCols, false, 0, kNo},
    {"tty_rows", &Record::TtyRows, false, 0, kNo},
    // Set by PgStore's submit the same way; written by the runner, which may lower them to the
    // maxima in force at the run.
    {"limits", &Record::Limits, false, 0, kAlways},
    {"args", &Record::Args, true, 0, kNo},
    {"files", &Record::Files, true, 0, kNo},
    // Set by PgStore's submit the same way; NULL (read as empty) for none.
    {"callback_url", &Record::CallbackUrl, true, 0, kNo},
    {"test_cases", &Record::TestCases, false, 0, kNo},
    {"test_results", &Record::TestResults, false, 0, kAlways},
}};

// `table` has to bring its own dot: "t." gives "t.seq, t.id, ...". A caller may append further
// columns; with 25 record columns after seq, the first appended one is at index 26, where pick
// reads its flag.
std::string RecordSelectList(std::string_view table) {
    std::string list = std::string(table) + "seq";
    for (const auto& column : kRecordColumns) {
        list += ", ";
        list += table;
        list += column.name;
    }
    return list;
}

Result<CodeSubmission> RecordFrom(const db::Rows& rows, int row) {
    CodeSubmission record;
    int at = 1;  // after seq
    // Why the stored limits cannot be read, when they cannot.
    std::optional<std::string> unreadable;
    // The same for the stored files, and for the stored test cases.
    std::optional<std::string> unreadableFiles;
    std::optional<std::string> unreadableCases;
    // A return inside one of the lambdas ends that column's conversion, not this function.
    // Failures are therefore noted in the optionals above and turned into errors after the loop,
    // when the record's ID is known.
    for (const auto& column : kRecordColumns) {
        std::visit(
            Overloaded{
                [&](std::string Record::*field) {
                    record.*field = column.bytes ? rows.Bytes(row, at) : rows.Text(row, at);
                },
                [&](Timestamp Record::*field) { record.*field = timeFrom(rows.Text(row, at)); },
                [&](double Record::*field) {
                    // NULL becomes 0.0 here, while the optional fields below keep NULL apart from
                    // a stored zero.
                    record.*field = rows.OptionalDouble(row, at).value_or(0.0);
                },
                [&](std::optional<double> Record::*field) {
                    record.*field = rows.OptionalDouble(row, at);
                },
                [&](std::optional<std::int64_t> Record::*field) {
                    record.*field = rows.OptionalInt(row, at);
                },
                [&](bool Record::*field) { record.*field = rows.Text(row, at) == "t"; },
                [&](std::int64_t Record::*field) {
                    // NULL leaves the value that the newly made record started with.
                    record.*field = rows.OptionalInt(row, at).value_or(record.*field);
                },
                [&](std::optional<models::RunLimits> Record::*field) {
                    if (rows.IsNull(row, at)) {
                        return;
                    }
                    // Written by EncodeJSON.
                    auto limits = models::DecodeRunLimits(rows.Text(row, at));
                    if (!limits) {
                        unreadable = limits.error().message;
                        return;
                    }
                    record.*field = std::move(limits).value();
                },
                [&](std::optional<std::vector<std::string>> Record::*field) {
                    if (!rows.IsNull(row, at)) {
                        record.*field = ArgsFrom(rows.Bytes(row, at));
                    }
                },
                [&](std::vector<models::SourceFile> Record::*field) {
                    if (rows.IsNull(row, at)) {
                        return;
                    }
                    auto files = FilesFrom(rows.Bytes(row, at));
                    if (!files) {
                        unreadableFiles = files.error().message;
                        return;
                    }
                    record.*field = std::move(files).value();
                },
                [&](std::optional<std::vector<models::TestCase>> Record::*field) {
                    if (rows.IsNull(row, at)) {
                        return;
                    }
                    // Written by EncodeTestCases.
                    auto cases = models::DecodeTestCases(
                        "{\"testCases\":" + rows.Text(row, at) + "}", SIZE_MAX);
                    // The column holds the bare list, so it was wrapped as the member of an object
                    // for the decoder. A decode that succeeds without a list is refused too, or
                    // the record would look like one submitted without test cases.
                    if (!cases || !cases.value()) {
                        unreadableCases =
                            cases ? std::string("not a list of cases") : cases.error().message;
                        return;
                    }
                    record.*field = std::move(cases).value();
                },
                [&](std::optional<std::vector<models::TestResult>> Record::*field) {
                    if (rows.IsNull(row, at)) {
                        return;
                    }
                    // Written by EncodeStoredTestResults once the run has ended. Unreadable, they
                    // are shown as unknown (absent) rather than as a run of no cases, and the
                    // rest of the result stays readable.
                    auto results = models::DecodeStoredTestResults(rows.Text(row, at));
                    // The log line can name the record because id stands before test_results in
                    // kRecordColumns.
                    if (!results) {
                        LOG_INFO("The stored test results of submission {} cannot be read: {}",
                                 record.ID, results.error().message);
                        return;
                    }
                    record.*field = std::move(results).value();
                },
            },
            column.field);
        // Reached for NULL and unreadable columns as well, which keeps the index in step with the
        // select list.
        ++at;
    }
    // When several columns are unreadable, the first of limits, files and test cases is reported.
    // The store's pick treats a message with neither of the two prefixes below as one about
    // limits.
    if (unreadable) {
        return Error{"the stored limits of submission " + record.ID +
                     " cannot be read: " + *unreadable};
    }
    // The constant must stay at the very front of the message: pick chooses the text shown to the
    // submitter with starts_with.
    if (unreadableFiles) {
        return Error{std::string(kUnreadableFilesError) + record.ID +
                     " cannot be read: " + *unreadableFiles};
    }
    if (unreadableCases) {
        return Error{std::string(kUnreadableTestCasesError) + record.ID +
                     " cannot be read: " + *unreadableCases};
    }
    return record;
}

// The store's storeBatch copies just the value of this Param into arrays that have no NULLs. A
// column with a place among those arrays therefore needs a field type that does not give
// Param::Null here.
Param RecordParam(const RecordColumn& column, const CodeSubmission& record) {
    return std::visit(
        Overloaded{
            [&](std::string Record::*field) {
                return column.bytes ? Param::Bytes(record.*field) : Param::Text(record.*field);
            },
            [&](Timestamp Record::*field) { return Param::Text(TimeText(record.*field)); },
            [&](double Record::*field) { return secondsParam(record.*field); },
            [&](std::optional<double> Record::*field) {
                // The test is for presence, so a stored 0.0 is sent as "0" and not as NULL.
                return record.*field ? secondsParam(*(record.*field)) : Param::Null();
            },
            [&](std::optional<std::int64_t> Record::*field) {
                return record.*field ? Param::Int(*(record.*field)) : Param::Null();
            },
            [&](bool Record::*field) { return Param::Text(record.*field ? "true" : "false"); },
            [&](std::int64_t Record::*field) { return Param::Int(record.*field); },
            [&](std::optional<models::RunLimits> Record::*field) {
                return record.*field ? Param::Text(models::EncodeJSON(*(record.*field)))
                                     : Param::Null();
            },
            [&](std::optional<std::vector<std::string>> Record::*field) {
                // An empty list is sent as zero bytes, not NULL, so it stays distinct from an
                // absent one.
                return record.*field ? Param::Bytes(ArgsBytes(*(record.*field))) : Param::Null();
            },
            [&](std::vector<models::SourceFile> Record::*field) {
                return (record.*field).empty() ? Param::Null()
                                               : Param::Bytes(FilesBytes(record.*field));
            },
            [&](std::optional<std::vector<models::TestCase>> Record::*field) {
                return record.*field ? Param::Text(models::EncodeTestCases(*(record.*field)))
                                     : Param::Null();
            },
            [&](std::optional<std::vector<models::TestResult>> Record::*field) {
                if (!(record.*field)) {
                    return Param::Null();
                }
                return Param::Text(models::EncodeStoredTestResults(*(record.*field)));
            },
        },
        column.field);
}

// The NUL ends each item rather than separating items, so empty texts survive: a list of one empty
// text is a single NUL byte, and an empty list is no bytes.
std::string ArgsBytes(const std::vector<std::string>& args) {
    std::string bytes;
    for (const auto& arg : args) {
        bytes += arg;
        bytes.push_back('\0');
    }
    return bytes;
}

// Each turn cuts one item off the front of the view. Bytes after the last NUL are dropped without
// an error.
std::vector<std::string> ArgsFrom(std::string_view bytes) {
    std::vector<std::string> args;
    for (auto end = bytes.find('\0'); end != std::string_view::npos; end = bytes.find('\0')) {
        args.emplace_back(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
    }
    return args;
}

// A file "a.txt" holding "hi" becomes a.txt, NUL, 2, NUL, hi: 10 bytes. The length tells the
// reader where the content ends, so the next name follows directly.
std::string FilesBytes(const std::vector<models::SourceFile>& files) {
    std::string bytes;
    for (const auto& file : files) {
        bytes += file.Name;
        bytes.push_back('\0');
        bytes += std::to_string(file.Content.size());
        bytes.push_back('\0');
        bytes += file.Content;
    }
    return bytes;
}

Result<std::vector<models::SourceFile>> FilesFrom(std::string_view bytes) {
    std::vector<models::SourceFile> files;
    while (!bytes.empty()) {
        // Counts from zero, so the third file is called "file 2".
        const std::string which = "file " + std::to_string(files.size());
        const auto nameEnd = bytes.find('\0');
        if (nameEnd == std::string_view::npos) {
            return Error{which + " ends in its name"};
        }
        // For the 10 bytes of "a.txt" with "hi", nameEnd is 5 and sizeEnd is 7. The search starts
        // past the first NUL, which it would otherwise find again.
        const auto sizeEnd = bytes.find('\0', nameEnd + 1);
        if (sizeEnd == std::string_view::npos) {
            return Error{which + " ends in its length"};
        }
        std::size_t size = 0;
        const char* end = bytes.data() + sizeEnd;
        const auto read = std::from_chars(bytes.data() + nameEnd + 1, end, size);
        // Refuses an empty length, a minus sign, a number too large for size_t, and digits
        // followed by anything else, such as "12x".
        if (read.ec != std::errc() || read.ptr != end) {
            return Error{which + " has no length"};
        }
        // Subtracts instead of adding to size, since a huge stored length could wrap around.
        // sizeEnd is an index within bytes, so the right side cannot drop below zero; in the
        // example it is 10 - 7 - 1 = 2.
        if (size > bytes.size() - sizeEnd - 1) {
            return Error{which + " is shorter than its length"};
        }
        files.push_back(
            {std::string(bytes.substr(0, nameEnd)), std::string(bytes.substr(sizeEnd + 1, size))});
        // Drops the whole file, 7 + 1 + 2 = 10 bytes in the example. At least the two NULs go each
        // time, so the loop ends.
        bytes.remove_prefix(sizeEnd + 1 + size);
    }
    return files;
}

// The unix seconds must stay first and be followed by a space: the store's forgetFinished takes
// them out of completed_at in SQL with split_part to tell a record's age.
std::string TimeText(const Timestamp& time) {
    return std::to_string(time.UnixSeconds()) + " " + std::to_string(time.Nanoseconds()) + " " +
           std::to_string(time.OffsetSeconds());
}

// The parameter appears twice but is bound once, as bytea, which sha256 takes. The plain
// comparison of id beside the digest makes the match exact. The terms are joined by AND alone, so
// the text can follow WHERE without parentheses.
std::string ById(int n) {
    const std::string p = "$" + std::to_string(n);
    return "sha256(id) = sha256(" + p + ") AND id = " + p + " AND NOT replaced";
}

}  // namespace tavrel::store
