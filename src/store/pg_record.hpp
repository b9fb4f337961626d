#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/pg_connection.hpp"
#include "models/timestamp.hpp"
#include "models/ws_message.hpp"
#include "utils/result.hpp"

namespace tavrel::store {

// How the submission record is kept in its row of tavrel_submissions: one table of its columns,
// from which the statements that read, store and write a record take their column lists, so
// that a field of the record is added here and nowhere else (besides the schema).
struct RecordColumn {
    using Record = models::CodeSubmission;
    // The record's field, by its type: texts (bytea, or text when `bytes` is false), times (as
    // TimeText), seconds, optional seconds, optional integers, flags, integers, a request's
    // limits (their JSON text, NULL for none), an optional list of texts (bytea, as ArgsBytes;
    // NULL when absent), files (bytea, as FilesBytes; NULL for none), test cases and their results
    // (their JSON text, as EncodeTestCases and EncodeStoredTestResults write it: each output's
    // bytes kept as they were; NULL when absent).
    using Field = std::variant<std::string Record::*, models::Timestamp Record::*, double Record::*,
                               std::optional<double> Record::*,
                               std::optional<std::int64_t> Record::*, bool Record::*,
                               std::int64_t Record::*, std::optional<models::RunLimits> Record::*,
                               std::optional<std::vector<std::string>> Record::*,
                               std::vector<models::SourceFile> Record::*,
                               std::optional<std::vector<models::TestCase>> Record::*,
                               std::optional<std::vector<models::TestResult>> Record::*>;

    std::string_view name;
    Field field;
    bool bytes = false;
    // Its place ($N) among tavrel_submit's per-submission arrays, or 0 when a submit leaves the
    // column to its default.
    int submitParam = 0;
    // Whether the instance running the record writes the column with every change of it
    // (PgStore's write): not, always, or only when it changed (else sent as NULL, and the row
    // keeps what it holds, so that a long output is not written and logged again and again).
    enum class Written { kNo, kAlways, kWhenChanged };
    Written written = Written::kNo;
};

// The columns, in the order RecordSelectList names them after seq.
extern const std::array<RecordColumn, 25> kRecordColumns;

// "seq, id, code, ..., tty_rows, limits, args, files, callback_url, test_cases, test_results",
// each name after
// `table` ("t." or nothing).
std::string RecordSelectList(std::string_view table = "");

// The record in row `row` of rows whose first columns are RecordSelectList's. An error, naming
// the record, where its stored limits cannot be read: its run must not go by other bounds; or
// its stored files (that error starts with kUnreadableFilesError): nor without some of them; or
// its stored test cases (kUnreadableTestCasesError): nor as a run of other cases, or of none.
// Stored test results that cannot be read are logged and left absent: the run has ended, and
// the rest of its result still reads.
Result<models::CodeSubmission> RecordFrom(const db::Rows& rows, int row);
inline constexpr std::string_view kUnreadableFilesError = "the stored files of submission ";
inline constexpr std::string_view kUnreadableTestCasesError =
    "the stored test cases of submission ";

// The value of `column` in `record`, as the column holds it, for a statement's parameter. A
// missing optional value is NULL.
db::Param RecordParam(const RecordColumn& column, const models::CodeSubmission& record);

// A list of texts as its column holds it: each followed by a NUL byte (no item holds one), so
// that an empty list is the empty string; and back.
std::string ArgsBytes(const std::vector<std::string>& args);
std::vector<std::string> ArgsFrom(std::string_view bytes);

// Files as their column holds them: for each, its name, a NUL byte, its content's length in
// decimal digits, a NUL byte and its content (a name holds no NUL; a content may); and back,
// an error where the bytes are not whole files so written ("file 2 ends in its name").
std::string FilesBytes(const std::vector<models::SourceFile>& files);
Result<std::vector<models::SourceFile>> FilesFrom(std::string_view bytes);

// A time as its column holds it: "<unix seconds> <nanoseconds> <offset seconds>".
std::string TimeText(const models::Timestamp& time);

// The condition that finds the live record stored under the id $n: through the digest, which
// the unique index holds (an id may be longer than an index entry).
std::string ById(int n);

}  // namespace tavrel::store
