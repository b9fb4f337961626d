/*
 * Builds the store, terminals, worker pool and optional helpers into one executor, and takes them
 * down in a fixed order. Open chooses memory or a database by whether Database.URL is empty; for a
 * database, openShared makes the connection pool, store, bus, relay lane, host and lease. The
 * workers start last, so that a run finds its host, callbacks and observer in place. A finished
 * run goes from its worker through the observer to the metrics and then to callBack, which queues
 * a delivery or wakes the deliverers. Closures hold raw pointers where member order ends them
 * before what they point to, and weak ones where the registry may outlive the executor.
 */
#include "executor/code_executor.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "db/schema.hpp"
#include "engine/runners.hpp"
#include "models/json_writer.hpp"
#include "sandbox/owner.hpp"
#include "store/memory_store.hpp"
#include "store/pg_store.hpp"
#include "utils/logger.hpp"
#include "utils/uuid.hpp"

namespace tavrel::executor {
namespace {

// Lines of relayed input waiting to be published (their bytes are bounded too).
constexpr std::size_t kRelayWaiting = 1024;

// Connections for the workers' writes, the requests and the helpers; each call is short.
std::size_t poolSize(const config::ExecutorConfig& executor) {
    // The clamp keeps a zero or negative worker count from wrapping to a huge size and caps large
    // ones: 4 workers give 12 connections, 0 gives 9, 100 gives 72.
    return static_cast<std::size_t>(
               std::clamp<std::int64_t>(executor.ConcurrentExecutions, 1, 64)) +
           8;
}

}  // namespace

Result<std::shared_ptr<CodeExecutor>> CodeExecutor::Open(
    std::shared_ptr<const config::Config> config, engine::ExecuteFn execute,
    std::chrono::nanoseconds closePause, std::shared_ptr<sandbox::WarmPool> warm) {
    auto executor = std::make_shared<CodeExecutor>(std::move(config));
    executor->warm_ = std::move(warm);
    // The host that the workers get by reference: the plain registry with the store in memory,
    // replaced below by the shared host with a database. Either is owned by the executor and
    // outlives workers_.
    engine::ExecutionHost* host = executor->terminals_.get();
    if (executor->config_->Database.URL.empty()) {
        executor->store_ = std::make_unique<store::MemoryStore>(executor->config_->Executor);
    } else {
        // On failure the half-built executor is destroyed on return, with workers_ still empty, so
        // the destructor has to cope with members that were never set.
        if (auto opened = executor->openShared(); !opened) {
            return opened.error();
        }
        host = executor->host_.get();
    }
    executor->workers_.emplace(*executor->config_, *executor->store_, *host, std::move(execute),
                               closePause);
    // Must come before the workers start: callBack reads callbacks_ and memorySchedule_ on worker
    // threads without a lock, so both are settled by then.
    executor->startCallbacks();
    // The observer captures raw pointers because it lives inside workers_, itself a member: a
    // shared_ptr here would form a cycle and the executor would never be destroyed.
    executor->workers_->SetFinishedObserver(
        [&metrics = executor->metrics_, self = executor.get()](const engine::FinishedRun& run) {
            metrics.Finished(run.status, config::LanguageKey(run.language), run.executionTime,
                             run.queueWait);
            if (run.engineFailed) {
                metrics.EngineError();
            }
            self->callBack(run);
        });
    executor->workers_->Start();
    return executor;
}

Result<std::shared_ptr<CodeExecutor>> CodeExecutor::OpenWithOwnExecution(
    std::shared_ptr<const config::Config> config, std::chrono::nanoseconds closePause) {
    auto meter = engine::EngineMeter();
    std::shared_ptr<sandbox::WarmPool> warm;
    if (!config->Executor.WarmSandboxes.empty()) {
        // The warm pool is given this process's tag, so without an identity the service still
        // starts, only with no warm sandboxes.
        const auto& self = sandbox::ThisProcess();
        if (self) {
            warm = std::make_shared<sandbox::WarmPool>(sandbox::WarmPool::Settings{
                config->Executor.WarmSandboxes, config->Languages, meter, self.value().Tag()});
            warm->Start();
            std::string counts;
            for (const auto& [language, count] : config->Executor.WarmSandboxes) {
                counts += (counts.empty() ? "" : ", ") + language + "=" + std::to_string(count);
            }
            LOG_INFO("Warm sandboxes: {}", counts);
        } else {
            LOG_INFO("No warm sandboxes: {}", self.error().message);
        }
    }
    // warm is copied here and moved on the next line: the execution takes sandboxes from the pool,
    // while the executor keeps its own reference in order to stop it.
    auto execute = engine::MeasuredExecution(std::move(meter), warm);
    return Open(std::move(config), std::move(execute), closePause, std::move(warm));
}

std::shared_ptr<CodeExecutor> CodeExecutor::NewCodeExecutor(
    std::shared_ptr<const config::Config> config) {
    auto opened = OpenWithOwnExecution(std::move(config));
    if (!opened) {
        LOG_FATAL("Cannot use the database: {}", opened.error().message);
    }
    return std::move(opened).value();
}

std::shared_ptr<CodeExecutor> CodeExecutor::NewCodeExecutor(
    std::shared_ptr<const config::Config> config, engine::ExecuteFn execute,
    std::chrono::nanoseconds closePause) {
    auto opened = Open(std::move(config), std::move(execute), closePause);
    if (!opened) {
        LOG_FATAL("Cannot use the database: {}", opened.error().message);
    }
    return std::move(opened).value();
}

// metrics_ is initialised from config_, which works because config_ is declared before it in the
// class.
CodeExecutor::CodeExecutor(std::shared_ptr<const config::Config> config)
    : config_(std::move(config)),
      metrics_(config_->LanguageOrder),
      terminals_(std::make_shared<terminals::TerminalRegistry>()) {
    const auto& bounds = config_->Terminals;
    // A negative byte limit becomes 0 before the cast; -1 cast directly to size_t would be the
    // largest possible limit.
    terminals_->SetLimits(
        {static_cast<std::size_t>(std::max<std::int64_t>(bounds.MaxInputQueueBytes, 0)),
         bounds.MaxPerSubmission, bounds.MaxPerClient});
}

// Builds the database side in dependency order: each step uses what earlier ones made, and the
// first failure returned leaves the later members null.
Result<void> CodeExecutor::openShared() {
    auto name = utils::NewUUID();
    if (!name) {
        return name.error();
    }
    instance_ = std::move(name).value();
    pool_ = std::make_unique<db::Pool>(config_->Database.URL, poolSize(config_->Executor));
    auto schema = pool_->With([](db::Connection& c) { return db::EnsureSchema(c); });
    if (!schema) {
        return schema.error();
    }
    auto pgStore = std::make_unique<store::PgStore>(*pool_, instance_, config_->Executor);
    // Moving the unique_ptr into store_ does not move the store itself, so this reference and
    // pgStore_ stay valid and keep the concrete type that the bus handlers and callbacks need.
    store::PgStore& shared = *pgStore;
    pgStore_ = pgStore.get();
    store_ = std::move(pgStore);
    std::weak_ptr<terminals::TerminalRegistry> registry = terminals_;
    bus_ = std::make_shared<cluster::Bus>(
        *pool_, instance_,
        cluster::Bus::Handlers{
            [&shared](std::int64_t seq) { shared.OnAdmitted(seq); }, [&shared] { shared.OnWork(); },
            [registry](const std::string& id, std::shared_ptr<const std::string> json,
                       std::uint64_t printedBefore) {
                if (auto terminals = registry.lock()) {
                    terminals->Forward(id, std::move(json), printedBefore);
                }
            },
            [registry](const std::string& id, const std::string& message) {
                auto terminals = registry.lock();
                // Only an instance with an input channel for the id claims the message; returning
                // false leaves it for the one that runs the submission.
                if (!terminals || !terminals->InputChannel(id)) {
                    return false;  // another instance's to take
                }
                terminals->FeedTerminalInput(id, message, false);
                return true;
            }});
    calls_ = std::make_unique<store::CallPool>(store::CallPool::Options{
        static_cast<std::size_t>(config_->Database.CallThreads),
        static_cast<std::size_t>(config_->Database.CallsWaiting), db::kCallLimit});
    // One lane, so that one terminal's lines reach the other instance in the order typed; what
    // waits on it is bounded in lines and bytes, and waits as long as the database takes.
    relay_ = std::make_shared<store::CallPool>(
        store::CallPool::Options{1, kRelayWaiting, std::chrono::steady_clock::duration::zero()});
    // The registry can outlive this executor (terminal readers hold it), the bus and the lane
    // cannot: both are held weakly.
    std::weak_ptr<cluster::Bus> bus = bus_;
    std::weak_ptr<store::CallPool> relay = relay_;
    // Shared by the registry's handler and the posted jobs, so the count lives as long as any of
    // them, even past the executor.
    auto queuedBytes = std::make_shared<std::atomic<std::size_t>>(0);
    terminals_->SetRemoteInput([bus, relay, queuedBytes](const std::string& id,
                                                         std::string_view message) {
        auto lane = relay.lock();
        if (!lane) {
            return;
        }
        const std::size_t bytes = id.size() + message.size();
        // Reserves first and checks after, so that two readers cannot both pass on the same free
        // room. fetch_add returns the old count, hence the added bytes: with 90 waiting and 20
        // more, the test sees 110. A refused line gives its reservation back; one that exactly
        // reaches the limit is accepted.
        if (queuedBytes->fetch_add(bytes) + bytes > cluster::Bus::kRelayedInputBytes) {
            queuedBytes->fetch_sub(bytes);
            LOG_INFO("Failed to send input to other instances: {} bytes already wait to be sent",
                     cluster::Bus::kRelayedInputBytes);
            return;
        }
        // The message is copied into the job because the string_view need not outlive this call.
        auto posted = lane->Post(
            [bus, queuedBytes, bytes, id, text = std::string(message)](Result<void> start) {
                // Given back as the job begins, before anything can return early, so the bound
                // covers lines still waiting and not the one being published.
                queuedBytes->fetch_sub(bytes);
                auto live = bus.lock();
                if (!start || !live) {
                    return;
                }
                if (auto sent = live->PublishInput(id, text); !sent) {
                    LOG_INFO("Failed to send input to other instances: {}", sent.error().message);
                }
            });
        if (!posted) {
            queuedBytes->fetch_sub(bytes);
            LOG_INFO("Failed to send input to other instances: {}", posted.error().message);
        }
    });
    host_ = std::make_unique<cluster::SharedHost>(*terminals_, *bus_, *pool_, instance_);
    leases_ = std::make_unique<cluster::LeaseKeeper>(*pool_, instance_, *host_, *bus_);
    // The lease is renewed once here, before any worker can take a run under this instance's name;
    // if that fails, opening fails.
    if (auto leased = leases_->Renew(); !leased) {
        return leased.error();
    }
    LOG_INFO("Sharing the database as instance {}", instance_);
    return {};
}

// Without permitted hosts callbacks_ stays null, and callBack then returns at once. Otherwise the
// schedule is kept in the database or in memory, matching the store.
void CodeExecutor::startCallbacks() {
    if (config_->Callbacks.Hosts.Empty()) {
        return;
    }
    if (pool_) {
        // Read when the delivery is made, as the result route reads it, from the record that
        // ended: its id may name a newer record by then.
        auto body = [store = pgStore_](std::int64_t seq) -> Result<std::optional<std::string>> {
            auto found = store->LookupSeq(seq);
            if (!found) {
                return found.error();
            }
            // No record is an empty optional rather than an error, the same answer as for a record
            // that is not in a final status; a failed lookup stays an error.
            if (!found.value()) {
                return std::optional<std::string>{};
            }
            return found.value()->Read([](const models::CodeSubmission& s) {
                const bool ended =
                    s.Status == models::kStatusCompleted || s.Status == models::kStatusFailed;
                return ended ? std::optional(models::EncodeJSON(s)) : std::nullopt;
            });
        };
        callbacks_ = std::make_unique<callbacks::CallbackDispatcher>(
            config_->Callbacks,
            std::make_unique<callbacks::PgSchedule>(*pool_, instance_, std::move(body)));
        return;
    }
    auto schedule = std::make_unique<callbacks::MemorySchedule>();
    // Taken before the schedule is moved into the dispatcher, which owns it from then on. A null
    // memorySchedule_ beside a set callbacks_ therefore means that the database holds the
    // schedule.
    memorySchedule_ = schedule.get();
    callbacks_ =
        std::make_unique<callbacks::CallbackDispatcher>(config_->Callbacks, std::move(schedule));
}

// Runs on the worker's thread once the run's end is recorded; a failure to add the callback is
// logged and does not affect the run.
void CodeExecutor::callBack(const engine::FinishedRun& run) {
    if (!callbacks_ || !run.submission) {
        return;
    }
    auto [id, url] = run.submission->Read([](const models::CodeSubmission& s) {
        return std::pair{s.ID, s.CallbackUrl};
    });
    if (url.empty()) {
        return;
    }
    if (memorySchedule_ == nullptr) {
        callbacks_->Schedule().Wake();  // the database holds it since the record's end
        return;
    }
    // The record is final now: these are the bytes its result route answers.
    std::string body =
        run.submission->Read([](const models::CodeSubmission& s) { return models::EncodeJSON(s); });
    if (auto added = memorySchedule_->Add(id, std::move(url), std::move(body)); !added) {
        LOG_INFO("Callback for {}: not delivered: {}", callbacks::IdForLog(id),
                 added.error().message);
    }
}

metrics::Gauges CodeExecutor::ReadGauges(bool askStore) const {
    metrics::Gauges gauges;
    // With askStore false an empty Error takes the place of the answer, so not asking and a failed
    // query both leave queueDepth at its default.
    if (auto depth = askStore ? store_->QueueDepth() : Result<std::size_t>(Error{})) {
        gauges.queueDepth = depth.value();
    }
    gauges.queueShared = pool_ != nullptr;
    gauges.waitingSubmitters = store_->WaitingSubmitters();
    gauges.openTerminals =
        static_cast<std::uint64_t>(std::max<std::int64_t>(terminals_->OpenTerminals(), 0));
    if (workers_) {
        const std::int64_t busy = workers_->Busy();
        gauges.busyWorkers = static_cast<std::uint64_t>(busy);
        // With 4 workers and 1 busy this gives 3 idle; the floor at zero keeps a negative
        // difference from wrapping in the unsigned gauge.
        gauges.idleWorkers =
            static_cast<std::uint64_t>(std::max<std::int64_t>(workers_->Size() - busy, 0));
        gauges.runningRuns = static_cast<std::uint64_t>(workers_->Running());
    }
    return gauges;
}

// Runs a real query through the pool on each call, so the caller waits for the database; with the
// store in memory it returns empty at once.
std::string CodeExecutor::Problem() const {
    if (!pool_) {
        return {};
    }
    // Asked, not remembered: the last call may have been a while ago.
    // The reason is the operator's (socket path, host, port, user): the log keeps it.
    auto probed = pool_->With([](db::Connection& c) { return c.Exec("SELECT 1"); });
    if (probed) {
        return {};
    }
    LOG_INFO("Health check: database unreachable: {}", probed.error().message);
    return "database unreachable";
}

// workers_ is the last member, so it stops before the rest goes; the store closes first so
// that no worker waits on it.
CodeExecutor::~CodeExecutor() {
    // Both call pools go first, while the store and the bus that their jobs use still exist.
    calls_.reset();
    relay_.reset();
    // Null when openShared failed before it made the store, for example when the schema could not
    // be ensured.
    if (store_) {
        store_->Close();
    }
    workers_.reset();
    // After the workers are joined, since their runs take sandboxes from this pool.
    StopWarmSandboxes();
}

}  // namespace tavrel::executor
