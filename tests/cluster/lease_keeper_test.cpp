// Ending the runs of an instance whose lease has lapsed, against a real PostgreSQL cluster: two
// stores on one database stand for a live and a lapsed instance.
#include "cluster/lease_keeper.hpp"

#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "pg_cluster.hpp"
#include "store/pg_store.hpp"
#include "store_totals.hpp"
#include "utils/logger.hpp"

namespace tavrel::cluster {
namespace {

using store::Submission;

// Only the lapsed instance's run ends, once, as "failed" with what it had printed and the note;
// the live instance's run and the queue are left alone, and the totals stay equal to the rows.
// The ended run's callback is due from that end.
TEST(LeaseKeeperTest, ALapsedInstancesRunsFailOnceWithTheirOutputAndTheTotalsHold) {
    utils::SetupLogging();  // as the service does, before the store's threads log
    testing::PgCluster cluster;
    db::Pool pool(cluster.Url(), 4);
    ASSERT_TRUE(pool.With([](db::Connection& c) { return db::EnsureSchema(c); }).ok());
    config::ExecutorConfig config;
    config.QueueCapacity = 10;
    store::PgStore live(pool, "live", config);
    store::PgStore lapsed(pool, "lapsed", config);
    for (const char* id : {"there", "here", "waits"}) {
        auto record = std::make_shared<Submission>(
            models::CodeSubmission{.ID = id,
                                   .Code = "print(1)",
                                   .Language = "python",
                                   .CallbackUrl = "http://hooks.example/"});
        ASSERT_TRUE(live.Submit(record).ok()) << id;
    }
    auto there = lapsed.TryNext();
    auto here = live.TryNext();
    ASSERT_TRUE(there && *there && here && *here);
    ASSERT_EQ((*there)->Snapshot().ID, "there");
    cluster.Sql(
        "INSERT INTO tavrel_output (submission, piece) SELECT seq, 'printed'::bytea "
        "FROM tavrel_submissions WHERE id = 'there'::bytea");
    cluster.Sql(
        "INSERT INTO tavrel_instances VALUES ('lapsed', now() - interval '1 hour'), "
        "('live', now() + interval '1 hour')");

    auto ended = EndLapsedInstances(pool, "\nlapsed");
    ASSERT_TRUE(ended.ok()) << ended.error().message;
    EXPECT_EQ(ended.value(), std::vector<std::string>{"there"});
    EXPECT_EQ(cluster.Sql("SELECT id FROM tavrel_instances"), "live\n");
    EXPECT_EQ(cluster.Sql("SELECT concat_ws(' ', convert_from(id, 'UTF8'), status, "
                          "convert_from(output, 'UTF8')) FROM tavrel_submissions ORDER BY seq"),
              "there failed printed\nlapsed\nhere running \nwaits queued \n");
    EXPECT_EQ(cluster.Sql("SELECT count(*) FROM tavrel_output"), "0\n");
    EXPECT_EQ(testing::StoreTotals(cluster), testing::StoreTotalsRecounted(cluster));
    // The ended run's callback is due, written with its end; the others have none yet.
    EXPECT_EQ(cluster.Sql("SELECT convert_from(id, 'UTF8') FROM tavrel_callbacks"), "there\n");

    auto again = EndLapsedInstances(pool, "\nlapsed");
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_TRUE(again.value().empty());
    EXPECT_EQ(cluster.Sql("SELECT count(*) FROM tavrel_callbacks"), "1\n");
}

}  // namespace
}  // namespace tavrel::cluster
