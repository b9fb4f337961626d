#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "models/ws_message.hpp"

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
        std::lock_guard lock(mutex_);
        return fn(static_cast<const models::CodeSubmission&>(data_));
    }

    template <class Fn>
    auto Update(Fn&& fn) {
        std::unique_lock lock(mutex_);
        if constexpr (std::is_void_v<decltype(fn(data_))>) {
            fn(data_);
            written(lock);
        } else {
            auto result = fn(data_);
            written(lock);
            return result;
        }
    }

    // Sets the outcome of a run: its status ("completed" or "failed") and its output, and what
    // its run step ended with and used, in one step so that no reader sees one without the other.
    void SetResult(std::string_view status, std::string output, models::RunFigures figures = {}) {
        std::unique_lock lock(mutex_);
        data_.Status = std::string(status);
        data_.Output = std::move(output);
        data_.ExitCode = figures.ExitCode;
        data_.CPUTime = figures.CPUTime;
        data_.PeakMemory = figures.PeakMemory;
        written(lock);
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
    void written(std::unique_lock<std::mutex>& lock) {
        if (!writeThrough_) {
            return;
        }
        models::CodeSubmission copy = data_;
        lock.unlock();
        writeThrough_(copy);
    }

    mutable std::mutex mutex_;  // guards data_
    models::CodeSubmission data_;
    const std::string client_;
    std::atomic<bool> engineFailed_{false};
    WriteThrough writeThrough_;
};

using SubmissionPtr = std::shared_ptr<Submission>;

}  // namespace tavrel::store
