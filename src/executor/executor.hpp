#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "executor/exec_queue.hpp"
#include "executor/input_queue.hpp"
#include "executor/submission.hpp"
#include "models/ws_message.hpp"
#include "utils/result.hpp"

namespace tavrel::executor {

class SafeWebSocketConn;
class ExecutionHost;

// The one object through which the rest of the service reaches the execution engine: the store
// of every accepted submission and the bounded queue in front of the workers.
class CodeExecutor : public std::enable_shared_from_this<CodeExecutor> {
  public:
    // Creates the queue with capacity Executor.QueueCapacity (zero or more) and empty maps, then
    // starts Executor.ConcurrentExecutions workers (none when it is zero or less).
    static std::shared_ptr<CodeExecutor> NewCodeExecutor(
        std::shared_ptr<const config::Config> config);

    // Runs one taken submission to its end (executeCode); tests put a fake in its place.
    using ExecuteFn = std::function<void(const config::Config&, Submission&, ExecutionHost&)>;
    static std::shared_ptr<CodeExecutor> NewCodeExecutor(
        std::shared_ptr<const config::Config> config, ExecuteFn execute);

    // Marks the record "queued" (giving it an id when it has none), stores it under its id
    // (replacing any record stored there) and puts it on the queue, waiting while the queue is
    // full. Returns the id. Fails, storing nothing, when an id was needed and the random source
    // failed, or (with retryLater set) when the record would not fit in Executor.MaxRecordBytes
    // even with every finished record forgotten.
    Result<std::string> SubmitCode(const SubmissionPtr& submission);

    // The same without blocking the caller: the record is stored and visible as "queued" at once,
    // takes its place among waiting submitters at once, and `admitted(id)` runs exactly once when
    // it is on the queue, on whichever thread admits it (possibly this one, before returning).
    // On failure `admitted` is not called and nothing is stored.
    Result<void> SubmitCodeAsync(const SubmissionPtr& submission,
                                 std::function<void(const std::string&)> admitted);

    // Called once a submission has reached its final status: it becomes one of the finished
    // records, of which only the newest Executor.MaxFinishedSubmissions are kept, and only as
    // many of the newest as fit in Executor.MaxRecordBytes beside the live ones.
    void recordFinished(const SubmissionPtr& submission);

    // The live stored record, or {nullptr, false}.
    std::pair<SubmissionPtr, bool> GetSubmission(const std::string& id) const;

    // Takes the next queued submission, waiting for one; empty once the queue is closed.
    std::optional<SubmissionPtr> NextSubmission() { return execQueue_.Pop(); }
    // Takes the next queued submission if one is there (admitting a waiting submitter).
    std::optional<SubmissionPtr> TryNextSubmission() { return execQueue_.TryPop(); }
    // Submitters waiting for room in the queue.
    std::size_t WaitingSubmitters() const { return execQueue_.WaitingProducers(); }

    const config::Config& Config() const { return *config_; }

    // --- Terminal registry and fan-out (terminals.cpp) ---

    // Adds `connection` to the submission's terminals and starts its reader, which feeds what the
    // client types to handleTerminalInput and unregisters the terminal when it ends.
    void RegisterTerminalConnection(const std::string& submissionID,
                                    std::shared_ptr<SafeWebSocketConn> connection);
    void UnregisterTerminalConnection(const std::string& submissionID,
                                      const SafeWebSocketConn* connection);
    // The reader loop of one terminal (started by RegisterTerminalConnection): each message is
    // fed to feedTerminalInput; a failed read unregisters the terminal and ends the loop.
    void handleTerminalInput(const std::string& submissionID,
                             std::shared_ptr<SafeWebSocketConn> connection);
    // One message read from a terminal: offered, without waiting, to the submission's input queue.
    void feedTerminalInput(const std::string& submissionID, std::string_view message);
    // Writes `message` to every terminal of the submission, in registration order, and returns
    // when each has been written to or has failed; a terminal that does not take it within its
    // write limit is closed. Never called on an I/O thread.
    void sendToTerminals(const std::string& submissionID, const models::WebSocketMessage& message);

