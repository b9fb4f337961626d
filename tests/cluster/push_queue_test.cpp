// The queue of pushes on their way to the database, against a real PostgreSQL cluster whose
// output table another connection holds locked, as a slow database would.
#include "cluster/push_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/schema.hpp"
#include "pg_cluster.hpp"

namespace tavrel::cluster {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Past the bound of what waits, a push returns at once; its output still reaches the stored
// output so far, whole and in order, once the database is back.
TEST(PushQueueTest, PushNeverWaitsAndTheStoredOutputStaysWhole) {
    testing::PgCluster cluster;
    db::Pool pool(cluster.Url(), 4);
    ASSERT_TRUE(pool.With([](db::Connection& c) { return db::EnsureSchema(c); }).ok());
    cluster.Sql(
        "INSERT INTO tavrel_submissions (id, code, language, input, status, queued_at, "
        "started_at, completed_at, output, memory, cpu, bytes, owner) VALUES ('run'::bytea, "
        "'', '', '', 'running', '', '', '', '', '', '', 0, 'a')");
    Bus bus(pool, "a", {});
    PushQueue queue(bus, pool, "a");

    auto locker = db::Connection::Open(cluster.Url());
    ASSERT_TRUE(locker.ok());
    ASSERT_TRUE(
        locker.value()->Exec("BEGIN; LOCK TABLE tavrel_output IN ACCESS EXCLUSIVE MODE").ok());
    constexpr std::size_t kPiece = 1 << 20;
    constexpr int kPieces = PushQueue::kQueuedBytesLimit / kPiece + 8;
    std::string expected;
    for (int i = 0; i < kPieces; ++i) {
        const std::string piece(kPiece, static_cast<char>('a' + i % 26));
        expected += piece;
        const auto start = Clock::now();
        queue.Push("run", "{\"n\":" + std::to_string(i) + "}\n", piece);
        EXPECT_LT(Clock::now() - start, 2s) << "piece " << i;  // did not wait for the database
    }
    ASSERT_TRUE(locker.value()->Exec("COMMIT").ok());

    auto stored = [&](const char* sql, std::vector<db::Param> params) {
        return pool.With([&](db::Connection& c) -> Result<std::string> {
            auto rows = c.Exec(sql, params);
            if (!rows) {
                return rows.error();
            }
            return rows.value().Text(0, 0);
        });
    };
    const std::string length = std::to_string(expected.size());
    for (int i = 0; i < 300; ++i) {
        auto sum = stored("SELECT coalesce(sum(length(piece)), 0) FROM tavrel_output", {});
        if (sum && sum.value() == length) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    // The expected bytes are made by the server too, so that the comparison sends no 40 MiB
    // parameter, which a loaded host under the sanitizers cannot within the statement bound.
    auto whole = stored(
        "SELECT coalesce(string_agg(piece, ''::bytea ORDER BY n), ''::bytea) = "
        "(SELECT string_agg(convert_to(repeat(chr(97 + i % 26), $2::int), 'UTF8'), ''::bytea "
        "ORDER BY i) FROM generate_series(0, $1::int - 1) AS i) FROM tavrel_output",
        {db::Param::Text(std::to_string(kPieces)), db::Param::Text(std::to_string(kPiece))});
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    EXPECT_EQ(whole.value(), "t");
}

// A piece the database refuses (its run is not running here) is not counted: the pushes after
// it carry the offsets of what the output so far holds, as a replay reads it.
TEST(PushQueueTest, OffsetsCountOnlyTheOutputTheDatabaseTook) {
    testing::PgCluster cluster;
    db::Pool pool(cluster.Url(), 4);
    ASSERT_TRUE(pool.With([](db::Connection& c) { return db::EnsureSchema(c); }).ok());
    cluster.Sql(
        "INSERT INTO tavrel_submissions (id, code, language, input, status, queued_at, "
        "started_at, completed_at, output, memory, cpu, bytes, owner) VALUES ('run'::bytea, "
        "'', '', '', 'queued', '', '', '', '', '', '', 0, 'a')");
    utils::Mutex mutex;
    std::vector<std::uint64_t> offsets;
    std::atomic<bool> listening = false;  // its work handler runs once its LISTEN took
    Bus other(pool, "b",
              {nullptr, [&] { listening = true; },
               [&](const std::string&, std::shared_ptr<const std::string>, std::uint64_t at) {
                   utils::MutexLock lock(mutex);
                   offsets.push_back(at);
               },
               nullptr});
    Bus bus(pool, "a", {});
    PushQueue queue(bus, pool, "a");
    for (int i = 0; i < 300 && !listening; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(listening);
    auto heard = [&](std::size_t count) {
        for (int i = 0; i < 300; ++i) {
            {
                utils::MutexLock lock(mutex);
                if (offsets.size() >= count) {
                    return true;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    queue.Push("run", "{\"n\":0}\n", std::string("refused"));
    ASSERT_TRUE(heard(1));
    cluster.Sql("UPDATE tavrel_submissions SET status = 'running'");
    queue.Push("run", "{\"n\":1}\n", std::string("taken"));
    queue.Push("run", "{\"n\":2}\n", std::nullopt);
    ASSERT_TRUE(heard(3));
    utils::MutexLock lock(mutex);
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 0, 5}));
}

}  // namespace
}  // namespace tavrel::cluster
