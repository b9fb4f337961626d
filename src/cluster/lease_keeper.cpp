/*
 * Keeps this instance's lease in the database from a background thread and ends the submissions of
 * instances whose lease ran out. Each round renews the lease, looks for lapsed instances once
 * renewals have held long enough, and now and then has the bus clear old message rows. The mutex
 * guards the stop flag and is released during the database work, so the destructor can set the
 * flag at any time and then waits for the round to finish.
 */
#include "cluster/lease_keeper.hpp"

#include "db/schema.hpp"
#include "models/timestamp.hpp"
#include "models/ws_message.hpp"
#include "store/pg_record.hpp"
#include "utils/logger.hpp"

namespace tavrel::cluster {
namespace {

using Clock = std::chrono::steady_clock;
using db::Param;

constexpr auto kMessageCleanupEvery = std::chrono::seconds(30);

}  // namespace

LeaseKeeper::LeaseKeeper(db::Pool& pool, std::string instance, engine::ExecutionHost& host,
                         Bus& bus)
    : pool_(pool), instance_(std::move(instance)), host_(host), bus_(bus) {
    // The first round runs at once, so the lease is taken without waiting for the first interval.
    thread_ = std::thread([this] { run(); });
}

LeaseKeeper::~LeaseKeeper() {
    {
        utils::MutexLock lock(mutex_);
        stopping_ = true;
    }
    stopChanged_.notify_all();
    thread_.join();
}

Result<void> LeaseKeeper::Renew() {
    return pool_.With([&](db::Connection& c) -> Result<void> {
        // The expiry is reckoned on the database's clock, so the instances' own clocks need not
        // agree. The insert also restores the row when another instance has deleted it as lapsed.
        auto renewed = c.Exec(
            "INSERT INTO tavrel_instances (id, lease_until) "
            "VALUES ($1, now() + make_interval(secs => $2)) "
            "ON CONFLICT (id) DO UPDATE SET lease_until = excluded.lease_until",
            {Param::Text(instance_), Param::Int(kLease.count())});
        if (!renewed) {
            return renewed.error();
        }
        return {};
    });
}

void LeaseKeeper::run() {
    // Start of the present unbroken series of successful renewals; empty after a failure.
    std::optional<Clock::time_point> renewingSince;
    auto lastCleanup = Clock::now();
    utils::UniqueLock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        if (auto renewed = Renew(); renewed) {
            if (!renewingSince) {
                renewingSince = Clock::now();
            }
        } else {
            if (renewingSince) {
                LOG_INFO("Renewing this instance's lease failed: {}", renewed.error().message);
            }
            renewingSince.reset();
        }
        // After a database outage, instances that are alive may have expired leases too. Waiting a
        // full lease and one interval gives them time to renew before they are judged: with 30 and
        // 10 seconds, say, that is 40 seconds.
        if (renewingSince && Clock::now() - *renewingSince >= kLease + kRenewEvery) {
            endLapsedInstances();
        }
        if (Clock::now() - lastCleanup >= kMessageCleanupEvery) {
            bus_.RemoveOldMessages();
            lastCleanup = Clock::now();
        }
        lock.lock();
        // The predicate is tested before waiting, so a stop set during the database work ends the
        // loop at once.
        stopChanged_.wait_for(lock.native(), kRenewEvery,
                              [&]() REQUIRES(mutex_) { return stopping_; });
    }
}

void LeaseKeeper::endLapsedInstances() {
    auto ended = EndLapsedInstances(pool_, kStoppedText);
    // A failed statement changed nothing, so the next round can simply try again.
    if (!ended) {
        return;
    }
    for (const auto& id : ended.value()) {
        LOG_INFO("Submission {} failed: the instance running it stopped", id);
        host_.sendToTerminals(id,
                              models::NewStatusMessage(std::string(models::kStatusFailed), "", ""));
        host_.sendToTerminals(id, models::NewSystemMessage("Connection will close in 5 seconds"));
    }
}

Result<std::vector<std::string>> EndLapsedInstances(db::Pool& pool, std::string_view note) {
    auto failed = pool.With([&](db::Connection& c) {
        // One statement, whose parts see the same snapshot: `failed` can still join the output
        // pieces that `pieces` deletes. Deleting the lease row claims a lapsed instance, so two
        // callers do not both end its submissions. A running submission becomes failed, with its
        // output so far plus the note; a replaced one is deleted; one already past running just
        // loses its owner and gets its finishing number.
        return c.Exec(
            "WITH lapsed AS (DELETE FROM tavrel_instances WHERE lease_until < now() RETURNING id), "
            "failed AS (UPDATE tavrel_submissions t SET status = 'failed', "
            "  output = coalesce((SELECT string_agg(o.piece, ''::bytea ORDER BY o.n) "
            "    FROM tavrel_output o WHERE o.submission = t.seq), ''::bytea) || $1, "
            "  completed_at = $2, owner = NULL, finished_seq = nextval('tavrel_finished_seq') "
            "  FROM lapsed WHERE t.owner = lapsed.id AND t.status = 'running' AND NOT t.replaced "
            "  RETURNING t.seq, t.id), "
            "gone AS (DELETE FROM tavrel_submissions t USING lapsed "
            "  WHERE t.owner = lapsed.id AND t.replaced RETURNING t.seq), "
            "ended AS (UPDATE tavrel_submissions t SET owner = NULL, "
            "  finished_seq = nextval('tavrel_finished_seq') "
            "  FROM lapsed WHERE t.owner = lapsed.id AND t.status <> 'running' AND NOT t.replaced "
            "  RETURNING t.id), "
            "pieces AS (DELETE FROM tavrel_output WHERE submission IN "
            "  (SELECT seq FROM failed UNION ALL SELECT seq FROM gone)) "
            "SELECT id FROM failed",
            {Param::Bytes(std::string(note)),
             Param::Text(store::TimeText(models::Timestamp::Now()))});
    });
    if (!failed) {
        return failed.error();
    }
    std::vector<std::string> ids;
    for (int i = 0; i < failed.value().Count(); ++i) {
        ids.push_back(failed.value().Bytes(i, 0));
    }
    return ids;
}

}  // namespace tavrel::cluster
