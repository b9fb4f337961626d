#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster/bus.hpp"
#include "db/pool.hpp"
#include "engine/execution_host.hpp"
#include "utils/mutex.hpp"

namespace tavrel::cluster {

// The lease that says this instance is alive, and the end of other instances' runs once their
// leases have lapsed. Every kRenewEvery the lease is renewed to kLease ahead (the database's
// clock, so instances' clocks need not agree). An instance that has renewed its own lease
// without a break for kLease + kRenewEvery (so that after an outage every live instance has had
// its chance to renew) ends the runs of every lapsed instance: each running submission becomes
// "failed" with the output it had printed (as of SharedHost's last write of it) followed by
// kStoppedText, is counted as finished, and its terminals
// on every instance get the final status and the closing system message. One instance wins
// each lapsed lease (it is deleted in the same transaction), so each run is ended once. A
// killed instance is noticed within kLease + kRenewEvery.
class LeaseKeeper {
  public:
    static constexpr auto kLease = std::chrono::seconds(6);
    static constexpr auto kRenewEvery = std::chrono::seconds(2);
    static constexpr std::string_view kStoppedText =
        "\nThe service instance running this submission stopped";

    LeaseKeeper(db::Pool& pool, std::string instance, engine::ExecutionHost& host, Bus& bus);
    ~LeaseKeeper();
    LeaseKeeper(const LeaseKeeper&) = delete;
    LeaseKeeper& operator=(const LeaseKeeper&) = delete;

    // Takes the lease once, before any work is taken.
    Result<void> Renew();

  private:
    void run();
    void endLapsedInstances();

    db::Pool& pool_;
    const std::string instance_;
    engine::ExecutionHost& host_;
    Bus& bus_;

    utils::Mutex mutex_;  // guards stopping_
    std::condition_variable stopChanged_;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

// Ends the runs of the instances whose lease has lapsed, deleting those leases, in one
// statement: each of their running submissions becomes "failed" with its output so far
// followed by `note`, and is counted as finished. Returns the ids of those submissions.
Result<std::vector<std::string>> EndLapsedInstances(db::Pool& pool, std::string_view note);

}  // namespace tavrel::cluster
