#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "db/pg_connection.hpp"
#include "utils/result.hpp"

namespace tavrel::db {

// One transaction on a connection: BEGIN, then, when asked, the advisory lock `lock` for the
// rest of it (pg_advisory_xact_lock, released at its end). Commit ends it; a transaction that is
// destroyed without a commit rolls back, so no path out of a failed step (an error returned, an
// exception) leaves the connection inside a transaction. Not thread-safe, like its connection.
class Transaction {
  public:
    // Fails when BEGIN fails (then nothing is open) or the lock cannot be taken (then it rolls
    // back).
    static Result<Transaction> Begin(Connection& connection,
                                     std::optional<std::int64_t> lock = std::nullopt);

    Transaction(Transaction&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() { rollback(); }

    // COMMIT. Whatever it answers, the transaction is over: a failed commit leaves nothing to
    // roll back.
    Result<void> Commit();

  private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    void rollback() noexcept;

    Connection* connection_;  // null once committed, rolled back or moved from
};

// Runs fn() (returning a Result) in a transaction on `connection`, under the advisory lock
// `lock` when one is given: commits when it succeeds, rolls back when it fails or throws.
// Returns fn's result, or the error of BEGIN, the lock or COMMIT.
template <class Fn>
auto InTransaction(Connection& connection, std::optional<std::int64_t> lock, Fn&& fn)
    -> decltype(fn()) {
    auto begun = Transaction::Begin(connection, lock);
    if (!begun) {
        return begun.error();
    }
    auto transaction = std::move(begun).value();
    auto result = fn();
    if (!result) {
        return result;  // rolled back as the transaction goes
    }
    if (auto committed = transaction.Commit(); !committed) {
        return committed.error();
    }
    return result;
}

}  // namespace tavrel::db
