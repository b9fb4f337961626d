#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "models/ws_message.hpp"
#include "utils/mutex.hpp"

namespace tavrel::store {

// The shared submission record: the API, the queue, its worker and the execution threads all
// hold the same one. Every read and write of its fields goes through Read or Update, so no reader
// ever sees a half-written field; neither is ever called with I/O or a wait inside `fn`.
class Submission {
  public:
    // `client`: who submitted it (an identity from the access check, or an address), for the
    // bound on one client's pending submissions; empty for none.
    explicit Submission(models::CodeSubmission data, std::string client = {})
        : data_(std::move(data)), client_(std::move(client)) {}

    const std::string& client() const { return client_; }

    // The container engine or its client failed this run; counted, never shown.
    void NoteEngineFailure() { engineFailed_.store(true, std::memory_order_relaxed); }
    bool EngineFailed() const { return engineFailed_.load(std::memory_order_relaxed); }

    template <class Fn>
    auto Read(Fn&& fn) const {
        utils::MutexLock lock(mutex_);
        return fn(static_cast<const models::CodeSubmission&>(data_));
    }

    template <class Fn>
    auto Update(Fn&& fn) {
        std::optional<models::CodeSubmission> copy;
        if constexpr (std::is_void_v<decltype(fn(data_))>) {
            {
                utils::MutexLock lock(mutex_);
                fn(data_);
                copy = writtenLocked();
            }
            writeThrough(std::move(copy));
        } else {
            auto result = [&] {
                utils::MutexLock lock(mutex_);
                auto changed = fn(data_);
                copy = writtenLocked();
                return changed;
            }();
            writeThrough(std::move(copy));
            return result;
        }
    }

    // Marks the record "running" from now: StartedAt on the wall clock, and the monotonic
    // reading that its ExecutionTime is measured from.
    void MarkRunning() {
        std::optional<models::CodeSubmission> copy;
        {
            utils::MutexLock lock(mutex_);
            data_.Status = std::string(models::kStatusRunning);
            data_.StartedAt = models::Timestamp::Now();
            runningSince_ = std::chrono::steady_clock::now();
            ended_ = false;
            copy = writtenLocked();
        }
        writeThrough(std::move(copy));
    }

    // Sets the outcome of a run: its status ("completed" or "failed") and its output, what its
    // run step ended with and used, and the end of the run (CompletedAt, and ExecutionTime for a
    // record marked running), in one step so that no reader sees one without the others.
    void SetResult(std::string_view status, std::string output, models::RunFigures figures = {}) {
        std::optional<models::CodeSubmission> copy;
        {
            utils::MutexLock lock(mutex_);
            data_.Status = std::string(status);
            data_.Output = std::move(output);
            data_.ExitCode = figures.ExitCode;
            data_.CPUTime = figures.CPUTime;
            data_.PeakMemory = figures.PeakMemory;
            stampEndLocked();
            copy = writtenLocked();
        }
        writeThrough(std::move(copy));
    }

    // Ends a run whose outcome SetResult did not set (a status set through Update, or none):
    // CompletedAt and ExecutionTime as SetResult sets them, unless it already has. Returns the
    // status and the ExecutionTime.
    std::pair<std::string, double> MarkEnded() {
        std::optional<models::CodeSubmission> copy;
        std::pair<std::string, double> ended;
        {
            utils::MutexLock lock(mutex_);
            const bool stamped = ended_;
            if (!stamped) {
                stampEndLocked();
            }
            ended = std::pair{data_.Status, data_.ExecutionTime};
            if (!stamped) {
                copy = writtenLocked();
            }
        }
        writeThrough(std::move(copy));
        return ended;
    }

    // Called with a copy of the record after each Update and SetResult, outside the lock: a
    // store that keeps records elsewhere writes them through. Set it before the record is
    // shared; the writes it sees come from one thread at a time (the worker's).
    using WriteThrough = std::function<void(const models::CodeSubmission&)>;
    void SetWriteThrough(WriteThrough writeThrough) { writeThrough_ = std::move(writeThrough); }

    // A consistent copy of every field.
    models::CodeSubmission Snapshot() const {
        return Read([](const models::CodeSubmission& s) { return s; });
    }

  private:
    // The run ends now.
    void stampEndLocked() REQUIRES(mutex_) {
        data_.CompletedAt = models::Timestamp::Now();
        if (runningSince_) {
            // Whole seconds plus the remaining nanoseconds, so the whole part never suffers
            // from rounding.
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - *runningSince_)
                                     .count();
            data_.ExecutionTime = static_cast<double>(elapsed / 1'000'000'000) +
                                  static_cast<double>(elapsed % 1'000'000'000) / 1e9;
        }
        ended_ = true;
    }

    // A copy of the record just written, for the write-through when there is one; written
    // through after the lock is let go.
    std::optional<models::CodeSubmission> writtenLocked() const REQUIRES(mutex_) {
        if (!writeThrough_) {
            return std::nullopt;
        }
        return data_;
    }
    void writeThrough(std::optional<models::CodeSubmission> copy) const EXCLUDES(mutex_) {
        if (copy) {
            writeThrough_(*copy);
        }
    }

    mutable utils::Mutex mutex_;  // guards data_, runningSince_ and ended_
    models::CodeSubmission data_ GUARDED_BY(mutex_);
    // Set by MarkRunning.
    std::optional<std::chrono::steady_clock::time_point> runningSince_ GUARDED_BY(mutex_);
    bool ended_ GUARDED_BY(mutex_) = false;  // the run's end is stamped
    const std::string client_;
    std::atomic<bool> engineFailed_{false};
    WriteThrough writeThrough_;
};

using SubmissionPtr = std::shared_ptr<Submission>;

}  // namespace tavrel::store
