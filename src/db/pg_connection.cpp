/*
 * Runs SQL over one libpq connection in non-blocking mode. Exec looks up or prepares the
 * statement, sends it, then alternates Progress with a poll of the socket until the last result is
 * in; Send and Progress offer the same steps to a caller with its own event loop. Both ways gather
 * into partial_ and partialError_, so one statement must end before the next is sent. A statement
 * the server refuses leaves the connection usable, while a timeout or a lost connection goes
 * through fail, which marks it broken. Rows owns a finished result and converts its text cells.
 */
#include "db/pg_connection.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

namespace tavrel::db {
namespace {

using Clock = std::chrono::steady_clock;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

void Rows::Clear::operator()(pg_result* result) const {
    PQclear(result);
}

int Rows::Count() const {
    return PQntuples(result_.get());
}

bool Rows::IsNull(int row, int column) const {
    return PQgetisnull(result_.get(), row, column) != 0;
}

std::string Rows::Text(int row, int column) const {
    return std::string(PQgetvalue(result_.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

std::string Rows::Bytes(int row, int column) const {
    if (IsNull(row, column)) {
        return {};
    }
    std::size_t length = 0;
    // libpq allocates the decoded copy, hence the PQfreemem once it is copied. The length is
    // needed because the value may hold NUL: the text \x4100 decodes to two bytes, 'A' and NUL.
    unsigned char* raw = PQunescapeBytea(
        reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row, column)), &length);
    if (raw == nullptr) {
        return {};
    }
    std::string bytes(reinterpret_cast<const char*>(raw), length);
    PQfreemem(raw);
    return bytes;
}

// NULL reads as 0, the same as a stored 0; a caller that must tell them apart uses OptionalInt.
std::int64_t Rows::Int(int row, int column) const {
    return OptionalInt(row, column).value_or(0);
}

std::optional<std::int64_t> Rows::OptionalInt(int row, int column) const {
    if (IsNull(row, column)) {
        return std::nullopt;
    }
    const std::string text = Text(row, column);
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::optional<double> Rows::OptionalDouble(int row, int column) const {
    if (IsNull(row, column)) {
        return std::nullopt;
    }
    // The server sends the shortest text that reads back as the same double.
    const std::string text = Text(row, column);
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::int64_t Rows::Affected() const {
    const char* count = PQcmdTuples(result_.get());
    // The count is empty for a command that has none: CREATE TABLE gives 0, an UPDATE of three
    // rows gives "3" and so 3.
    return count == nullptr || *count == '\0' ? 0 : std::atoll(count);
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& url) {
    // The caller's string is expanded first; the bound and the server-side limit follow it.
    const std::string limit = std::to_string(kCallLimit.count());
    const std::string options = "-c statement_timeout=" + limit + "s";
    const char* keys[] = {"dbname", "connect_timeout", "options", nullptr};
    const char* values[] = {url.c_str(), limit.c_str(), options.c_str(), nullptr};
    // The last argument lets dbname hold a whole connection string or URI. Later keywords override
    // what it set, so the url cannot lift the connect_timeout of 5, and any options of its own
    // give way to "-c statement_timeout=5s".
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (conn == nullptr) {
        return Error{"out of memory"};
    }
    // libpq hands back an object even for a failed connect. It must be finished here, and its
    // message copied first, since PQfinish frees that too.
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string message = trimmed(PQerrorMessage(conn));
        PQfinish(conn);
        return Error{message};
    }
    // Notices (such as "already exists, skipping") are the server's chatter, not errors.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    if (PQsetnonblocking(conn, 1) != 0) {
        std::string message = trimmed(PQerrorMessage(conn));
        PQfinish(conn);
        return Error{message};
    }
    return std::make_unique<Connection>(Opened{conn});
}

Connection::~Connection() {
    PQclear(partial_);
    PQfinish(conn_);
}

int Connection::Socket() const {
    return PQsocket(conn_);
}

// Nothing sets broken_ back, so after this Exec, Send and TakeNotifications refuse at once, and
// the pool drops the connection on its return.
Error Connection::fail(std::string what) {
    broken_ = true;
    return Error{std::move(what)};
}

Result<void> Connection::waitFor(short events, Clock::time_point deadline) {
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast truncates, so less than 1 ms left counts as none. The connection is given up
        // because the late answer could still arrive and be taken for the next statement's.
        if (left.count() <= 0) {
            return fail(CallTimedOut().message);
        }
        pollfd fd{Socket(), events, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        // A hang-up or socket error also counts as ready; the next Progress then meets it in
        // libpq. After 0 or EINTR the loop works out the time left anew.
        if (ready > 0) {
            return {};
        }
        if (ready < 0 && errno != EINTR) {
            return fail("poll on the database connection failed");
        }
    }
}

Error CallTimedOut() {
    return Error{"database call timed out after " + std::to_string(kCallLimit.count()) + "s"};
}

bool TransientState(std::string_view state) {
    // Only a statement's data can be at fault: class 22 data exception (a bad encoding, a value
    // out of range), class 54 program limit (a payload or an index row too long). Anything else
    // (a privilege revoked, a column missing during an upgrade, a timeout, a lost connection) is
    // the database's and would refuse every record alike. Integrity violations (23) are not
    // counted: a take changes no key, so a record cannot cause one there.
    if (state.size() != 5) {
        return true;
    }
    const std::string_view cls = state.substr(0, 2);
    // 22021 gives class 22 and so false; 57014, a cancelled statement such as one over
    // statement_timeout, gives 57 and so true.
    return cls != "22" && cls != "54";
}

Result<Rows> Connection::Exec(std::string_view sql, const std::vector<Param>& params) {
    if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
        return fail("database connection lost");
    }
    // One deadline covers preparing and running: if preparing takes 2 s, 3 s are left for the
    // statement.
    const auto deadline = Clock::now() + kCallLimit;
    const std::string statement(sql);
    std::string name;
    if (!params.empty()) {
        auto prepared = preparedName(statement, static_cast<int>(params.size()), deadline);
        if (!prepared) {
            return prepared.error();
        }
        name = std::move(prepared).value();
    }
    auto rows = finish(send(statement, params, name), deadline);
    // A table changed under the prepared plan (its result type): prepare it anew next time.
    if (!rows && !name.empty() && refusalState_ == "0A000") {
        // Only the map forgets it; this call still returns its error. The next Exec prepares under
        // a fresh number, so the name cannot collide with the old one, which the server keeps.
        prepared_.erase(statement);
    }
    return rows;
}

Result<void> Connection::Send(std::string_view sql, const std::vector<Param>& params) {
    if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
        return fail("database connection lost");
    }
    // Prepared when a synchronous Exec has prepared it here; never prepared from here.
    const std::string statement(sql);
    const auto prepared = prepared_.find(statement);
    if (!send(statement, params, prepared == prepared_.end() ? "" : prepared->second)) {
        return fail(trimmed(PQerrorMessage(conn_)));
    }
    return {};
}

bool Connection::send(const std::string& statement, const std::vector<Param>& params,
                      const std::string& prepared) {
    startStatement();
    // The simple protocol is the one that accepts several statements in one text, as the schema
    // scripts need.
    if (params.empty()) {
        return PQsendQuery(conn_, statement.c_str()) != 0;
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const auto& p : params) {
        // These point into params, which must live until the send call has copied them. A null
        // pointer means SQL NULL; the lengths count for binary values only, as text ends at its
        // NUL.
        values.push_back(p.null ? nullptr : p.value.data());
        lengths.push_back(static_cast<int>(p.value.size()));
        formats.push_back(p.binary ? 1 : 0);
    }
    const int count = static_cast<int>(params.size());
    if (prepared.empty()) {
        return PQsendQueryParams(conn_, statement.c_str(), count, nullptr, values.data(),
                                 lengths.data(), formats.data(), 0) != 0;
    }
    return PQsendQueryPrepared(conn_, prepared.c_str(), count, values.data(), lengths.data(),
                               formats.data(), 0) != 0;
}

Result<std::string> Connection::preparedName(const std::string& statement, int count,
                                             Clock::time_point deadline) {
    if (auto it = prepared_.find(statement); it != prepared_.end()) {
        return it->second;
    }
    // An empty name makes send run the statement unprepared; texts already in the map keep their
    // names.
    if (prepared_.size() >= kPreparedLimit) {
        return std::string();
    }
    std::string name = "tavrel_" + std::to_string(nextPrepared_++);
    startStatement();
    if (auto done =
            finish(PQsendPrepare(conn_, name.c_str(), statement.c_str(), count, nullptr), deadline);
        !done) {
        return done.error();
    }
    // Noted only once the server has accepted it, so a failed prepare is tried again on the next
    // Exec.
    prepared_.emplace(statement, name);
    return name;
}

void Connection::startStatement() {
    dropPartial();
    wantsWrite_ = true;
}

void Connection::dropPartial() {
    PQclear(partial_);
    partial_ = nullptr;
    partialError_.clear();
}

Result<std::optional<Rows>> Connection::Progress() {
    // Non-blocking: the statement may need several writes before the server has it all.
    if (wantsWrite_) {
        const int flushed = PQflush(conn_);
        if (flushed < 0) {
            dropPartial();
            return fail(trimmed(PQerrorMessage(conn_)));
        }
        wantsWrite_ = flushed == 1;
    }
    // Read even while writing: a server blocked on sending its own output could stop reading ours,
    // and neither side would move on.
    if (PQconsumeInput(conn_) == 0) {
        dropPartial();
        return fail(trimmed(PQerrorMessage(conn_)));
    }
    // PQgetResult would block while libpq is busy, hence the check before each call. The null
    // result must be reached, or libpq refuses to send the next statement.
    while (!PQisBusy(conn_)) {
        PGresult* result = PQgetResult(conn_);
        if (result == nullptr) {
            // The statement is over: its last result, or its first error.
            PGresult* last = std::exchange(partial_, nullptr);
            std::string error = std::exchange(partialError_, {});
            if (!error.empty()) {
                PQclear(last);
                if (PQstatus(conn_) != CONNECTION_OK) {
                    return fail(error);
                }
                return Error{error};
            }
            if (last == nullptr) {
                return fail("no result from the database");
            }
            return std::optional<Rows>(Rows(last));
        }
        const auto status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && partialError_.empty()) {
            partialError_ = trimmed(PQresultErrorMessage(result));
            const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
            refusalState_ = state == nullptr ? "" : state;
        }
        // Of several statements sent together, each result replaces the one before: three SELECTs
        // give the rows of the third.
        PQclear(partial_);
        partial_ = result;
    }
    return std::optional<Rows>{};
}

Result<Rows> Connection::finish(int sent, Clock::time_point deadline) {
    if (sent == 0) {
        dropPartial();
        return fail(trimmed(PQerrorMessage(conn_)));
    }
    while (true) {
        auto step = Progress();
        if (!step) {
            return step.error();
        }
        if (step.value()) {
            return std::move(*step.value());
        }
        // POLLOUT is asked for only while something is left to write; otherwise a writable socket
        // would end each poll at once and the loop would spin.
        if (auto ready = waitFor(wantsWrite_ ? POLLIN | POLLOUT : POLLIN, deadline); !ready) {
            dropPartial();
            return ready.error();
        }
    }
}

Result<std::vector<Notification>> Connection::TakeNotifications() {
    if (broken_ || PQconsumeInput(conn_) == 0) {
        return fail(broken_ ? "database connection lost" : trimmed(PQerrorMessage(conn_)));
    }
    std::vector<Notification> out;
    while (PGnotify* note = PQnotifies(conn_)) {
        // The strings are copied before the note, which libpq allocated, is freed.
        out.push_back({note->relname, note->extra, note->be_pid});
        PQfreemem(note);
    }
    return out;
}

}  // namespace tavrel::db
