#include "executor/executor.hpp"

#include "utils/logger.hpp"
#include "utils/uuid.hpp"

namespace tavrel::executor {

std::shared_ptr<CodeExecutor> CodeExecutor::NewCodeExecutor(
    std::shared_ptr<const config::Config> config) {
    auto executor = std::make_shared<CodeExecutor>(std::move(config));
    executor->startWorkers();
    return executor;
}

CodeExecutor::CodeExecutor(std::shared_ptr<const config::Config> config)
    : config_(std::move(config)), execQueue_(config_->Executor.QueueCapacity) {}

Result<std::pair<std::string, std::string>> CodeExecutor::store(const SubmissionPtr& submission) {
    std::string id = submission->Read([](const models::CodeSubmission& s) { return s.ID; });
    if (id.empty()) {
        auto fresh = utils::NewUUID();
        if (!fresh) {
            return fresh.error();
        }
        id = std::move(fresh).value();
    }
    std::string language = submission->Update([&](models::CodeSubmission& s) {
        s.ID = id;
        s.Status = std::string(models::kStatusQueued);
        s.QueuedAt = models::Timestamp::Now();
        return s.Language;
    });
    {
        std::unique_lock lock(submissionsMutex_);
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
    auto [id, language] = std::move(stored).value();
    execQueue_.PushAsync(submission,
                         [id = id, language = language, admitted = std::move(admitted)] {
                             LOG_INFO("Submission queued: {}, language: {}", id, language);
                             admitted(id);
                         });
    return {};
}

void CodeExecutor::recordFinished(const SubmissionPtr& submission) {
    const std::int64_t bound = config_->Executor.MaxFinishedSubmissions;
    if (bound <= 0) {
        return;
    }
    std::string id = submission->Read([](const models::CodeSubmission& s) { return s.ID; });
    std::unique_lock lock(submissionsMutex_);
    finished_.emplace_back(std::move(id), submission);
    while (finished_.size() > static_cast<std::uint64_t>(bound)) {
        auto [oldId, oldRecord] = std::move(finished_.front());
        finished_.pop_front();
        // Only that very record goes: a newer submission under the same id stays.
        auto it = submissions_.find(oldId);
        if (it != submissions_.end() && it->second == oldRecord.lock()) {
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
    return {it->second, true};
}

}  // namespace tavrel::executor
