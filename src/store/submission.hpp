#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "models/ws_message.hpp"

namespace tavrel::store {

// The shared submission record: the API, the queue, its worker and the execution threads all
// hold the same one. Every read and write of its fields goes through Read or Update, so no reader
// ever sees a half-written field; neither is ever called with I/O or a wait inside `fn`.
class Submission {
  public:
    explicit Submission(models::CodeSubmission data) : data_(std::move(data)) {}

    template <class Fn>
    auto Read(Fn&& fn) const {
        std::lock_guard lock(mutex_);
        return fn(static_cast<const models::CodeSubmission&>(data_));
    }

    template <class Fn>
    auto Update(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return fn(data_);
    }

    // Sets the outcome of a run: its status ("completed" or "failed") and its output, and what
    // its run step ended with and used, in one step so that no reader sees one without the other.
    void SetResult(std::string_view status, std::string output, models::RunFigures figures = {}) {
        std::lock_guard lock(mutex_);
        data_.Status = std::string(status);
        data_.Output = std::move(output);
        data_.ExitCode = figures.ExitCode;
        data_.CPUTime = figures.CPUTime;
        data_.PeakMemory = figures.PeakMemory;
    }

    // A consistent copy of every field.
    models::CodeSubmission Snapshot() const {
        return Read([](const models::CodeSubmission& s) { return s; });
    }

  private:
    mutable std::mutex mutex_;  // guards data_
    models::CodeSubmission data_;
};

using SubmissionPtr = std::shared_ptr<Submission>;

}  // namespace tavrel::store