    // --- Input queues of running executions ---

    // Registers the input queue of a starting run step (replacing any other for the id).
    void registerInputChannel(const std::string& submissionID, std::shared_ptr<InputQueue> queue);
    // Removes the submission's input queue from the map if it is still `queue`, then closes it.
    void removeInputChannel(const std::string& submissionID,
                            const std::shared_ptr<InputQueue>& queue);
    // The registered input queue, or null.
    std::shared_ptr<InputQueue> inputChannel(const std::string& submissionID) const;

    // Use NewCodeExecutor, which also starts the workers.
    CodeExecutor(std::shared_ptr<const config::Config> config, ExecuteFn execute);
    // The service never destroys its executor; tests do. Closes the queue, cuts the workers'
    // pauses short and joins them, so it waits for runs in progress (worker_pool.cpp).
    ~CodeExecutor();
    CodeExecutor(const CodeExecutor&) = delete;
    CodeExecutor& operator=(const CodeExecutor&) = delete;

  private:
    // Steps before queueing: id, status, queue time, store. Returns the id and language.
    Result<std::pair<std::string, std::string>> store(const SubmissionPtr& submission);

    std::shared_ptr<const config::Config> config_;
    const ExecuteFn execute_;
    ExecQueue<SubmissionPtr> execQueue_;

    struct FinishedEntry {
        std::string id;
        std::weak_ptr<Submission> record;
        std::uint64_t bytes;
    };
    // Forgets the oldest finished records while there are more than the count bound or the bytes
    // are past the budget. Called with submissionsMutex_ held.
    void forgetFinishedLocked(std::uint64_t roomNeeded);

    // guards submissions_, finished_, liveBytes_ and finishedBytes_
    mutable std::shared_mutex submissionsMutex_;
    std::map<std::string, SubmissionPtr, std::less<>> submissions_;
    // Finished records, oldest first, for forgetting beyond the bounds.
    std::deque<FinishedEntry> finished_;
    std::uint64_t liveBytes_ = 0;      // records stored and not yet finished
    std::uint64_t finishedBytes_ = 0;  // the records in finished_

    // A connection is owned by its read loop, which runs on its I/O context until the client
    // goes and then unregisters it; the registry only refers to it, so a connection never
    // outlives its I/O context on account of the executor.
    struct TerminalEntry {
        const SafeWebSocketConn* key;
        std::weak_ptr<SafeWebSocketConn> connection;
    };
    mutable std::shared_mutex terminalMutex_;  // guards terminalConnections_
    std::map<std::string, std::vector<TerminalEntry>, std::less<>> terminalConnections_;

    mutable std::shared_mutex inputMutex_;  // guards inputChannels_
    std::map<std::string, std::shared_ptr<InputQueue>, std::less<>> inputChannels_;

    // --- Worker pool (worker_pool.cpp) ---

    // Starts ConcurrentExecutions workers; the last step of NewCodeExecutor.
    void startWorkers();
    // The body of worker thread n: takes submissions until the queue closes.
    void worker(std::int64_t n);
    void processSubmission(std::int64_t n, const SubmissionPtr& submission);
    // execute_, turning anything it throws into a failed submission.
    void runToTheEnd(Submission& submission, ExecutionHost& host);
    // Sleeps for `pause`, or less when the executor is being destroyed.
    void pauseWorker(std::chrono::nanoseconds pause);

    std::mutex stopMutex_;                 // guards stopping_
    std::condition_variable stopChanged_;  // stopping_ became true
    bool stopping_ = false;
    std::vector<std::thread> workers_;  // written by startWorkers and the destructor only
};

// Removes the containers and workspaces that ended runs of the service left behind (a crash,
// kill -9), keeping those of any instance still running; logs the counts. Called at start-up,
// before any worker runs (orphans.cpp).
void RemoveOrphans();
// Removes every container and workspace of this process, for a shutdown that does not wait for
// the runs in progress (orphans.cpp).
void RemoveOwnExecutions();

}  // namespace tavrel::executor
