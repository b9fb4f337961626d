// One connection against a throw-away PostgreSQL cluster: statements with parameters are
// prepared once per connection, and stay right when what they read changes under them.
#include "db/pg_connection.hpp"

#include <gtest/gtest.h>

#include "pg_cluster.hpp"

namespace tavrel::db {
namespace {

TEST(PgConnection, PreparedStatementsFollowTheTablesTheyRead) {
    testing::PgCluster cluster;
    auto opened = Connection::Open(cluster.Url());
    ASSERT_TRUE(opened) << opened.error().message;
    Connection& c = *opened.value();
    ASSERT_TRUE(c.Exec("CREATE TABLE t (k int8, v bytea)"));
    ASSERT_TRUE(c.Exec("INSERT INTO t VALUES (1, $1)", {Param::Bytes(std::string("a\0b", 3))}));
    const std::string read = "SELECT * FROM t WHERE k = $1";
    auto first = c.Exec(read, {Param::Int(1)});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first.value().Bytes(0, 1), std::string("a\0b", 3));

    // The same text again, now prepared, with other values; then a refused value leaves the
    // statement usable.
    ASSERT_TRUE(c.Exec("INSERT INTO t VALUES (2, $1)", {Param::Bytes("c")}));
    auto second = c.Exec(read, {Param::Int(2)});
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second.value().Bytes(0, 1), "c");
    EXPECT_FALSE(c.Exec(read, {Param::Text("not a number")}));
    EXPECT_EQ(c.RefusalState().substr(0, 2), "22");
    EXPECT_EQ(c.Exec(read, {Param::Int(1)}).value().Count(), 1);

    // The table changes its columns under the prepared plan: one refusal at most, then the
    // statement is prepared anew and reads the new shape.
    ASSERT_TRUE(
        c.Exec("DROP TABLE t; CREATE TABLE t (k int8, v bytea, w text);"
               "INSERT INTO t VALUES (1, 'x', 'y')"));
    auto changed = c.Exec(read, {Param::Int(1)});
    if (!changed) {
        EXPECT_EQ(c.RefusalState(), "0A000") << changed.error().message;
        changed = c.Exec(read, {Param::Int(1)});
    }
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(changed.value().Text(0, 2), "y");
    EXPECT_FALSE(c.Broken());
}

TEST(PgConnection, StatementsPastTheBoundStillRun) {
    testing::PgCluster cluster;
    auto opened = Connection::Open(cluster.Url());
    ASSERT_TRUE(opened) << opened.error().message;
    Connection& c = *opened.value();
    for (std::size_t i = 0; i < Connection::kPreparedLimit + 20; ++i) {
        auto rows = c.Exec("SELECT $1::int8 + " + std::to_string(i), {Param::Int(1)});
        ASSERT_TRUE(rows) << rows.error().message;
        EXPECT_EQ(rows.value().Int(0, 0), static_cast<std::int64_t>(i) + 1);
    }
    auto prepared = c.Exec("SELECT count(*) FROM pg_prepared_statements");
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared.value().Int(0, 0), static_cast<std::int64_t>(Connection::kPreparedLimit));
}

}  // namespace
}  // namespace tavrel::db
