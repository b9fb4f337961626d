#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "config/config.hpp"
#include "store/exec_queue.hpp"
#include "store/store.hpp"
#include "utils/mutex.hpp"

namespace tavrel::store {

// The store of one instance, in memory. Finished records are forgotten oldest first beyond
// Executor.MaxFinishedSubmissions, and beyond Executor.MaxRecordBytes beside the live ones;
// queued and running records are never forgotten, and neither is a record finished less than
// Executor.ResultRetention ago: while such young results fill the budget, new work that does
// not fit beside them is refused (kBusy), and the count bound waits for them to age (so the
// count may pass it meanwhile). A client (Submission::client) may have at most
// Executor.MaxPendingPerClient queued and running at once. Thread-safe.
class MemoryStore final : public Store {
  public:
    using Clock = std::chrono::steady_clock;

    // The queue holds Executor.QueueCapacity submissions (zero or more). `now` tells the age of
    // finished records.
    explicit MemoryStore(const config::ExecutorConfig& config,
                         std::function<Clock::time_point()> now = Clock::now);

    Result<std::string> Submit(const SubmissionPtr& submission) override;
    Result<void> SubmitAsync(const SubmissionPtr& submission,
                             std::function<void(const std::string&)> admitted) override;
    bool Withdraw(const SubmissionPtr& submission) override;
    SubmissionPtr Find(const std::string& id) const override;
    std::optional<SubmissionPtr> Next() override { return queue_.Pop(); }
    std::optional<SubmissionPtr> TryNext() override { return queue_.TryPop(); }
    void Finished(const SubmissionPtr& submission) override;
    std::size_t WaitingSubmitters() const override { return queue_.WaitingProducers(); }
    Result<std::size_t> QueueDepth() const override { return queue_.Size(); }
    void Close() override { queue_.Close(); }

  private:
    struct FinishedEntry {
        std::string id;
        std::weak_ptr<Submission> record;
        std::uint64_t bytes;
        Clock::time_point finishedAt;
    };

    // Steps before queueing: id, status, queue time, budget, store. Returns the id and language.
    Result<std::pair<std::string, std::string>> store(const SubmissionPtr& submission);
    // Forgets the oldest finished records older than the retention while there are more than
    // the count bound or the bytes (with `roomNeeded` more) are past the budget. Called with
    // mutex_ held.
    void forgetFinishedLocked(std::uint64_t roomNeeded) REQUIRES(mutex_);
    // A record leaves the live work (finished or withdrawn). Called with mutex_ held.
    void releaseLocked(const SubmissionPtr& submission, std::uint64_t live) REQUIRES(mutex_);

    const std::int64_t maxFinished_;
    const std::int64_t maxBytes_;
    const std::int64_t maxPerClient_;
    const Clock::duration retention_;
    const std::function<Clock::time_point()> now_;
    ExecQueue<SubmissionPtr> queue_;

    mutable utils::SharedMutex mutex_;  // guards the fields below
    std::map<std::string, SubmissionPtr, std::less<>> records_ GUARDED_BY(mutex_);
    std::deque<FinishedEntry> finished_ GUARDED_BY(mutex_);  // oldest first
    // Records stored and not yet finished.
    std::uint64_t liveBytes_ GUARDED_BY(mutex_) = 0;
    std::uint64_t finishedBytes_ GUARDED_BY(mutex_) = 0;  // the records in finished_
    // Queued and running submissions by client, while the per-client bound is on; a client
    // leaves the map when its count drops to zero.
    std::map<std::string, std::int64_t, std::less<>> pendingByClient_ GUARDED_BY(mutex_);
};

}  // namespace tavrel::store
