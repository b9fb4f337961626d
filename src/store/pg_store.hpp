#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "db/pool.hpp"
#include "store/store.hpp"
#include "utils/mutex.hpp"

namespace tavrel::store {

// The store of a service whose instances share one PostgreSQL database: records, the queue and
// its capacity, the finished-record bounds and admission are the database's, so every instance
// sees the same. Admission and taking run in transactions under one advisory lock: queued
// work is taken oldest first by exactly one worker of one instance, QueueCapacity bounds the
// queued submissions of the whole service, and MaxPendingPerClient one client's queued and
// running ones on every instance together. A submitter that meets a full queue waits, its
// record already stored and visible as "queued", and is admitted in arrival order wherever room
// is made; the admitting instance tells it with a notification (and each instance also looks
// for its own waiters once a second).
//
// A taken record is written through to the database on every change (its worker's), so that a
// reader on any instance sees what a reader of the running instance would. A write that fails
// is kept and retried once a second; one still unwritten after kResultHold is marked failed
// with kResultLostText, and written when the database is back.
class PgStore final : public Store {
  public:
    static constexpr auto kResultHold = std::chrono::seconds(60);
    static constexpr std::string_view kResultLostText =
        "\nThe database was unavailable when this submission ended; its result could not be "
        "stored in time";
    // What a client is told when the database cannot be asked (the detail goes to the log).
    static constexpr std::string_view kUnavailableText = "Database unavailable";
    // The output of a queued record the database refused to hand to a worker (its reason goes to
    // the log): it is ended "failed" with this, so that the queue behind it goes on.
    static constexpr std::string_view kUntakeableText =
        "This submission could not be started: the database refused to hand it to a worker";
    // The output of a record whose stored limits cannot be read (the detail goes to the log): it
    // is ended "failed" with this when taken, not run with other bounds than its request's.
    static constexpr std::string_view kUnreadableLimitsText =
        "This submission could not be started: its stored limits cannot be read";
    // The same where its stored files cannot be read: it is not run with some of them.
    static constexpr std::string_view kUnreadableFilesText =
        "This submission could not be started: its stored files cannot be read";
    // The same where its stored test cases cannot be read: it is not run as something else.
    static constexpr std::string_view kUnreadableTestCasesText =
        "This submission could not be started: its stored test cases cannot be read";
    // Records ended either way in one TryNext at most before it gives up for the call.
    static constexpr int kEndedPerTake = 8;
    // Submitters stored in one transaction at most.
    static constexpr std::size_t kMaxBatch = 128;

    // `instance` names this instance as the owner of the submissions its workers take.
    PgStore(db::Pool& pool, std::string instance, const config::ExecutorConfig& config);
    ~PgStore() override;
    PgStore(const PgStore&) = delete;
    PgStore& operator=(const PgStore&) = delete;

    Result<std::string> Submit(const SubmissionPtr& submission) override;
    Result<void> SubmitAsync(const SubmissionPtr& submission,
                             std::function<void(const std::string&)> admitted) override;
    // A waiter of this instance whose record no instance has admitted: its row is deleted.
    bool Withdraw(const SubmissionPtr& submission) override;
    SubmissionPtr Find(const std::string& id) const override;
    Result<SubmissionPtr> Lookup(const std::string& id) const override;
    // The record stored as `seq`, none once it is gone or another record under its id replaced
    // it: a callback row names its record by seq, and an id may be reused.
    Result<SubmissionPtr> LookupSeq(std::int64_t seq) const;
    // Reads the status column alone.
    Result<std::optional<std::string>> LookupStatus(const std::string& id) const override;
    // The same lookup as one statement, for a caller that runs it on a connection of its own:
    // its text, its parameters, the status its rows give, and the error a failed call answers
    // with (kUnavailableText; the detail goes to the log).
    static const std::string& StatusStatement();
    static std::vector<db::Param> StatusParams(const std::string& id);
    static std::optional<std::string> StatusFrom(const db::Rows& rows);
    static Error Unavailable(const Error& error);
    // A running record's output so far is its pieces in tavrel_output, read in the same
    // statement as its status: whole passes of the instance running it.
    Result<std::optional<Progress>> LookupProgress(const std::string& id) const override;
    std::optional<SubmissionPtr> Next() override;
    std::optional<SubmissionPtr> TryNext() override;
    void Finished(const SubmissionPtr& submission) override;
    std::size_t WaitingSubmitters() const override;
    // The queue of the whole service, not of this instance alone.
    Result<std::size_t> QueueDepth() const override;
    void Close() override;

    // From the notification listener: a submission was admitted somewhere (its seq), or work
    // arrived on the queue.
    void OnAdmitted(std::int64_t seq);
    void OnWork();

