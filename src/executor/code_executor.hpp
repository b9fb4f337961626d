#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "engine/worker_pool.hpp"
#include "store/memory_store.hpp"
#include "terminals/terminal_registry.hpp"

namespace tavrel::executor {

// The composition root of the execution side: the store of submissions, the terminal registry
// and the worker pool that joins them. The API reaches them through it.
class CodeExecutor {
  public:
    // Creates the store (queue capacity Executor.QueueCapacity) and the registry, then starts
    // Executor.ConcurrentExecutions workers that run submissions with `execute`.
    static std::shared_ptr<CodeExecutor> NewCodeExecutor(
        std::shared_ptr<const config::Config> config);
    static std::shared_ptr<CodeExecutor> NewCodeExecutor(
        std::shared_ptr<const config::Config> config, engine::ExecuteFn execute,
        std::chrono::nanoseconds closePause = engine::kClosePause);

    CodeExecutor(std::shared_ptr<const config::Config> config, engine::ExecuteFn execute,
                 std::chrono::nanoseconds closePause);
    // The service never destroys its executor; tests do. Stops the workers first (waiting for
    // the runs in progress), then the rest goes.
    ~CodeExecutor();
    // Stops the workers, waiting for the runs in progress: their pushes hold terminals, which
    // must go before the I/O contexts that serve them do.
    void StopWorkers() { workers_->Stop(); }
    CodeExecutor(const CodeExecutor&) = delete;
    CodeExecutor& operator=(const CodeExecutor&) = delete;

    // --- The store (store::Store says what each promises) ---
    Result<std::string> SubmitCode(const store::SubmissionPtr& submission) {
        return store_.Submit(submission);
    }
    Result<void> SubmitCodeAsync(const store::SubmissionPtr& submission,
                                 std::function<void(const std::string&)> admitted) {
        return store_.SubmitAsync(submission, std::move(admitted));
    }
    // The live stored record and whether there is one.
    std::pair<store::SubmissionPtr, bool> GetSubmission(const std::string& id) const {
        auto record = store_.Find(id);
        return {record, record != nullptr};
    }
    store::Store& Store() { return store_; }

    // --- The terminals (terminals::TerminalRegistry says what each promises) ---
    terminals::TerminalRegistry& Terminals() { return *terminals_; }
    void RegisterTerminalConnection(const std::string& submissionID,
                                    std::shared_ptr<terminals::SafeWebSocketConn> connection) {
        terminals_->RegisterTerminalConnection(submissionID, std::move(connection));
    }

    const config::Config& Config() const { return *config_; }

  private:
    std::shared_ptr<const config::Config> config_;
    store::MemoryStore store_;
    std::shared_ptr<terminals::TerminalRegistry> terminals_;
    std::optional<engine::WorkerPool> workers_;  // last: it uses the others
};

}  // namespace tavrel::executor
