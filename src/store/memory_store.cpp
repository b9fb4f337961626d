/*
 * Keeps submissions in a map by id and hands them to workers through a bounded queue. A submission
 * is checked against the limits, recorded and counted before it is queued, so Find can return it
 * while it still waits for a slot. It leaves the live totals through Finished or Withdraw, and a
 * finished record stays findable until the count or byte bound pushes it out. The map, totals and
 * client counts share mutex_, while the queue has its own lock.
 */
#include "store/memory_store.hpp"

#include <algorithm>
#include <tuple>

#include "store/record_size.hpp"
#include "utils/logger.hpp"
#include "utils/uuid.hpp"

namespace tavrel::store {

// A negative ResultRetention is raised to zero, so the cutoff in forgetFinishedLocked never lies
// in the future.
MemoryStore::MemoryStore(const config::ExecutorConfig& config,
                         std::function<Clock::time_point()> now)
    : maxFinished_(config.MaxFinishedSubmissions),
      maxBytes_(config.MaxRecordBytes),
      maxPerClient_(config.MaxPendingPerClient),
      retention_(std::max(Clock::duration::zero(),
                          std::chrono::duration_cast<Clock::duration>(config.ResultRetention))),
      now_(std::move(now)),
      queue_(config.QueueCapacity) {}

Result<std::pair<std::string, std::string>> MemoryStore::store(const SubmissionPtr& submission) {
    std::string id = submission->Read([](const models::CodeSubmission& s) { return s.ID; });
    if (id.empty()) {
        auto fresh = utils::NewUUID();
        if (!fresh) {
            return fresh.error();
        }
        id = std::move(fresh).value();
    }
    // The size is taken in the same update that sets the id and status. This precedes the limit
    // checks, so a refused submission keeps its id and queued status.
    auto [language, bytes] = submission->Update([&](models::CodeSubmission& s) {
        s.ID = id;
        s.Status = std::string(models::kStatusQueued);
        s.QueuedAt = models::Timestamp::Now();
        return std::pair{s.Language, LiveBytes(s)};
    });
    const bool bounded = maxPerClient_ > 0 && !submission->client().empty();
    {
        utils::WriterLock lock(mutex_);
        // Both refusals come before any total changes, so a refused submission needs no undoing.
        // With maxPerClient_ at 2, a client with two pending is refused a third.
        if (bounded) {
            auto pending = pendingByClient_.find(submission->client());
            if (pending != pendingByClient_.end() && pending->second >= maxPerClient_) {
                return Error{std::string(kClientLimitText), Error::Refusal::kClientLimit};
            }
        }
        if (maxBytes_ > 0) {
            // What is left of the finished records after this are the ones still kept.
            forgetFinishedLocked(bytes);
            // With a budget of 100, 50 live, 30 finished and 25 new, the sum of 105 is refused if
            // the finished record is too young to forget. Once it can be forgotten, the sum is 75
            // and the work fits. Exactly 100 also fits.
            if (liveBytes_ + finishedBytes_ + bytes > static_cast<std::uint64_t>(maxBytes_)) {
                return Error{std::string(kBusyText), Error::Refusal::kBusy};
            }
        }
        if (bounded) {
            ++pendingByClient_[submission->client()];
        }
        liveBytes_ += bytes;
        // A reused id now points to the new submission. The earlier one stays in the live totals
        // until it finishes or is withdrawn itself.
        records_.insert_or_assign(id, submission);
    }
    return std::pair{std::move(id), std::move(language)};
}

Result<std::string> MemoryStore::Submit(const SubmissionPtr& submission) {
    auto stored = store(submission);
    if (!stored) {
        return stored.error();
    }
    auto& [id, language] = stored.value();
    // This can block until a slot frees, so store() has already released mutex_; otherwise workers
    // could not call Finished meanwhile.
    queue_.Push(submission);
    LOG_INFO("Submission queued: {}, language: {}", id, language);
    return id;
}

Result<void> MemoryStore::SubmitAsync(const SubmissionPtr& submission,
                                      std::function<void(const std::string&)> admitted) {
    auto stored = store(submission);
    if (!stored) {
        return stored.error();
    }
    auto [id, language] = std::move(stored).value();
    // The callback owns copies of the strings because it may run later, on the thread that frees
    // the slot. It may also run here, before SubmitAsync returns.
    queue_.PushAsync(submission, [id = id, language = language, admitted = std::move(admitted)] {
        LOG_INFO("Submission queued: {}, language: {}", id, language);
        admitted(id);
    });
    return {};
}

void MemoryStore::releaseLocked(const SubmissionPtr& submission, std::uint64_t live) {
    // The clamp keeps the unsigned total from wrapping to a huge value: 10 minus 12 gives 0.
    liveBytes_ -= std::min(liveBytes_, live);
    if (maxPerClient_ > 0 && !submission->client().empty()) {
        if (auto pending = pendingByClient_.find(submission->client());
            pending != pendingByClient_.end() && --pending->second <= 0) {
            pendingByClient_.erase(pending);
        }
    }
}

// Moves a record's size from the live total to the finished one. Call it once per submission, as a
// second call would lower the client's count again and add a second entry.
void MemoryStore::Finished(const SubmissionPtr& submission) {
    auto [id, live, finished] = submission->Read([](const models::CodeSubmission& s) {
        return std::tuple{s.ID, LiveBytes(s), FinishedBytes(s)};
    });
    utils::WriterLock lock(mutex_);
    releaseLocked(submission, live);
    if (maxFinished_ <= 0 && maxBytes_ <= 0) {
        return;  // every record is kept: nothing to forget later
    }
    finishedBytes_ += finished;
    // Read under the lock, so that finished_ stays in the order of these times.
    finished_.push_back({std::move(id), submission, finished, now_()});
    // No new work needs room here, so zero. With zero retention even the record just added can be
    // forgotten at once if the bounds demand it.
    forgetFinishedLocked(0);
}

bool MemoryStore::Withdraw(const SubmissionPtr& submission) {
    // The queue's lock and ours are never held together.
    if (!queue_.CancelItem(submission)) {
        return false;
    }
    auto [id, live] = submission->Read([](const models::CodeSubmission& s) {
        return std::pair{s.ID, LiveBytes(s)};
    });
    {
        utils::WriterLock lock(mutex_);
        releaseLocked(submission, live);
        if (auto it = records_.find(id); it != records_.end() && it->second == submission) {
            records_.erase(it);
        }
    }
    LOG_INFO("Submission withdrawn: {} (its client left while it waited for the queue)", id);
    return true;
}

void MemoryStore::forgetFinishedLocked(std::uint64_t roomNeeded) {
    auto overBudget = [&]() REQUIRES(mutex_) {
        return maxBytes_ > 0 &&
               liveBytes_ + finishedBytes_ + roomNeeded > static_cast<std::uint64_t>(maxBytes_);
    };
    auto overCount = [&]() REQUIRES(mutex_) {
        return maxFinished_ > 0 && finished_.size() > static_cast<std::uint64_t>(maxFinished_);
    };
    // The oldest first: once it is younger than the retention, so is every later one.
    const Clock::time_point keptSince = now_() - retention_;
    // With a count bound of 2, a retention of 60 seconds and ages of 90, 50 and 10, the first
    // record goes and the loop stops at two. Had the oldest been 55, all three would stay.
    while (!finished_.empty() && finished_.front().finishedAt <= keptSince &&
           (overCount() || overBudget())) {
        FinishedEntry oldest = std::move(finished_.front());
        finished_.pop_front();
        finishedBytes_ -= std::min(finishedBytes_, oldest.bytes);
        // Only that very record goes: a newer submission under the same id stays.
        auto it = records_.find(oldest.id);
        // The entry holds only a weak pointer, so it does not keep a replaced record alive. If
        // that record is gone, lock() gives null, which matches no stored submission.
        if (it != records_.end() && it->second == oldest.record.lock()) {
            records_.erase(it);
        }
    }
}

// Null means the id is unknown, forgotten or withdrawn. The returned pointer keeps the record
// alive even if the store forgets it afterwards.
SubmissionPtr MemoryStore::Find(const std::string& id) const {
    utils::ReaderLock lock(mutex_);
    auto it = records_.find(id);
    return it == records_.end() ? nullptr : it->second;
}

}  // namespace tavrel::store
