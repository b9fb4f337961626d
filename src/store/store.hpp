#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/submission.hpp"
#include "utils/result.hpp"

namespace tavrel::store {

// The reason given when new work would pass the byte budget beside the live work and the results
// that must still be kept.
inline constexpr std::string_view kBusyText =
    "Server is busy: too much work is waiting; try again later";
// The reason given to a client over its bound of pending submissions.
inline constexpr std::string_view kClientLimitText =
    "Too many submissions of this client are queued or running; try again later";

// Where submissions live between the API and the workers: every accepted record by its id, and
// the bounded queue of those waiting for a worker. The one in memory (MemoryStore) serves a
// single instance; others can take its place behind this interface.
class Store {
  public:
    virtual ~Store() = default;

    // Marks the record "queued" (giving it an id when it has none), stores it under its id
    // (replacing any record stored there) and puts it on the queue, waiting while the queue is
    // full. Returns the id. Fails, storing nothing, when an id was needed and the random source
    // failed, or (with RetryLater()) when the record would not fit in the store's byte budget
    // without forgetting a result younger than Executor.ResultRetention (refusal kBusy), when its
    // client already has Executor.MaxPendingPerClient submissions queued or running (kClientLimit),
    // or when the store cannot be reached (kUnavailable).
    virtual Result<std::string> Submit(const SubmissionPtr& submission) = 0;

    // The same without blocking the caller: the record is stored and visible as "queued" at
    // once, takes its place among waiting submitters at once, and `admitted(id)` runs exactly
    // once when it is on the queue, on whichever thread admits it (possibly this one, before
    // returning). On failure `admitted` is not called and nothing is stored.
    virtual Result<void> SubmitAsync(const SubmissionPtr& submission,
                                     std::function<void(const std::string&)> admitted) = 0;

    // Withdraws a submission given to SubmitAsync that still waits for room in the queue (its
    // submitter has gone): it leaves the waiting line and the store, `admitted` is never called
    // and it never runs. False when it no longer waits (admitted, or dropped by Close) or the
    // store cannot withdraw it; then nothing changes and `admitted` runs, or has run, as
    // promised.
    virtual bool Withdraw(const SubmissionPtr& /*submission*/) { return false; }

    // The live stored record, or null.
    virtual SubmissionPtr Find(const std::string& id) const = 0;
    // The same, telling a record that is not there (null) from a store that cannot be asked.
    virtual Result<SubmissionPtr> Lookup(const std::string& id) const { return Find(id); }
    // The status of the live stored record (none when there is none), or why the store cannot
    // tell; a store may read it alone instead of the whole record.
    virtual Result<std::optional<std::string>> LookupStatus(const std::string& id) const {
        auto found = Lookup(id);
        if (!found) {
            return found.error();
        }
        if (!found.value()) {
            return std::optional<std::string>{};
        }
        return std::optional<std::string>{
            found.value()->Read([](const models::CodeSubmission& s) { return s.Status; })};
    }

    // The status of the live stored record and its output as the store holds it: once ended, the
    // recorded output; while it runs, what the store keeps of its output so far (the store in
    // memory keeps none: the terminals of its instance have it). None when there is no record.
    struct Progress {
        std::string status;
        std::string output;
    };
    virtual Result<std::optional<Progress>> LookupProgress(const std::string& id) const {
        auto found = Lookup(id);
        if (!found) {
            return found.error();
        }
        if (!found.value()) {
            return std::optional<Progress>{};
        }
        return std::optional<Progress>{found.value()->Read([](const models::CodeSubmission& s) {
            return Progress{s.Status, s.Output};
        })};
    }

    // Takes the next queued submission, waiting for one; empty once the store is closed.
    virtual std::optional<SubmissionPtr> Next() = 0;
    // Takes the next queued submission if one is there (admitting a waiting submitter).
    virtual std::optional<SubmissionPtr> TryNext() = 0;

    // Called once a taken submission has reached its final status.
    virtual void Finished(const SubmissionPtr& submission) = 0;

    // Submitters waiting for room in the queue.
    virtual std::size_t WaitingSubmitters() const = 0;

    // Submissions on the queue, admitted and not yet taken; fails when the store cannot be asked.
    virtual Result<std::size_t> QueueDepth() const = 0;

    // Ends every wait in Next; submitters still waiting are dropped.
    virtual void Close() = 0;
};

}  // namespace tavrel::store
