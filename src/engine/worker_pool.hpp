#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "engine/execute_fn.hpp"
#include "engine/execution_host.hpp"
#include "store/store.hpp"
#include "utils/mutex.hpp"

namespace tavrel::engine {

// What a worker tells of each run it has finished (for the service's counts).
struct FinishedRun {
    std::string status;
    std::string language;  // as submitted
    double executionTime = 0;
    double queueWait = 0;  // seconds from queued to taken
    bool engineFailed = false;
    store::SubmissionPtr submission;
};
using FinishedObserver = std::function<void(const FinishedRun&)>;

// How long a worker keeps a finished submission's terminals before taking the next one.
inline constexpr std::chrono::seconds kClosePause{5};

// The fixed pool of workers: each takes the next submission from the store, marks it running,
// runs it, records its end, tells its terminals, cleans up after it, pauses, and takes the next,
// until the store is closed. The clean-up counts against the pause, not the run.
class WorkerPool {
  public:
    WorkerPool(const config::Config& config, store::Store& store, ExecutionHost& host,
               ExecuteFn execute, std::chrono::nanoseconds closePause = kClosePause);
    // Stop, if it has not been called.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts Executor.ConcurrentExecutions workers (none when it is zero or less).
    void Start();
    // Called by each worker once a run's end is recorded, before its terminals hear of it. Set
    // it before Start.
    void SetFinishedObserver(FinishedObserver observer) { observer_ = std::move(observer); }

    // Workers holding a submission (running it, or in the pause after it); runs in progress.
    std::int64_t Busy() const { return busy_.load(std::memory_order_relaxed); }
    std::int64_t Running() const { return running_.load(std::memory_order_relaxed); }
    std::int64_t Size() const { return static_cast<std::int64_t>(workers_.size()); }

    // Closes the store, cuts the pauses short and joins the workers, so it waits for the runs
    // in progress. Call from one thread; later calls do nothing.
    void Stop();

  private:
    void worker(std::int64_t n);
    void processSubmission(std::int64_t n, const store::SubmissionPtr& submission);
    // execute_, turning anything it throws into a failed submission.
    Aftercare runToTheEnd(store::Submission& submission);
    // Sleeps for `pause`, or less once the pool is being destroyed.
    void pauseWorker(std::chrono::nanoseconds pause);

    const config::Config& config_;
    store::Store& store_;
    ExecutionHost& host_;
    const ExecuteFn execute_;
    const std::chrono::nanoseconds closePause_;
    FinishedObserver observer_;
    std::atomic<std::int64_t> busy_{0};
    std::atomic<std::int64_t> running_{0};

    utils::Mutex stopMutex_;               // guards stopping_
    std::condition_variable stopChanged_;  // stopping_ became true
    bool stopping_ GUARDED_BY(stopMutex_) = false;
    std::vector<std::thread> workers_;  // written by Start and the destructor only
};

}  // namespace tavrel::engine
