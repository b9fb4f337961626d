#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "callbacks/callback_dispatcher.hpp"
#include "callbacks/memory_schedule.hpp"
#include "callbacks/pg_schedule.hpp"
#include "cluster/bus.hpp"
#include "cluster/lease_keeper.hpp"
#include "cluster/shared_host.hpp"
#include "config/config.hpp"
#include "db/pool.hpp"
#include "engine/worker_pool.hpp"
#include "metrics/exposition.hpp"
#include "metrics/service_metrics.hpp"
#include "sandbox/warm_pool.hpp"
#include "store/call_pool.hpp"
#include "store/pg_store.hpp"
#include "store/store.hpp"
#include "terminals/terminal_registry.hpp"

namespace tavrel::executor {

// The composition root of the execution side: the store of submissions, the terminal registry
// and the worker pool that joins them. Without Database.URL the store is this process's memory;
// with it, the database that every instance of the service shares, and pushes, input and the
// queue's wake-ups travel between instances over it. The API reaches them through it.
class CodeExecutor {
  public:
    // Creates the store (queue capacity Executor.QueueCapacity) and the registry, then starts
    // Executor.ConcurrentExecutions workers that run submissions with `execute`. With a
    // database, fails when it cannot be reached or its schema cannot be made.
    // `warm` holds the sandboxes that `execute` takes from, stopped with the executor.
    static Result<std::shared_ptr<CodeExecutor>> Open(
        std::shared_ptr<const config::Config> config, engine::ExecuteFn execute,
        std::chrono::nanoseconds closePause = engine::kClosePause,
        std::shared_ptr<sandbox::WarmPool> warm = nullptr);
    // Open with the service's own execution and, with Executor.WarmSandboxes, its warm
    // sandboxes.
    static Result<std::shared_ptr<CodeExecutor>> OpenWithOwnExecution(
        std::shared_ptr<const config::Config> config,
        std::chrono::nanoseconds closePause = engine::kClosePause);
    // Open with the service's own execution; a database failure is fatal.
    static std::shared_ptr<CodeExecutor> NewCodeExecutor(
        std::shared_ptr<const config::Config> config);
    // Open, a database failure being fatal.
    static std::shared_ptr<CodeExecutor> NewCodeExecutor(
        std::shared_ptr<const config::Config> config, engine::ExecuteFn execute,
        std::chrono::nanoseconds closePause = engine::kClosePause);

    explicit CodeExecutor(std::shared_ptr<const config::Config> config);
    // The service never destroys its executor; tests do. Stops the workers first (waiting for
    // the runs in progress), then the rest goes.
    ~CodeExecutor();
    // Stops the workers, waiting for the runs in progress: their pushes hold terminals, which
    // must go before the I/O contexts that serve them do.
    void StopWorkers() {
        if (workers_) {
            workers_->Stop();
        }
    }
    // Removes the warm sandboxes (at shutdown, when the runs in progress are left as they are).
    void StopWarmSandboxes() {
        if (warm_) {
            warm_->Stop();
        }
    }
    sandbox::WarmPool* WarmSandboxes() { return warm_.get(); }
    // Stops the result callbacks' deliverers (at shutdown): attempts in flight are cut short;
    // with a database their deliveries stay for the other instances, in memory they are lost.
    void StopCallbacks() {
        if (callbacks_) {
            callbacks_->Stop();
        }
    }
    CodeExecutor(const CodeExecutor&) = delete;
    CodeExecutor& operator=(const CodeExecutor&) = delete;

    // --- The store (store::Store says what each promises) ---
    Result<std::string> SubmitCode(const store::SubmissionPtr& submission) {
        return store_->Submit(submission);
    }
    Result<void> SubmitCodeAsync(const store::SubmissionPtr& submission,
                                 std::function<void(const std::string&)> admitted) {
        return store_->SubmitAsync(submission, std::move(admitted));
    }
    // The stored record and whether there is one (none either way when the store cannot tell).
    std::pair<store::SubmissionPtr, bool> GetSubmission(const std::string& id) const {
        auto record = store_->Find(id);
        return {record, record != nullptr};
    }
    // The stored record, null when there is none, or why the store cannot tell.
    Result<store::SubmissionPtr> LookupSubmission(const std::string& id) const {
        return store_->Lookup(id);
    }
    // The stored record's status, none when there is none, or why the store cannot tell.
    Result<std::optional<std::string>> LookupStatus(const std::string& id) const {
        return store_->LookupStatus(id);
    }
    store::Store& Store() { return *store_; }
    // The threads that the API's store calls run on, so that no I/O thread waits on the
    // database; null with the store in memory, whose calls never wait on I/O and run inline.
    store::CallPool* StoreCalls() { return calls_.get(); }

    // Why the service cannot serve now (its database is unreachable); empty when it can.
    std::string Problem() const;

    // --- The terminals (terminals::TerminalRegistry says what each promises) ---
    terminals::TerminalRegistry& Terminals() { return *terminals_; }
    void RegisterTerminalConnection(const std::string& submissionID,
                                    std::shared_ptr<terminals::SafeWebSocketConn> connection,
                                    std::shared_ptr<terminals::TerminalSlot> slot = nullptr) {
        terminals_->RegisterTerminalConnection(submissionID, std::move(connection),
                                               std::move(slot));
    }

    const config::Config& Config() const { return *config_; }

    // --- The counts (metrics::ServiceMetrics) and what a scrape reads beside them ---
    metrics::ServiceMetrics& Metrics() { return metrics_; }
    // Without `askStore`, the gauges of this instance alone (the queue depth, which a database
    // holds, is left zero).
    metrics::Gauges ReadGauges(bool askStore = true) const;

  private:
    Result<void> openShared();
    // The deliverers of result callbacks, with CALLBACK_HOSTS only.
    void startCallbacks();
    // Hands a finished run's result to the deliverers when its submit named a callback.
    void callBack(const engine::FinishedRun& run);

    std::shared_ptr<const config::Config> config_;
    metrics::ServiceMetrics metrics_;
    // With a database only; the destructor ends their calls first, before the store and the bus
    // go.
    std::unique_ptr<store::CallPool> calls_;
    // Input typed here for a run on another instance, published in the order typed: one thread.
    // The registry, which may outlive this executor, holds it weakly.
    std::shared_ptr<store::CallPool> relay_;
    std::string instance_;            // this instance's name in the database
    std::unique_ptr<db::Pool> pool_;  // with a database only
    std::unique_ptr<store::Store> store_;
    std::shared_ptr<terminals::TerminalRegistry> terminals_;
    std::shared_ptr<cluster::Bus> bus_;          // with a database only; terminals hold it weakly
    std::unique_ptr<cluster::SharedHost> host_;  // with a database only
    std::unique_ptr<cluster::LeaseKeeper> leases_;  // with a database only
    // With CALLBACK_HOSTS only; in memory, memorySchedule_ is its schedule.
    std::unique_ptr<callbacks::CallbackDispatcher> callbacks_;
    callbacks::MemorySchedule* memorySchedule_ = nullptr;
    store::PgStore* pgStore_ = nullptr;          // store_, with a database only
    std::shared_ptr<sandbox::WarmPool> warm_;    // with Executor.WarmSandboxes only
    std::optional<engine::WorkerPool> workers_;  // last: it uses the others
};

}  // namespace tavrel::executor
