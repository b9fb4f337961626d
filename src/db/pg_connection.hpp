#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/result.hpp"

// libpq's handles, declared as libpq-fe.h does, so that only this library sees libpq's header.
struct pg_conn;
struct pg_result;

namespace tavrel::db {

// Every database call waits at most this long (the server is told the same, as its
// statement_timeout), so no request, worker or helper thread waits on the database for ever.
inline constexpr std::chrono::seconds kCallLimit{5};

// One parameter of a statement: text, raw bytes (sent in binary, for bytea columns, so that any
// byte, NUL included, survives), or NULL.
struct Param {
    static Param Text(std::string value) { return {std::move(value), false, false}; }
    static Param Bytes(std::string value) { return {std::move(value), true, false}; }
    static Param Int(std::int64_t value) { return Text(std::to_string(value)); }
    static Param Null() { return {{}, false, true}; }

    std::string value;
    bool binary = false;
    bool null = false;
};

// The rows of one statement's result, in text format.
class Rows {
  public:
    explicit Rows(pg_result* result) : result_(result) {}

    int Count() const;
    bool IsNull(int row, int column) const;
    std::string Text(int row, int column) const;
    // A bytea column, decoded.
    std::string Bytes(int row, int column) const;
    std::int64_t Int(int row, int column) const;
    std::optional<std::int64_t> OptionalInt(int row, int column) const;
    std::optional<double> OptionalDouble(int row, int column) const;
    // The statement's row count (UPDATE, DELETE, INSERT).
    std::int64_t Affected() const;

  private:
    struct Clear {
        void operator()(pg_result* result) const;
    };
    std::unique_ptr<pg_result, Clear> result_;
};

// One NOTIFY received on a listening connection.
struct Notification {
    std::string channel;
    std::string payload;
    int senderPid = 0;
};

// One libpq connection in non-blocking mode. Every call has the kCallLimit bound: at the bound,
// or on any error of the connection itself, the connection is marked broken, and the owner
// drops it and opens another. Not thread-safe: one user at a time.
class Connection {
  public:
    // Connects to `url` (a libpq connection string or URI) within kCallLimit.
    static Result<std::unique_ptr<Connection>> Open(const std::string& url);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement (or, without params, several separated by semicolons). A statement
    // with params is prepared on this connection the first time it runs here (up to
    // kPreparedLimit texts), so that the server parses and plans it once.
    static constexpr std::size_t kPreparedLimit = 128;
    Result<Rows> Exec(std::string_view sql, const std::vector<Param>& params = {});

    // Asynchronous use, for a caller that waits on Socket() in its own event loop: Send starts
    // one statement (as prepared when an Exec has prepared it here, since preparing takes a
    // round trip of its own; the connection must be idle), then the caller calls
    // Progress each time the socket is ready (for writing too while WantsWrite), until Progress
    // gives the statement's rows or an error. The caller bounds the wait; a connection it gives
    // up on mid-statement must be dropped.
    Result<void> Send(std::string_view sql, const std::vector<Param>& params);
    Result<std::optional<Rows>> Progress();
    bool WantsWrite() const { return wantsWrite_; }

    bool Broken() const { return broken_; }
    int Socket() const;

    // The SQLSTATE of the last statement the server refused since ForgetRefusal (a ROLLBACK
    // after it leaves it), or empty. A failure of the connection itself sets Broken instead.
    const std::string& RefusalState() const { return refusalState_; }
    void ForgetRefusal() { refusalState_.clear(); }

    // Reads what the server sent without waiting, and returns the notifications in it.
    Result<std::vector<Notification>> TakeNotifications();

    // Only Open makes one.
    struct Opened {
        pg_conn* conn;
    };
    explicit Connection(Opened opened) : conn_(opened.conn) {}

  private:
    // Waits until the socket is ready for `events` or the deadline passes.
    Result<void> waitFor(short events, std::chrono::steady_clock::time_point deadline);
    Error fail(std::string what);
    // The name `statement` is prepared under here, preparing it now if needed; empty when past
    // kPreparedLimit (it then runs unprepared).
    Result<std::string> preparedName(const std::string& statement, int count,
                                     std::chrono::steady_clock::time_point deadline);
    // Sends what was queued (`sent` is the send call's result) and reads its last result.
    Result<Rows> finish(int sent, std::chrono::steady_clock::time_point deadline);

    // Sends (with Send's arguments) and sets up Progress; false when libpq refused to send.
    bool send(const std::string& statement, const std::vector<Param>& params,
              const std::string& prepared);
    // Before a statement is sent: Progress starts from nothing gathered and writes first.
    void startStatement();
    void dropPartial();

    pg_conn* conn_;
    bool broken_ = false;
    bool wantsWrite_ = false;  // part of the statement is still to be written
    // The statement's last result so far and its first error, gathered by Progress.
    pg_result* partial_ = nullptr;
    std::string partialError_;
    std::string refusalState_;
    std::unordered_map<std::string, std::string> prepared_;  // statement text -> name
    std::uint64_t nextPrepared_ = 0;
};

// What a call that met kCallLimit fails with.
Error CallTimedOut();

// Whether the server's refusal `state` (a SQLSTATE) is about the database's condition (its
// connection, resources, privileges, schema, an operator, a timeout, a conflict with another
// transaction) rather than about the data the statement carried: retrying the same statement
// later may work. Only data exceptions (22) and program limits (54) are the data's. A failure
// without a state (the connection's own) is transient too.
bool TransientState(std::string_view state);

}  // namespace tavrel::db