  private:
    struct Waiter {
        std::string id;
        SubmissionPtr submission;  // what Withdraw matches: several may wait under one id
        std::function<void(const std::string&)> admitted;
    };
    struct Pending {
        std::int64_t seq;
        models::CodeSubmission record;
        bool finished = false;
        std::chrono::steady_clock::time_point since;
        bool markedLost = false;
    };

    // Stores the record and admits what fits; returns the id, its seq, and whether it was
    // admitted at once.
    struct Stored {
        std::string id;
        std::int64_t seq;
        bool admitted;
    };
    Result<Stored> store(const SubmissionPtr& submission);
    // A submitter on its way into the database, with the record as it is stored.
    struct Arrival {
        models::CodeSubmission record;
        std::uint64_t bytes = 0;
        std::string client;
        bool freshId = false;  // drawn here: no record can be stored under it yet
        bool taken = false;    // into a batch
        std::optional<Result<Stored>> outcome;
    };
    // Stores a batch of arrivals in one transaction (each alone when the database refuses the
    // batch for what one of them carries); one outcome per arrival, in order.
    std::vector<Result<Stored>> admitBatch(const std::vector<std::shared_ptr<Arrival>>& batch);
    // After tavrel_submit answered `answered` for `batch`, in its transaction: the terminal
    // columns of the stored records that run on one.
    static Result<void> markTerminalRuns(db::Connection& c,
                                         const std::vector<std::shared_ptr<Arrival>>& batch,
                                         const db::Rows& answered);
    // A column of the stored records that only some submits set: its name, whether it is bytea
    // (else text), and its value for a record (nothing: left NULL).
    struct OptionalColumn {
        std::string_view name;
        bool bytes;
        std::optional<std::string> (*value)(const models::CodeSubmission&);
    };
    static const std::array<OptionalColumn, 5> kOptionalColumns;
    // The record that `statement` (a select of RecordSelectList by `key` as $1) finds, if any.
    Result<SubmissionPtr> lookupOne(const std::string& statement, const db::Param& key) const;
    // The same for one such column.
    static Result<void> storeColumn(db::Connection& c,
                                    const std::vector<std::shared_ptr<Arrival>>& batch,
                                    const db::Rows& answered, const OptionalColumn& column);
    Result<std::vector<Result<Stored>>> storeBatch(
        db::Connection& c, const std::vector<std::shared_ptr<Arrival>>& batch);
    // One take: the submission taken, or none (the queue is empty, or `ended` a record that
    // could not be taken).
    struct Take {
        std::int64_t seq = 0;
        std::optional<models::CodeSubmission> record;
        SubmissionPtr submission;
        bool ended = false;
    };
    Result<Take> take();
    // After a take the database refused: takes the next record alone, or, when the database
    // refuses that one too, ends it "failed" with kUntakeableText.
    Result<Take> takeOrEnd(db::Connection& c);
    // Writes the taken record `seq` (and its end, when `finished`), or keeps it for the flusher.
    void persist(std::int64_t seq, const models::CodeSubmission& record, bool finished);
    Result<void> write(std::int64_t seq, const models::CodeSubmission& record, bool finished);
    void admitWaiters(const std::vector<std::int64_t>& seqs);
    void background();
    // The admitter thread: stores the arrivals in batches until the store is destroyed.
    void admitArrivals();

    db::Pool& pool_;
    const std::string instance_;
    const config::ExecutorConfig config_;

    mutable utils::Mutex mutex_;       // guards the fields below
    std::condition_variable changed_;  // work arrived, or closed
    bool closed_ GUARDED_BY(mutex_) = false;
    bool work_ GUARDED_BY(mutex_) = false;
    std::map<std::int64_t, Waiter> waiters_ GUARDED_BY(mutex_);  // by seq
    // Running here, by record.
    std::map<const Submission*, std::int64_t> taken_ GUARDED_BY(mutex_);
    std::map<std::int64_t, Pending> pending_ GUARDED_BY(mutex_);  // unwritten changes, by seq
    // What each taken row holds as its output (its size and hash), by seq.
    using OutputMark = std::pair<std::size_t, std::size_t>;
    std::map<std::int64_t, OutputMark> writtenOutput_ GUARDED_BY(mutex_);

    utils::Mutex arrivalsMutex_;             // guards the fields below and the arrivals in them
    std::condition_variable arrivalsReady_;  // an arrival, or stopping
    std::condition_variable arrivalsDone_;   // a batch's outcomes are in
    // Not yet in a batch, oldest first.
    std::deque<std::shared_ptr<Arrival>> arrivals_ GUARDED_BY(arrivalsMutex_);
    bool stopping_ GUARDED_BY(arrivalsMutex_) = false;

    std::thread background_;  // flusher and waiter check, once a second
    std::thread admitter_;    // admitArrivals
};

}  // namespace tavrel::store
