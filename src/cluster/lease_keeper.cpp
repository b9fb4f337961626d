#include "cluster/lease_keeper.hpp"

#include "db/schema.hpp"
#include "models/ws_message.hpp"
#include "utils/logger.hpp"

namespace tavrel::cluster {
namespace {

using Clock = std::chrono::steady_clock;
using db::Param;

constexpr auto kMessageCleanupEvery = std::chrono::seconds(30);

}  // namespace

LeaseKeeper::LeaseKeeper(db::Pool& pool, std::string instance, store::PgStore& store,
                         engine::ExecutionHost& host, Bus& bus)
    : pool_(pool), instance_(std::move(instance)), store_(store), host_(host), bus_(bus) {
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
        if (renewingSince && Clock::now() - *renewingSince >= kLease + kRenewEvery) {
            endLapsedInstances();
        }
        if (Clock::now() - lastCleanup >= kMessageCleanupEvery) {
            bus_.RemoveOldMessages();
            lastCleanup = Clock::now();
        }
        lock.lock();
        stopChanged_.wait_for(lock.native(), kRenewEvery,
                              [&]() REQUIRES(mutex_) { return stopping_; });
    }
}

void LeaseKeeper::endLapsedInstances() {
    auto ended = store_.EndLapsedInstances(kStoppedText);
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
