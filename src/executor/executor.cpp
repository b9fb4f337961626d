/*
 * Admits submissions to the execution queue and keeps their records within a byte budget. A
 * submission is first given an id, stamped queued and stored in the map, then pushed to the queue,
 * so a lookup can find it while it still waits for room. Its bytes count as live from storing
 * until recordFinished moves them to the finished total. Both paths call forgetFinishedLocked,
 * which drops the oldest finished records and leaves unfinished ones alone. The map, the finished
 * list and both totals change together under submissionsMutex_.
 */
#include "executor/executor.hpp"

#include <algorithm>
#include <tuple>

#include "executor/runners.hpp"
#include "utils/logger.hpp"
#include "utils/uuid.hpp"

namespace tavrel::executor {

std::shared_ptr<CodeExecutor> CodeExecutor::NewCodeExecutor(
    std::shared_ptr<const config::Config> config) {
    return NewCodeExecutor(std::move(config), executeCode);
}

std::shared_ptr<CodeExecutor> CodeExecutor::NewCodeExecutor(
    std::shared_ptr<const config::Config> config, ExecuteFn execute) {
    auto executor = std::make_shared<CodeExecutor>(std::move(config), std::move(execute));
    // Starting the workers waits until a shared_ptr owns the object, because shared_from_this
    // would throw inside the constructor.
    executor->startWorkers();
    return executor;
}

// The queue capacity is read through config_, since the parameter has been moved from by then;
// config_ must therefore stay declared before execQueue_.
CodeExecutor::CodeExecutor(std::shared_ptr<const config::Config> config, ExecuteFn execute)
    : config_(std::move(config)),
      execute_(std::move(execute)),
      execQueue_(config_->Executor.QueueCapacity) {}

namespace {

// What one record costs beyond its texts: the record itself, its map node and its queue slot.
constexpr std::uint64_t kRecordOverhead = 512;

// The bytes a record holds while queued or running; its output is counted once it has finished.
std::uint64_t liveBytes(const models::CodeSubmission& s) {
    // A 36-byte id, "cpp" and 1000 bytes of code, with no input or memory text, count as 512 + 36
    // + 3 + 1000 = 1551. These texts must not change between store and recordFinished, or the
    // amount subtracted would differ from the amount added.
    return kRecordOverhead + s.ID.size() + s.Language.size() + s.Code.size() + s.Input.size() +
           s.Memory.size();
}

std::uint64_t finishedBytes(const models::CodeSubmission& s) {
    return liveBytes(s) + s.Output.size() + s.Status.size();
}

}  // namespace

Result<std::pair<std::string, std::string>> CodeExecutor::store(const SubmissionPtr& submission) {
    std::string id = submission->Read([](const models::CodeSubmission& s) { return s.ID; });
    if (id.empty()) {
        auto fresh = utils::NewUUID();
        if (!fresh) {
            return fresh.error();
        }
        id = std::move(fresh).value();
    }
    // The id is set before liveBytes runs, so its length is part of the charge.
    auto [language, bytes] = submission->Update([&](models::CodeSubmission& s) {
        s.ID = id;
        s.Status = std::string(models::kStatusQueued);
        s.QueuedAt = models::Timestamp::Now();
        return std::pair{s.Language, liveBytes(s)};
    });
    const std::int64_t budget = config_->Executor.MaxRecordBytes;
    {
        std::unique_lock lock(submissionsMutex_);
        if (budget > 0) {
            // With a budget of 10000, 6000 live and 3000 finished, a 2000-byte record makes
            // finished records go until at most 2000 bytes of them remain. With 9000 live, even
            // forgetting all of them leaves 11000, so the submission is refused.
            forgetFinishedLocked(bytes);
            if (liveBytes_ + bytes > static_cast<std::uint64_t>(budget)) {
                return Error{"Server is busy: too much work is waiting; try again later", true};
            }
        }
        liveBytes_ += bytes;
        submissions_.insert_or_assign(id, submission);
    }
    return std::pair{std::move(id), std::move(language)};
}

Result<std::string> CodeExecutor::SubmitCode(const SubmissionPtr& submission) {
    auto stored = store(submission);
    if (!stored) {
        return stored.error();
    }
    auto& [id, language] = stored.value();
    // Push may block, so it runs after store has released the mutex.
    execQueue_.Push(submission);
    LOG_INFO("Submission queued: {}, language: {}", id, language);
    return id;
}

Result<void> CodeExecutor::SubmitCodeAsync(const SubmissionPtr& submission,
                                           std::function<void(const std::string&)> admitted) {
    auto stored = store(submission);
    if (!stored) {
        return stored.error();
    }
    // The strings are moved out of the local result and copied into the callback, which may run
    // after this call has returned.
    auto [id, language] = std::move(stored).value();
    execQueue_.PushAsync(submission,
                         [id = id, language = language, admitted = std::move(admitted)] {
                             LOG_INFO("Submission queued: {}, language: {}", id, language);
                             admitted(id);
                         });
    return {};
}

void CodeExecutor::recordFinished(const SubmissionPtr& submission) {
    auto [id, live, finished] = submission->Read([](const models::CodeSubmission& s) {
        return std::tuple{s.ID, liveBytes(s), finishedBytes(s)};
    });
    std::unique_lock lock(submissionsMutex_);
    // The clamp keeps the unsigned total from wrapping round below zero.
    liveBytes_ -= std::min(liveBytes_, live);
    finishedBytes_ += finished;
    finished_.push_back({std::move(id), submission, finished});
    // The record just added can itself be forgotten when it does not fit beside the live ones.
    forgetFinishedLocked(0);
}

void CodeExecutor::forgetFinishedLocked(std::uint64_t roomNeeded) {
    const std::int64_t count = config_->Executor.MaxFinishedSubmissions;
    const std::int64_t budget = config_->Executor.MaxRecordBytes;
    auto overBudget = [&] {
        return budget > 0 &&
               liveBytes_ + finishedBytes_ + roomNeeded > static_cast<std::uint64_t>(budget);
    };
    auto overCount = [&] {
        return count > 0 && finished_.size() > static_cast<std::uint64_t>(count);
    };
    while (!finished_.empty() && (overCount() || overBudget())) {
        FinishedEntry oldest = std::move(finished_.front());
        finished_.pop_front();
        finishedBytes_ -= std::min(finishedBytes_, oldest.bytes);
        // Only that very record goes: a newer submission under the same id stays.
        auto it = submissions_.find(oldest.id);
        if (it != submissions_.end() && it->second == oldest.record.lock()) {
            submissions_.erase(it);
        }
    }
}

std::pair<SubmissionPtr, bool> CodeExecutor::GetSubmission(const std::string& id) const {
    std::shared_lock lock(submissionsMutex_);
    auto it = submissions_.find(id);
    if (it == submissions_.end()) {
        return {nullptr, false};
    }
    // The returned pointer keeps the record alive even if it is forgotten later.
    return {it->second, true};
}

}  // namespace tavrel::executor
