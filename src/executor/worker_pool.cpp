// The worker pool: long-lived threads that take submissions off the queue and run them.
#include <exception>
#include <system_error>

#include "executor/execution_host.hpp"
#include "executor/executor.hpp"
#include "executor/runners.hpp"
#include "utils/logger.hpp"

namespace tavrel::executor {
namespace {

using namespace std::chrono_literals;

// How long a worker keeps a finished submission's terminals before taking the next one.
constexpr auto kClosePause = 5s;

// The executor's own registries, as an execution reaches them.
class ExecutorHost final : public ExecutionHost {
  public:
    explicit ExecutorHost(CodeExecutor& executor) : executor_(executor) {}

    void sendToTerminals(const std::string& submissionID,
                         const models::WebSocketMessage& message) override {
        executor_.sendToTerminals(submissionID, message);
    }
    void registerInputChannel(const std::string& submissionID,
                              std::shared_ptr<InputQueue> queue) override {
        executor_.registerInputChannel(submissionID, std::move(queue));
    }
    void removeInputChannel(const std::string& submissionID,
                            const std::shared_ptr<InputQueue>& queue) override {
        executor_.removeInputChannel(submissionID, queue);
    }

  private:
    CodeExecutor& executor_;
};

// Go's Duration.Seconds: whole seconds plus the remaining nanoseconds.
double seconds(std::chrono::nanoseconds elapsed) {
    return static_cast<double>(elapsed.count() / 1'000'000'000) +
           static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9;
}

}  // namespace

void CodeExecutor::startWorkers() {
    const std::int64_t count = config_->Executor.ConcurrentExecutions;
    // The process-wide logger is made on first use; make it here, before the workers' first
    // lines, so its creation happens-before every use on their threads.
    (void)spdlog::default_logger_raw();
    for (std::int64_t n = 0; n < count; ++n) {
        try {
            workers_.emplace_back([this, n] { worker(n); });
        } catch (const std::exception& e) {
            LOG_FATAL("Failed to start code execution worker {}: {}", n, e.what());
        }
    }
    LOG_INFO("Started {} code execution workers", count);
}

CodeExecutor::~CodeExecutor() {
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopChanged_.notify_all();
    execQueue_.Close();
    for (auto& worker : workers_) {
        worker.join();
    }
}

void CodeExecutor::worker(std::int64_t n) {
    LOG_INFO("Worker {} started", n);
    while (true) {
        std::optional<SubmissionPtr> next;
        try {
            next = execQueue_.Pop();
        } catch (const std::exception& e) {
            LOG_INFO("Worker {} could not take a submission: {}", n, e.what());
            continue;
        }
        if (!next) {
            return;  // closed: the executor is going away
        }
        try {
            processSubmission(n, *next);
        } catch (const std::exception& e) {
            LOG_INFO("Worker {} failed on a submission: {}", n, e.what());
        } catch (...) {
            LOG_INFO("Worker {} failed on a submission", n);
        }
    }
}

void CodeExecutor::processSubmission(std::int64_t n, const SubmissionPtr& submission) {
    auto [id, language] = submission->Read([](const models::CodeSubmission& s) {
        return std::pair{s.ID, s.Language};
    });
    LOG_INFO("Worker {} processing submission {} ({})", n, id, language);
    const auto startedAt = std::chrono::steady_clock::now();
    submission->Update([](models::CodeSubmission& s) {
        s.Status = std::string(models::kStatusRunning);
        s.StartedAt = models::Timestamp::Now();
    });
    sendToTerminals(id, models::NewStatusMessage(std::string(models::kStatusRunning), "", ""));

    ExecutorHost host(*this);
    runToTheEnd(*submission, host);

    const auto completedAt = std::chrono::steady_clock::now();
    const double executionTime = seconds(completedAt - startedAt);
    const std::string status = submission->Update([&](models::CodeSubmission& s) {
        s.CompletedAt = models::Timestamp::Now();
        s.ExecutionTime = executionTime;
        return s.Status;
    });
    recordFinished(submission);
    sendToTerminals(id, models::NewStatusMessage(status, "", ""));
    sendToTerminals(id, models::NewSystemMessage("Connection will close in 5 seconds"));
    pauseWorker(kClosePause);
    LOG_INFO("Worker {} completed submission {} in {:.2f} seconds", n, id, executionTime);
}

void CodeExecutor::runToTheEnd(Submission& submission, ExecutionHost& host) {
    // Whatever fails inside the run, the submission still reaches a final status, and its
    // terminals still hear of it.
    std::string failure;
    try {
        execute_(*config_, submission, host);
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    const std::string id = submission.Update([&](models::CodeSubmission& s) {
        s.Status = std::string(models::kStatusFailed);
        s.Output += (s.Output.empty() ? "" : "\n") + std::string("Execution failed: ") + failure;
        return s.ID;
    });
    LOG_INFO("Execution of submission {} failed: {}", id, failure);
}

void CodeExecutor::pauseWorker(std::chrono::nanoseconds pause) {
    std::unique_lock lock(stopMutex_);
    stopChanged_.wait_for(lock, pause, [&] { return stopping_; });
}

}  // namespace tavrel::executor
