// Transactions on a throw-away PostgreSQL cluster: every way out of the work but success rolls
// back, and the advisory lock is held until the end.
#include "db/transaction.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "pg_cluster.hpp"

namespace tavrel::db {
namespace {

TEST(Transaction, CommitsOnlyWhatSucceeded) {
    testing::PgCluster cluster;
    auto opened = Connection::Open(cluster.Url());
    ASSERT_TRUE(opened) << opened.error().message;
    Connection& c = *opened.value();
    ASSERT_TRUE(c.Exec("CREATE TABLE t (k text)"));
    // The insert goes through c, the connection handed to InTransaction, so it belongs to the
    // transaction under test and shares its fate.
    auto insert = [&](const std::string& k) {
        return c.Exec("INSERT INTO t VALUES ($1)", {Param::Text(k)});
    };
    const struct {
        std::string name;
        std::function<Result<void>()> work;
        bool kept;
    } cases[] = {
        {"success",
         [&]() -> Result<void> {
             return insert("success").ok() ? Result<void>() : Error{"insert"};
         },
         true},
        {"an error returned",
         [&]() -> Result<void> {
             (void)insert("an error returned");
             return Error{"later step failed"};
         },
         false},
        {"a statement refused",
         [&]() -> Result<void> {
             (void)insert("a statement refused");
             // Dividing by zero makes PostgreSQL refuse the statement and abort the open
             // transaction. The work passes that error on, so the row inserted just before must
             // vanish.
             if (auto refused = c.Exec("SELECT 1/0"); !refused) {
                 return refused.error();
             }
             return {};
         },
         false},
        {"an exception",
         [&]() -> Result<void> {
             (void)insert("an exception");
             throw std::runtime_error("thrown");
         },
         false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Three rows come back as a Result. The exception row is expected to leave InTransaction
        // by throwing, which skips the ok() check and lands in the catch.
        try {
            auto done = InTransaction(c, std::nullopt, row.work);
            EXPECT_EQ(done.ok(), row.kept);
        } catch (const std::runtime_error&) {
            EXPECT_FALSE(row.kept);
        }
        // The count is asked through the cluster, not c. It comes back as text with a newline, so
        // one kept row reads "1\n".
        EXPECT_EQ(cluster.Sql("SELECT count(*) FROM t WHERE k = '" + row.name + "'"),
                  row.kept ? "1\n" : "0\n");
        // Whatever happened, the connection is outside any transaction again.
        EXPECT_FALSE(c.Exec("SAVEPOINT probe"));  // refused outside a transaction block
        // 25P01 is PostgreSQL's state for a command that needs an open transaction.
        EXPECT_EQ(c.RefusalState(), "25P01");
        c.ForgetRefusal();
    }
    EXPECT_FALSE(c.Broken());
}

TEST(Transaction, HoldsTheAdvisoryLockUntilItEnds) {
    testing::PgCluster cluster;
    auto opened = Connection::Open(cluster.Url());
    auto other = Connection::Open(cluster.Url());
    ASSERT_TRUE(opened && other);
    Connection& c = *opened.value();
    constexpr std::int64_t kKey = 4242;
    // The probe needs a second session, because a session can take its own advisory lock again. It
    // does not wait, and run outside a transaction block it gives the lock back as its statement
    // ends.
    auto freeNow = [&] {
        return other.value()
                   ->Exec("SELECT pg_try_advisory_xact_lock($1)", {Param::Int(kKey)})
                   .value()
                   .Text(0, 0) == "t";
    };
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        auto done = InTransaction(c, kKey, [&]() -> Result<void> {
            EXPECT_FALSE(freeNow());
            return commit ? Result<void>() : Error{"failed"};
        });
        EXPECT_EQ(done.ok(), commit);
        EXPECT_TRUE(freeNow());
    }
}

}  // namespace
}  // namespace tavrel::db
