/*
 * Runs queued submissions on a fixed set of threads, each taking one at a time from the store
 * until the store is closed. A submission is marked running, executed and marked ended, then
 * reported to the store, the observer and its terminals. The worker then cleans up and pauses
 * before it takes the next one. Start must come before any work is done, and Stop, which the
 * destructor also calls, waits for the threads to finish. The stop flag and its condition variable
 * let Stop cut a pause short.
 */
#include "engine/worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <tuple>

#include "utils/logger.hpp"

namespace tavrel::engine {
namespace {

using namespace std::chrono_literals;

// Seconds from `from` to `to` on the wall clock; zero when the clock went back.
double secondsBetween(const models::Timestamp& from, const models::Timestamp& to) {
    // The nanosecond part may be negative and then borrows from the seconds: from 10.9 s to 12.1 s
    // gives 2 - 0.8 = 1.2.
    const double elapsed = static_cast<double>(to.UnixSeconds() - from.UnixSeconds()) +
                           static_cast<double>(to.Nanoseconds() - from.Nanoseconds()) / 1e9;
    return std::max(elapsed, 0.0);
}

}  // namespace

// No thread exists until Start. The workers share the one execute function, so it must allow
// concurrent calls.
WorkerPool::WorkerPool(const config::Config& config, store::Store& store, ExecutionHost& host,
                       ExecuteFn execute, std::chrono::nanoseconds closePause)
    : config_(config),
      store_(store),
      host_(host),
      execute_(std::move(execute)),
      closePause_(closePause) {}

void WorkerPool::Start() {
    const std::int64_t count = config_.Executor.ConcurrentExecutions;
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

WorkerPool::~WorkerPool() {
    Stop();
}

void WorkerPool::Stop() {
    {
        // The flag changes under the mutex so that a worker between testing it and going to sleep
        // cannot miss the notification.
        utils::MutexLock lock(stopMutex_);
        stopping_ = true;
    }
    stopChanged_.notify_all();
    // Wakes workers waiting for a submission; without it the joins below could wait forever. A run
    // already under way is not interrupted here, so the join lasts until it ends.
    store_.Close();
    for (auto& worker : workers_) {
        // A second Stop, such as the destructor's after an explicit one, finds the threads already
        // joined and skips them.
        if (worker.joinable()) {
            worker.join();
        }
    }
}

void WorkerPool::worker(std::int64_t n) {
    LOG_INFO("Worker {} started", n);
    while (true) {
        std::optional<store::SubmissionPtr> next;
        try {
            next = store_.Next();
        } catch (const std::exception& e) {
            LOG_INFO("Worker {} could not take a submission: {}", n, e.what());
            continue;
        }
        if (!next) {
            return;  // closed: the executor is going away
        }
        // Busy from the take to the end of the pause, whatever happens in between.
        busy_.fetch_add(1, std::memory_order_relaxed);
        struct Release {
            std::atomic<std::int64_t>& count;
            ~Release() { count.fetch_sub(1, std::memory_order_relaxed); }
        } release{busy_};
        // An exception leaving a thread's function would terminate the process, so a failure costs
        // only this submission and the loop goes on.
        try {
            processSubmission(n, *next);
        } catch (const std::exception& e) {
            LOG_INFO("Worker {} failed on a submission: {}", n, e.what());
        } catch (...) {
            LOG_INFO("Worker {} failed on a submission", n);
        }
    }
}

void WorkerPool::processSubmission(std::int64_t n, const store::SubmissionPtr& submission) {
    auto [id, language] = submission->Read([](const models::CodeSubmission& s) {
        return std::pair{s.ID, s.Language};
    });
    LOG_INFO("Worker {} processing submission {} ({})", n, id, language);
    submission->MarkRunning();
    LOG_DEBUG("Run {} taken after {:.1f} ms queued", id,
              submission->Read([](const models::CodeSubmission& s) {
                  return secondsBetween(s.QueuedAt, s.StartedAt);
              }) * 1000);
    host_.sendToTerminals(id,
                          models::NewStatusMessage(std::string(models::kStatusRunning), "", ""));

    running_.fetch_add(1, std::memory_order_relaxed);
    Aftercare aftercare = runToTheEnd(*submission);

    // The result stamped its end with it, unless it was set some other way.
    const auto [status, executionTime] = submission->MarkEnded();
    const double queueWait = submission->Read(
        [](const models::CodeSubmission& s) { return secondsBetween(s.QueuedAt, s.StartedAt); });
    // Lowered before the store and the observer are told, so they no longer see this run counted.
    // The busy count stays up through the cleanup and the pause.
    running_.fetch_sub(1, std::memory_order_relaxed);
    store_.Finished(submission);
    if (observer_) {
        observer_(
            {status, language, executionTime, queueWait, submission->EngineFailed(), submission});
    }
    host_.sendToTerminals(id, models::NewStatusMessage(status, "", ""));
    host_.sendToTerminals(id, models::NewSystemMessage("Connection will close in 5 seconds"));
    // The deadline is fixed before the cleanup, so cleanup time counts towards the pause: with a 5
    // s pause, a 2 s cleanup leaves 3 s to wait, and a 7 s one leaves none.
    const auto pauseEnds = std::chrono::steady_clock::now() + closePause_;
    if (aftercare) {
        try {
            aftercare();
        } catch (const std::exception& e) {
            LOG_INFO("Cleaning up after submission {} failed: {}", id, e.what());
        } catch (...) {
            LOG_INFO("Cleaning up after submission {} failed", id);
        }
    }
    LOG_DEBUG("Run {} cleaned up", id);
    pauseWorker(std::max<std::chrono::nanoseconds>(pauseEnds - std::chrono::steady_clock::now(),
                                                   std::chrono::nanoseconds::zero()));
    LOG_INFO("Worker {} completed submission {} in {:.2f} seconds", n, id, executionTime);
}

Aftercare WorkerPool::runToTheEnd(store::Submission& submission) {
    // Whatever fails inside the run, the submission still reaches a final status, and its
    // terminals still hear of it.
    std::string failure;
    try {
        return execute_(config_, submission, host_);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    // Output and figures gathered before the failure are read back so the failed result keeps
    // them. Output "abc" becomes "abc", a line break and the failure text; empty output gets no
    // leading break.
    auto [id, output, figures] = submission.Read([](const models::CodeSubmission& s) {
        return std::tuple{s.ID, s.Output, models::RunFigures{s.ExitCode, s.CPUTime, s.PeakMemory}};
    });
    submission.SetResult(models::kStatusFailed,
                         output + (output.empty() ? "" : "\n") + "Execution failed: " + failure,
                         figures);
    LOG_INFO("Execution of submission {} failed: {}", id, failure);
    // An empty Aftercare tells the caller there is nothing to clean up.
    return {};
}

void WorkerPool::pauseWorker(std::chrono::nanoseconds pause) {
    utils::UniqueLock lock(stopMutex_);
    // The predicate is tested before sleeping and after each wake-up, so a pool already stopping
    // returns at once and a spurious wake-up does not shorten the pause.
    stopChanged_.wait_for(lock.native(), pause, [&]() REQUIRES(stopMutex_) { return stopping_; });
}

}  // namespace tavrel::engine
