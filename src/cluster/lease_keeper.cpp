#include "cluster/lease_keeper.hpp"

#include "db/schema.hpp"
#include "models/timestamp.hpp"
#include "models/ws_message.hpp"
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
    thread_ = std::thread([this] { run(); });
}

LeaseKeeper::~LeaseKeeper() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopChanged_.notify_all();
    thread_.join();
}

Result<void> LeaseKeeper::Renew() {
    return pool_.With([&](db::Connection& c) -> Result<void> {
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
    std::optional<Clock::time_point> renewingSince;
    auto lastCleanup = Clock::now();
    std::unique_lock lock(mutex_);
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
        if (renewingSince && Clock::now() - *renewingSince >= kLease + kRenewEvery) {
            endLapsedInstances();
        }
        if (Clock::now() - lastCleanup >= kMessageCleanupEvery) {
            bus_.RemoveOldMessages();
            lastCleanup = Clock::now();
        }
        lock.lock();
        stopChanged_.wait_for(lock, kRenewEvery, [&] { return stopping_; });
    }
}

void LeaseKeeper::endLapsedInstances() {
    const std::string completedAt = [] {
        const auto now = models::Timestamp::Now();
        return std::to_string(now.UnixSeconds()) + " " + std::to_string(now.Nanoseconds()) + " " +
               std::to_string(now.OffsetSeconds());
    }();
    auto ended = pool_.With([&](db::Connection& c) -> Result<std::vector<std::string>> {
        if (auto begun = c.Exec("BEGIN"); !begun) {
            return begun.error();
        }
        auto failed = c.Exec(
            "WITH lapsed AS (DELETE FROM tavrel_instances WHERE lease_until < now() RETURNING id), "
            "failed AS (UPDATE tavrel_submissions t SET status = 'failed', "
            "  output = t.partial_output || $1, completed_at = $2, owner = NULL, "
            "  finished_seq = nextval('tavrel_finished_seq') "
            "  FROM lapsed WHERE t.owner = lapsed.id AND t.status = 'running' RETURNING t.id), "
            "ended AS (UPDATE tavrel_submissions t SET owner = NULL, "
            "  finished_seq = nextval('tavrel_finished_seq') "
            "  FROM lapsed WHERE t.owner = lapsed.id AND t.status <> 'running' RETURNING t.id) "
            "SELECT id FROM failed",
            {Param::Bytes(std::string(kStoppedText)), Param::Text(completedAt)});
        if (!failed) {
            (void)c.Exec("ROLLBACK");
            return failed.error();
        }
        if (auto committed = c.Exec("COMMIT"); !committed) {
            return committed.error();
        }
        std::vector<std::string> ids;
        for (int i = 0; i < failed.value().Count(); ++i) {
            ids.push_back(failed.value().Bytes(i, 0));
        }
        return ids;
    });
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

}  // namespace tavrel::cluster
