#include "db/transaction.hpp"

namespace tavrel::db {

Result<Transaction> Transaction::Begin(Connection& connection, std::optional<std::int64_t> lock) {
    if (auto begun = connection.Exec("BEGIN"); !begun) {
        return begun.error();
    }
    Transaction transaction(connection);
    if (lock) {
        if (auto locked = connection.Exec("SELECT pg_advisory_xact_lock($1)", {Param::Int(*lock)});
            !locked) {
            return locked.error();  // rolled back as the transaction goes
        }
    }
    return transaction;
}

Result<void> Transaction::Commit() {
    Connection* connection = std::exchange(connection_, nullptr);
    if (auto committed = connection->Exec("COMMIT"); !committed) {
        return committed.error();
    }
    return {};
}

void Transaction::rollback() noexcept {
    Connection* connection = std::exchange(connection_, nullptr);
    if (connection == nullptr) {
        return;
    }
    try {
        (void)connection->Exec("ROLLBACK");
    } catch (...) {
        // Only memory running out gets here; a destructor has nothing better to do than go on.
    }
}

}  // namespace tavrel::db
