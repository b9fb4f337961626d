#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "engine/execution_host.hpp"
#include "engine/supervised_execution.hpp"
#include "store/store.hpp"

namespace tavrel::engine {

// Runs one taken submission to its end (executeCode in the service; tests put fakes here) and
// returns what is left to clean up, which the worker runs once the terminals have heard the end.
using ExecuteFn =
    std::function<Aftercare(const config::Config&, store::Submission&, ExecutionHost&)>;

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

    std::mutex stopMutex_;                 // guards stopping_
    std::condition_variable stopChanged_;  // stopping_ became true
    bool stopping_ = false;
    std::vector<std::thread> workers_;  // written by Start and the destructor only
};

}  // namespace tavrel::engine
