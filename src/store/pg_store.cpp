#include "store/pg_store.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <set>
#include <sstream>
#include <tuple>

#include "db/channels.hpp"
#include "db/schema.hpp"
#include "db/transaction.hpp"
#include "models/json_writer.hpp"
#include "models/test_case_json.hpp"
#include "store/pg_record.hpp"
#include "store/record_size.hpp"
#include "utils/logger.hpp"
#include "utils/uuid.hpp"

namespace tavrel::store {
namespace {

using db::Param;
using models::CodeSubmission;
using models::Timestamp;

constexpr auto kTick = std::chrono::seconds(1);
void markLost(CodeSubmission& record) {
    record.Status = std::string(models::kStatusFailed);
    record.Output += PgStore::kResultLostText;
}

// The error a caller sees when the database could not be asked: a fixed text, since the
// database's own (socket path, host, port, user) is the operator's; the log keeps it.
Error unavailable(const Error& error) {
    LOG_INFO("Database unavailable: {}", error.message);
    return Error{std::string(PgStore::kUnavailableText), Error::Refusal::kUnavailable};
}

// A one-dimensional array of `type` (bytea or text, no NULLs) as a parameter in PostgreSQL's
// binary array format, so that any byte survives and nothing is escaped.
constexpr std::uint32_t kByteaOid = 17;
constexpr std::uint32_t kTextOid = 25;
Param arrayParam(std::uint32_t type, const std::vector<std::string>& elements) {
    std::string out;
    auto put = [&](std::uint32_t v) {
        const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                               static_cast<char>(v >> 8), static_cast<char>(v)};
        out.append(bytes, 4);
    };
    put(1);  // dimensions
    put(0);  // no NULLs
    put(type);
    put(static_cast<std::uint32_t>(elements.size()));
    put(1);  // lower bound
    for (const auto& e : elements) {
        put(static_cast<std::uint32_t>(e.size()));
        out += e;
    }
    return Param::Bytes(std::move(out));
}

// Runs fn in a transaction holding the queue lock; rolls back when fn fails.
template <class Fn>
auto underQueueLock(db::Connection& c, Fn&& fn) -> decltype(fn()) {
    return db::InTransaction(c, db::kQueueLock, std::forward<Fn>(fn));
}

// The running totals (tavrel_totals, kept by the database's triggers). Call under the queue lock:
// when many appended rows have gathered, they are folded into one, which only the holder of the
// queue lock does (a writer outside it only ever appends).
struct Totals {
    std::int64_t queued = 0;  // admitted and not yet taken
    std::int64_t liveBytes = 0;
    std::int64_t finishedBytes = 0;
    std::int64_t finished = 0;
};
constexpr std::int64_t kFoldAt = 64;

Result<Totals> readTotals(db::Connection& c) {
    auto rows = c.Exec(
        "SELECT coalesce(sum(queued), 0), coalesce(sum(live_bytes), 0), "
        "coalesce(sum(finished_bytes), 0), coalesce(sum(finished), 0), count(*) "
        "FROM tavrel_totals");
    if (!rows) {
        return rows.error();
    }
    const auto& r = rows.value();
    Totals totals{r.Int(0, 0), r.Int(0, 1), r.Int(0, 2), r.Int(0, 3)};
    if (r.Int(0, 4) > kFoldAt) {
        // Rows appended by transactions still open are not seen here and stay, to be summed later.
        if (auto folded = c.Exec("WITH gone AS (DELETE FROM tavrel_totals RETURNING *) "
                                 "INSERT INTO tavrel_totals SELECT coalesce(sum(queued), 0), "
                                 "coalesce(sum(live_bytes), 0), coalesce(sum(finished_bytes), 0), "
                                 "coalesce(sum(finished), 0) FROM gone");
            !folded) {
            return folded.error();
        }
    }
    return totals;
}

// Admits waiting submitters oldest first while the queue has room, and tells every instance
// (tavrel_admit, in the schema). Call under the queue lock. Returns the admitted seqs.
Result<std::vector<std::int64_t>> admit(db::Connection& c, std::int64_t capacity) {
    auto admitted = c.Exec("SELECT tavrel_admit($1)", {Param::Int(capacity)});
    if (!admitted) {
        return admitted.error();
    }
    std::vector<std::int64_t> ids;
    for (int i = 0; i < admitted.value().Count(); ++i) {
        ids.push_back(admitted.value().Int(i, 0));
    }
    return ids;
}

// Finished records completed at or after this unix second are younger than the retention and
// stay whatever the bounds say. Completion times are whole seconds here: a record is kept until
// a full second past its retention.
std::int64_t keptSince(const config::ExecutorConfig& config) {
    const auto retention =
        std::chrono::duration_cast<std::chrono::seconds>(config.ResultRetention).count();
    return retention <= 0 ? std::numeric_limits<std::int64_t>::max()
                          : Timestamp::Now().UnixSeconds() - retention;
}

// Finished records the budget forgets per statement, oldest first; more statements follow
// while more must go.
constexpr std::int64_t kForgetChunk = 256;

// Forgets the oldest finished records beyond the count bound, and while the bytes (with
// `roomNeeded` more) pass the budget, sparing those younger than the retention and those whose
// callback is still to be delivered (its body is read from the record). Call under the queue
// lock. Returns the bytes still held: the live ones and the finished ones kept.
Result<std::uint64_t> forgetFinished(db::Connection& c, const config::ExecutorConfig& config,
                                     std::uint64_t roomNeeded) {
    auto read = readTotals(c);
    if (!read) {
        return read.error();
    }
    Totals totals = read.value();
    const Param since = Param::Int(keptSince(config));
    if (config.MaxFinishedSubmissions > 0 && totals.finished > config.MaxFinishedSubmissions) {
        // All but the newest MaxFinishedSubmissions finished records, through the index.
        auto pruned = c.Exec(
            "WITH gone AS (DELETE FROM tavrel_submissions WHERE seq IN ("
            "  SELECT seq FROM tavrel_submissions WHERE finished_seq IS NOT NULL "
            "  ORDER BY finished_seq LIMIT $1) "
            "AND split_part(completed_at, ' ', 1)::bigint < $2 "
            "AND NOT EXISTS (SELECT 1 FROM tavrel_callbacks c "
            "  WHERE c.submission = tavrel_submissions.seq) RETURNING bytes) "
            "SELECT count(*), coalesce(sum(bytes), 0) FROM gone",
            {Param::Int(totals.finished - config.MaxFinishedSubmissions), since});
        if (!pruned) {
            return pruned.error();
        }
        totals.finished -= pruned.value().Int(0, 0);
        totals.finishedBytes -= pruned.value().Int(0, 1);
    }
    if (config.MaxRecordBytes <= 0) {
        return std::uint64_t{0};
    }
    const auto live = static_cast<std::uint64_t>(std::max<std::int64_t>(0, totals.liveBytes));
    auto finished = static_cast<std::uint64_t>(std::max<std::int64_t>(0, totals.finishedBytes));
    const auto budget = static_cast<std::uint64_t>(config.MaxRecordBytes);
    // The shortest run of oldest finished records old enough whose bytes cover what is over.
    while (live + finished + roomNeeded > budget && finished > 0) {
        const auto over = static_cast<std::int64_t>(live + finished + roomNeeded - budget);
        auto forgot = c.Exec(
            "WITH f AS (SELECT seq, bytes, sum(bytes) OVER (ORDER BY finished_seq) AS upto "
            "  FROM (SELECT seq, bytes, finished_seq FROM tavrel_submissions "
            "        WHERE finished_seq IS NOT NULL "
            "        AND split_part(completed_at, ' ', 1)::bigint < $2 "
            "        AND NOT EXISTS (SELECT 1 FROM tavrel_callbacks c "
            "          WHERE c.submission = tavrel_submissions.seq) "
            "        ORDER BY finished_seq LIMIT $3) x), "
            "gone AS (DELETE FROM tavrel_submissions WHERE seq IN "
            "  (SELECT seq FROM f WHERE f.upto - f.bytes < $1) RETURNING bytes) "
            "SELECT coalesce(sum(bytes), 0), count(*) FROM gone",
            {Param::Int(over), since, Param::Int(kForgetChunk)});
        if (!forgot) {
            return forgot.error();
        }
        finished -= std::min(finished, static_cast<std::uint64_t>(forgot.value().Int(0, 0)));
        if (forgot.value().Int(0, 1) < kForgetChunk) {
            break;  // nothing older is left to forget
        }
    }
    return live + finished;
}

// Tells every instance that the waiting submitter `$1` (its seq) was admitted.
const std::string& notifyAdmitted() {
    static const std::string statement = db::NotifyStatement(db::kAdmitChannel);
    return statement;
}

// The write of a taken record's changes: $1 its seq, $2 this instance, the columns its runner
// writes from $3 on (one sent as NULL is kept as the row holds it), then its size and whether
// it finished. Made once: every change of a running record sends it.
const std::string& writeStatement() {
    static const std::string statement = [] {
        std::string sql = "UPDATE tavrel_submissions SET ";
        int n = 3;
        for (const auto& column : kRecordColumns) {
            const std::string name(column.name);
            const std::string p = "$" + std::to_string(n);
            if (column.written == RecordColumn::Written::kNo) {
                continue;
            }
            if (column.written == RecordColumn::Written::kWhenChanged) {
                sql += name + " = CASE WHEN " + p + (column.bytes ? "::bytea" : "::text") +
                       " IS NULL THEN " + name + " ELSE " + p + " END, ";
            } else {
                sql += name + " = " + p + ", ";
            }
            ++n;
        }
        const std::string size = "$" + std::to_string(n);
        const std::string finished = "$" + std::to_string(n + 1);
        return sql + "bytes = " + size + ", finished_seq = CASE WHEN " + finished +
               " THEN nextval('tavrel_finished_seq') END, owner = CASE WHEN " + finished +
               " THEN NULL ELSE owner END WHERE seq = $1 AND owner = $2";
    }();
    return statement;
}

}  // namespace

PgStore::PgStore(db::Pool& pool, std::string instance, const config::ExecutorConfig& config)
    : pool_(pool), instance_(std::move(instance)), config_(config) {
    background_ = std::thread([this] { background(); });
    admitter_ = std::thread([this] { admitArrivals(); });
}

PgStore::~PgStore() {
    Close();
    background_.join();
    {
        utils::MutexLock lock(arrivalsMutex_);
        stopping_ = true;
    }
    arrivalsReady_.notify_all();
    admitter_.join();
}

void PgStore::admitArrivals() {
    utils::UniqueLock lock(arrivalsMutex_);
    while (true) {
        arrivalsReady_.wait(lock.native(), [&]() REQUIRES(arrivalsMutex_) {
            return stopping_ || !arrivals_.empty();
        });
        if (arrivals_.empty()) {
            return;  // stopping, with nobody left in line
        }
        std::vector<std::shared_ptr<Arrival>> batch;
        while (!arrivals_.empty() && batch.size() < kMaxBatch) {
            batch.push_back(std::move(arrivals_.front()));
            arrivals_.pop_front();
            batch.back()->taken = true;
        }
        lock.unlock();
        std::vector<Result<Stored>> outcomes;
        try {
            outcomes = admitBatch(batch);
        } catch (const std::exception& e) {
            // Every arrival of the batch still gets its outcome, and the next batch can run.
            outcomes.assign(batch.size(), Result<Stored>(Error{e.what()}));
        }
        lock.lock();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i]->outcome = std::move(outcomes[i]);
        }
        arrivalsDone_.notify_all();
    }
}

Result<PgStore::Stored> PgStore::store(const SubmissionPtr& submission) {
    std::string id = submission->Read([](const CodeSubmission& s) { return s.ID; });
    const bool fresh = id.empty();
    if (fresh) {
        auto made = utils::NewUUID();
        if (!made) {
            return made.error();
        }
        id = std::move(made).value();
    }
    auto arrival = std::make_shared<Arrival>();
    arrival->record = submission->Update([&](CodeSubmission& s) {
        s.ID = id;
        s.Status = std::string(models::kStatusQueued);
        s.QueuedAt = Timestamp::Now();
        return s;
    });
    arrival->bytes = LiveBytes(arrival->record);
    arrival->client = submission->client();
    arrival->freshId = fresh;

    // Concurrent submitters are admitted together: the admitter thread stores every arrival
    // queued while its last batch ran, in one transaction, and goes straight on to the next, so
    // that no batch waits for a thread to wake. Arrivals are taken in the order they came, so
    // admission keeps it.
    utils::UniqueLock lock(arrivalsMutex_);
    arrivals_.push_back(arrival);
    arrivalsReady_.notify_one();
    const auto deadline = std::chrono::steady_clock::now() + db::kCallLimit;
    while (!arrival->outcome) {
        if (!arrival->taken && std::chrono::steady_clock::now() >= deadline) {
            // Batches ahead of it took the whole bound: it leaves the line unstored.
            arrivals_.erase(std::find(arrivals_.begin(), arrivals_.end(), arrival));
            return unavailable(Error{"the submission waited too long for its turn to be stored"});
        }
        // Once taken, a batch ends within the bounds of its few database calls.
        arrivalsDone_.wait_until(
            lock.native(), arrival->taken ? std::chrono::steady_clock::now() + kTick : deadline);
    }
    auto outcome = std::move(*arrival->outcome);
    lock.unlock();
    if (!outcome && !outcome.error().RetryLater()) {
        return unavailable(outcome.error());
    }
    return outcome;
}

std::vector<Result<PgStore::Stored>> PgStore::admitBatch(
    const std::vector<std::shared_ptr<Arrival>>& batch) {
    auto stored = pool_.With([&](db::Connection& c) -> Result<std::vector<Result<Stored>>> {
        c.ForgetRefusal();
        auto all = storeBatch(c, batch);
        if (all || batch.size() == 1 || c.Broken() || db::TransientState(c.RefusalState())) {
            return all;
        }
        // The database refused the batch for what one record carried: each alone, so that the
        // others are stored and only that one fails.
        std::vector<Result<Stored>> each;
        for (const auto& arrival : batch) {
            c.ForgetRefusal();
            auto one = storeBatch(c, {arrival});
            each.push_back(one ? std::move(one.value().front()) : Result<Stored>(one.error()));
        }
        return each;
    });
    if (stored) {
        return std::move(stored).value();
    }
    return std::vector<Result<Stored>>(batch.size(), Result<Stored>(stored.error()));
}

// Within the submit's transaction, before any instance can take them: the stored records of the
// batch that run on a terminal, with its size (tavrel_submit leaves the columns to their
// defaults, a run on pipes).
Result<void> PgStore::markTerminalRuns(db::Connection& c,
                                       const std::vector<std::shared_ptr<Arrival>>& batch,
                                       const db::Rows& answered) {
    std::vector<std::string> seqs;
    std::vector<std::string> cols;
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& record = batch[i]->record;
        const auto seq = answered.OptionalInt(static_cast<int>(i), 0);
        if (!record.Tty || !seq) {
            continue;
        }
        seqs.push_back(std::to_string(*seq));
        cols.push_back(std::to_string(record.TtyCols));
        rows.push_back(std::to_string(record.TtyRows));
    }
    if (seqs.empty()) {
        return {};
    }
    auto marked = c.Exec(
        "UPDATE tavrel_submissions s SET tty = true, tty_cols = u.c::bigint, "
        "tty_rows = u.r::bigint FROM unnest($1::text[], $2::text[], $3::text[]) u(seq, c, r) "
        "WHERE s.seq = u.seq::bigint",
        {arrayParam(kTextOid, seqs), arrayParam(kTextOid, cols), arrayParam(kTextOid, rows)});
    if (!marked) {
        return marked.error();
    }
    return {};
}

// The submit's members kept in a column of their own, set in the submit's transaction.
const std::array<PgStore::OptionalColumn, 5> PgStore::kOptionalColumns{{
    {"args", true,
     [](const models::CodeSubmission& r) {
         return r.Args ? std::optional(ArgsBytes(*r.Args)) : std::nullopt;
     }},
    {"limits", false,
     [](const models::CodeSubmission& r) {
         return r.Limits ? std::optional(models::EncodeJSON(*r.Limits)) : std::nullopt;
     }},
    {"files", true,
     [](const models::CodeSubmission& r) {
         return r.Files.empty() ? std::nullopt : std::optional(FilesBytes(r.Files));
     }},
    {"callback_url", true,
     [](const models::CodeSubmission& r) {
         return r.CallbackUrl.empty() ? std::nullopt : std::optional(r.CallbackUrl);
     }},
    {"test_cases", false,
     [](const models::CodeSubmission& r) {
         return r.TestCases ? std::optional(models::EncodeTestCases(*r.TestCases)) : std::nullopt;
     }},
}};

Result<void> PgStore::storeColumn(db::Connection& c,
                                  const std::vector<std::shared_ptr<Arrival>>& batch,
                                  const db::Rows& answered, const OptionalColumn& column) {
    std::vector<std::string> seqs;
    std::vector<std::string> values;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto seq = answered.OptionalInt(static_cast<int>(i), 0);
        if (!seq) {
            continue;
        }
        if (auto value = column.value(batch[i]->record)) {
            seqs.push_back(std::to_string(*seq));
            values.push_back(std::move(*value));
        }
    }
    if (seqs.empty()) {
        return {};
    }
    const std::string type = column.bytes ? "bytea" : "text";
    auto stored = c.Exec(
        "UPDATE tavrel_submissions s SET " + std::string(column.name) +
            " = u.v FROM unnest($1::text[], $2::" + type +
            "[]) u(seq, v) WHERE s.seq = u.seq::bigint",
        {arrayParam(kTextOid, seqs), arrayParam(column.bytes ? kByteaOid : kTextOid, values)});
    if (!stored) {
        return stored.error();
    }
    return {};
}

Result<std::vector<Result<PgStore::Stored>>> PgStore::storeBatch(
    db::Connection& c, const std::vector<std::shared_ptr<Arrival>>& batch) {
    // One statement for the batch: the database checks, stores and admits each in turn. One array
    // per per-submission argument of tavrel_submit ($1 to $15): the record's columns a submit
    // gives, each at its place, and the client and the record's size beside them.
    constexpr int kClientParam = 8;
    constexpr int kSizeParam = 15;
    struct Array {
        std::uint32_t type = kTextOid;
        std::vector<std::string> elements;
    };
    std::vector<Array> arrays(kSizeParam);
    arrays[kClientParam - 1].type = kByteaOid;
    for (const auto& column : kRecordColumns) {
        if (column.submitParam > 0) {
            arrays[column.submitParam - 1].type = column.bytes ? kByteaOid : kTextOid;
        }
    }
    for (const auto& a : batch) {
        for (const auto& column : kRecordColumns) {
            if (column.submitParam > 0) {
                arrays[column.submitParam - 1].elements.push_back(
                    RecordParam(column, a->record).value);
            }
        }
        arrays[kClientParam - 1].elements.push_back(a->client);
        arrays[kSizeParam - 1].elements.push_back(std::to_string(a->bytes));
    }
    std::vector<Param> params;
    for (const auto& array : arrays) {
        params.push_back(arrayParam(array.type, array.elements));
    }
    params.insert(params.end(),
                  {Param::Int(config_.QueueCapacity), Param::Int(config_.MaxPendingPerClient),
                   Param::Int(config_.MaxRecordBytes), Param::Int(config_.MaxFinishedSubmissions),
                   Param::Int(keptSince(config_)), Param::Int(db::kQueueLock)});
    // In a transaction of its own, not as one autocommitted statement: a call cut off at its
    // bound (waiting behind another instance's queue lock) then rolls back when the server
    // finds the connection gone, instead of storing records whose submitters were told 503.
    auto rows = db::InTransaction(c, std::nullopt, [&]() -> Result<db::Rows> {
        auto answered = c.Exec(
            "SELECT stored_seq, verdict FROM tavrel_submit($1::bytea[], $2::bytea[], $3::bytea[], "
            "$4::bytea[], $5::bytea[], $6::bytea[], $7::bytea[], $8::bytea[], $9::text[], "
            "$10::text[], $11::text[], $12::text[], $13::text[], $14::text[], $15::text[], $16, "
            "$17, $18, $19, $20, $21)",
            params);
        if (answered && static_cast<std::size_t>(answered.value().Count()) != batch.size()) {
            return Error{"the database answered " + std::to_string(answered.value().Count()) +
                         " of " + std::to_string(batch.size()) + " submissions"};
        }
        if (answered) {
            if (auto marked = markTerminalRuns(c, batch, answered.value()); !marked) {
                return marked.error();
            }
            for (const OptionalColumn& column : kOptionalColumns) {
                if (auto stored = storeColumn(c, batch, answered.value(), column); !stored) {
                    return stored.error();
                }
            }
        }
        return answered;
    });
    if (!rows) {
        return rows.error();
    }
    std::vector<Result<Stored>> outcomes;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::string verdict = rows.value().Text(static_cast<int>(i), 1);
        if (verdict == "client") {
            outcomes.emplace_back(
                Error{std::string(kClientLimitText), Error::Refusal::kClientLimit});
        } else if (verdict == "busy") {
            outcomes.emplace_back(Error{std::string(kBusyText), Error::Refusal::kBusy});
        } else {
            outcomes.emplace_back(Stored{batch[i]->record.ID,
                                         rows.value().Int(static_cast<int>(i), 0),
                                         verdict == "admitted"});
        }
    }
    return outcomes;
}

Result<std::string> PgStore::Submit(const SubmissionPtr& submission) {
    utils::Mutex m;
    std::condition_variable done;
    std::optional<std::string> admittedId;
    auto queued = SubmitAsync(submission, [&](const std::string& id) {
        utils::MutexLock lock(m);
        admittedId = id;
        done.notify_all();
    });
    if (!queued) {
        return queued.error();
    }
    // Until admitted, or until the store closes and drops its waiters.
    utils::UniqueLock lock(m);
    while (!done.wait_for(lock.native(), kTick, [&] { return admittedId.has_value(); })) {
        lock.unlock();
        bool closed = false;
        {
            utils::MutexLock state(mutex_);
            closed = closed_;
        }
        lock.lock();
        if (closed && !admittedId) {
            return Error{"the store was closed"};
        }
    }
    return *admittedId;
}

Result<void> PgStore::SubmitAsync(const SubmissionPtr& submission,
                                  std::function<void(const std::string&)> admitted) {
    auto stored = store(submission);
    if (!stored) {
        return stored.error();
    }
    const auto& s = stored.value();
    const std::string language =
        submission->Read([](const CodeSubmission& r) { return r.Language; });
    if (s.admitted) {
        LOG_INFO("Submission queued: {}, language: {}", s.id, language);
        admitted(s.id);
        return {};
    }
    utils::MutexLock lock(mutex_);
    waiters_[s.seq] = {s.id, submission,
                       [admitted = std::move(admitted), language](const std::string& id) {
                           LOG_INFO("Submission queued: {}, language: {}", id, language);
                           admitted(id);
                       }};
    return {};
}

void PgStore::OnAdmitted(std::int64_t seq) {
    admitWaiters({seq});
}

void PgStore::admitWaiters(const std::vector<std::int64_t>& seqs) {
    std::vector<std::pair<std::string, std::function<void(const std::string&)>>> ready;
    {
        utils::MutexLock lock(mutex_);
        for (const auto seq : seqs) {
            if (auto it = waiters_.find(seq); it != waiters_.end()) {
                ready.emplace_back(std::move(it->second.id), std::move(it->second.admitted));
                waiters_.erase(it);
            }
        }
    }
    for (auto& [id, admitted] : ready) {
        admitted(id);
    }
}

void PgStore::OnWork() {
    {
        utils::MutexLock lock(mutex_);
        work_ = true;
    }
    changed_.notify_all();
}

Result<SubmissionPtr> PgStore::lookupOne(const std::string& statement, const db::Param& key) const {
    auto found = pool_.With([&](db::Connection& c) { return c.Exec(statement, {key}); });
    if (!found) {
        return unavailable(found.error());
    }
    if (found.value().Count() == 0) {
        return SubmissionPtr{};
    }
    auto record = RecordFrom(found.value(), 0);
    if (!record) {
        return unavailable(record.error());
    }
    return std::make_shared<Submission>(std::move(record).value());
}

Result<SubmissionPtr> PgStore::Lookup(const std::string& id) const {
    static const std::string statement =
        "SELECT " + RecordSelectList() + " FROM tavrel_submissions WHERE " + ById(1);
    return lookupOne(statement, Param::Bytes(id));
}

Result<SubmissionPtr> PgStore::LookupSeq(std::int64_t seq) const {
    static const std::string statement =
        "SELECT " + RecordSelectList() + " FROM tavrel_submissions WHERE seq = $1 AND NOT replaced";
    return lookupOne(statement, Param::Int(seq));
}

Result<std::optional<Store::Progress>> PgStore::LookupProgress(const std::string& id) const {
    auto found = pool_.With([&](db::Connection& c) {
        static const std::string statement =
            "SELECT status, CASE WHEN status = 'running' THEN coalesce((SELECT "
            "string_agg(o.piece, ''::bytea ORDER BY o.n) FROM tavrel_output o WHERE "
            "o.submission = t.seq), ''::bytea) ELSE output END FROM tavrel_submissions t WHERE " +
            ById(1);
        return c.Exec(statement, {Param::Bytes(id)});
    });
    if (!found) {
        return unavailable(found.error());
    }
    if (found.value().Count() == 0) {
        return std::optional<Progress>{};
    }
    return std::optional<Progress>{Progress{found.value().Text(0, 0), found.value().Bytes(0, 1)}};
}

const std::string& PgStore::StatusStatement() {
    // The status column alone: a finished record's output and code stay in the database. Made
    // once: every status lookup sends it, and its text is the key of its prepared statement.
    static const std::string statement = "SELECT status FROM tavrel_submissions WHERE " + ById(1);
    return statement;
}

std::vector<Param> PgStore::StatusParams(const std::string& id) {
    return {Param::Bytes(id)};
}

std::optional<std::string> PgStore::StatusFrom(const db::Rows& rows) {
    if (rows.Count() == 0) {
        return std::nullopt;
    }
    return rows.Text(0, 0);
}

Error PgStore::Unavailable(const Error& error) {
    return unavailable(error);
}

Result<std::optional<std::string>> PgStore::LookupStatus(const std::string& id) const {
    auto found =
        pool_.With([&](db::Connection& c) { return c.Exec(StatusStatement(), StatusParams(id)); });
    if (!found) {
        return unavailable(found.error());
    }
    return StatusFrom(found.value());
}

SubmissionPtr PgStore::Find(const std::string& id) const {
    auto found = Lookup(id);
    return found ? found.value() : nullptr;
}

namespace {

// Takes the next queued submission (only `only` when given) for `instance`: admitted first; a
// waiting one only when nothing is admitted (a queue without room hands submitters to workers
// directly, and the take admits it). Returns its seq, its record and whether it had waited; no
// record where it was ended instead, its stored limits unreadable.
struct Picked {
    std::int64_t seq;
    std::optional<CodeSubmission> record;
    bool waited;
};
Result<std::optional<Picked>> pick(db::Connection& c, const std::string& instance,
                                   std::optional<std::int64_t> only) {
    // Each side through the queued index in seq order; the waiting side is read (and its row
    // locked) only when the admitted side has none. Made once: every take sends it.
    static const std::string statement =
        "WITH a AS (SELECT seq, true AS was FROM tavrel_submissions "
        "  WHERE status = 'queued' AND admitted AND ($2::bigint IS NULL OR seq = $2) "
        "  ORDER BY seq LIMIT 1 FOR UPDATE SKIP LOCKED), "
        "w AS (SELECT seq, false AS was FROM tavrel_submissions "
        "  WHERE status = 'queued' AND NOT admitted AND ($2::bigint IS NULL OR seq = $2) "
        "  ORDER BY seq LIMIT 1 FOR UPDATE SKIP LOCKED), "
        "next AS (SELECT * FROM a UNION ALL "
        "  SELECT * FROM w WHERE NOT EXISTS (SELECT 1 FROM a) LIMIT 1) "
        "UPDATE tavrel_submissions t SET status = 'running', owner = $1, admitted = true "
        "FROM next WHERE t.seq = next.seq RETURNING " +
        RecordSelectList("t.") + ", next.was";
    auto rows =
        c.Exec(statement, {Param::Text(instance), only ? Param::Int(*only) : Param::Null()});
    if (!rows) {
        return rows.error();
    }
    if (rows.value().Count() == 0) {
        return std::optional<Picked>{};
    }
    constexpr int kWas = kRecordColumns.size() + 1;  // after seq and the record
    Picked picked{rows.value().Int(0, 0), std::nullopt, rows.value().Text(0, kWas) != "t"};
    auto record = RecordFrom(rows.value(), 0);
    if (record) {
        picked.record = std::move(record).value();
        return std::optional<Picked>{std::move(picked)};
    }
    // Ended in the take's transaction, counted as finished, rather than run with other bounds,
    // without some of its files or as other cases; the unreadable column goes with it, so that
    // its result can be read. A replaced one is nobody's to read, so it goes.
    LOG_INFO("Submission failed at its take: {}", record.error().message);
    const std::string& why = record.error().message;
    const std::string output(why.starts_with(kUnreadableFilesError) ? PgStore::kUnreadableFilesText
                             : why.starts_with(kUnreadableTestCasesError)
                                 ? PgStore::kUnreadableTestCasesText
                                 : PgStore::kUnreadableLimitsText);
    auto ended = c.Exec(
        "UPDATE tavrel_submissions SET status = 'failed', output = $2, completed_at = $3, "
        "owner = NULL, limits = NULL, files = NULL, test_cases = NULL, "
        "bytes = bytes + length($2::bytea) + 6, "
        "finished_seq = nextval('tavrel_finished_seq') WHERE seq = $1",
        {Param::Int(picked.seq), Param::Bytes(output), Param::Text(TimeText(Timestamp::Now()))});
    if (!ended) {
        return ended.error();
    }
    if (auto gone = c.Exec("DELETE FROM tavrel_submissions WHERE seq = $1 AND replaced",
                           {Param::Int(picked.seq)});
        !gone) {
        return gone.error();
    }
    return std::optional<Picked>{std::move(picked)};
}

// After a pick in the same transaction: tells the picked submitter, if it waited, and admits
// the next waiter into the room the take made.
Result<void> afterPick(db::Connection& c, const Picked& picked, std::int64_t capacity) {
    if (picked.waited) {
        if (auto told = c.Exec(notifyAdmitted(), {Param::Int(picked.seq)}); !told) {
            return told.error();
        }
    }
    if (auto admitted = admit(c, capacity); !admitted) {
        return admitted.error();
    }
    return {};
}

}  // namespace

Result<PgStore::Take> PgStore::take() {
    auto taken = pool_.With([&](db::Connection& c) -> Result<Take> {
        c.ForgetRefusal();
        auto first = underQueueLock(c, [&]() -> Result<Take> {
            auto picked = pick(c, instance_, std::nullopt);
            if (!picked) {
                return picked.error();
            }
            if (!picked.value()) {
                return Take{};
            }
            if (auto after = afterPick(c, *picked.value(), config_.QueueCapacity); !after) {
                return after.error();
            }
            auto& p = *picked.value();
            const bool ended = !p.record;
            return Take{p.seq, std::move(p.record), nullptr, ended};
        });
        if (first || c.Broken() || db::TransientState(c.RefusalState())) {
            return first;
        }
        // The database refused the take for what it carried: find the record it is about, so
        // that it cannot stop every take behind it.
        LOG_INFO("Taking the next submission failed: {}", first.error().message);
        return takeOrEnd(c);
    });
    if (!taken) {
        return taken.error();
    }
    if (!taken.value().record) {
        return std::move(taken).value();
    }
    // Committed: the record is this instance's to run and to write.
    auto& result = taken.value();
    auto submission = std::make_shared<Submission>(std::move(*result.record));
    submission->SetWriteThrough(
        [this, seq = result.seq](const CodeSubmission& changed) { persist(seq, changed, false); });
    {
        utils::MutexLock lock(mutex_);
        taken_[submission.get()] = result.seq;
        const std::string output = submission->Snapshot().Output;
        writtenOutput_[result.seq] = {output.size(), std::hash<std::string>{}(output)};
    }
    result.record.reset();
    result.submission = std::move(submission);
    return std::move(taken).value();
}

Result<PgStore::Take> PgStore::takeOrEnd(db::Connection& c) {
    return underQueueLock(c, [&]() -> Result<Take> {
        auto next = c.Exec(
            "SELECT seq, id, admitted FROM tavrel_submissions WHERE status = 'queued' "
            "ORDER BY admitted DESC, seq LIMIT 1 FOR UPDATE SKIP LOCKED");
        if (!next) {
            return next.error();
        }
        if (next.value().Count() == 0) {
            return Take{};
        }
        const std::int64_t seq = next.value().Int(0, 0);
        const std::string id = next.value().Bytes(0, 1);
        const bool wasAdmitted = next.value().Text(0, 2) == "t";
        if (auto saved = c.Exec("SAVEPOINT pick"); !saved) {
            return saved.error();
        }
        c.ForgetRefusal();
        auto picked = pick(c, instance_, seq);
        if (picked && picked.value()) {
            if (auto after = afterPick(c, *picked.value(), config_.QueueCapacity); !after) {
                return after.error();
            }
            const bool ended = !picked.value()->record;
            return Take{seq, std::move(picked.value()->record), nullptr, ended};
        }
        if (!picked && (c.Broken() || db::TransientState(c.RefusalState()))) {
            return picked.error();
        }
        const std::string reason = picked ? "it was gone" : picked.error().message;
        if (auto back = c.Exec("ROLLBACK TO SAVEPOINT pick"); !back) {
            return back.error();
        }
        // Ended where it stands: failed with the reason for its submitter, counted as
        // finished; a replaced one is nobody's to read, so it goes.
        auto ended = c.Exec(
            "UPDATE tavrel_submissions SET status = 'failed', output = $2, completed_at = $3, "
            "admitted = true, owner = NULL, bytes = bytes + length($2::bytea) + 6, "
            "finished_seq = nextval('tavrel_finished_seq') WHERE seq = $1 AND NOT replaced",
            {Param::Int(seq), Param::Bytes(std::string(kUntakeableText)),
             Param::Text(TimeText(Timestamp::Now()))});
        if (!ended) {
            return ended.error();
        }
        if (auto gone = c.Exec("DELETE FROM tavrel_submissions WHERE seq = $1 AND replaced",
                               {Param::Int(seq)});
            !gone) {
            return gone.error();
        }
        if (!wasAdmitted) {
            if (auto told = c.Exec(notifyAdmitted(), {Param::Int(seq)}); !told) {
                return told.error();
            }
        }
        if (auto admitted = admit(c, config_.QueueCapacity); !admitted) {
            return admitted.error();
        }
        LOG_INFO("Submission {} failed: it could not be taken: {}", id, reason);
        Take take;
        take.ended = true;
        return take;
    });
}

std::optional<SubmissionPtr> PgStore::Next() {
    while (true) {
        if (auto next = TryNext()) {
            return next;
        }
        utils::UniqueLock lock(mutex_);
        changed_.wait_for(lock.native(), kTick,
                          [&]() REQUIRES(mutex_) { return closed_ || work_; });
        work_ = false;
        if (closed_) {
            return std::nullopt;
        }
    }
}

std::optional<SubmissionPtr> PgStore::TryNext() {
    // A record that cannot be taken is ended and the next one is tried, a few per call.
    for (int tries = 0; tries < kEndedPerTake; ++tries) {
        {
            utils::MutexLock lock(mutex_);
            if (closed_) {
                return std::nullopt;
            }
        }
        auto taken = take();
        if (!taken) {
            LOG_INFO("Taking the next submission failed: {}", taken.error().message);
            return std::nullopt;
        }
        if (taken.value().submission) {
            return std::move(taken.value().submission);
        }
        if (!taken.value().ended) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void PgStore::Finished(const SubmissionPtr& submission) {
    std::int64_t seq = 0;
    {
        utils::MutexLock lock(mutex_);
        auto it = taken_.find(submission.get());
        if (it == taken_.end()) {
            return;
        }
        seq = it->second;
        taken_.erase(it);
    }
    persist(seq, submission->Snapshot(), true);
}

void PgStore::persist(std::int64_t seq, const CodeSubmission& record, bool finished) {
    {
        utils::MutexLock lock(mutex_);
        if (auto it = pending_.find(seq); it != pending_.end()) {
            // Queued behind an unwritten change: the newest record replaces it.
            it->second.record = record;
            if (it->second.markedLost) {
                markLost(it->second.record);
            }
            it->second.finished = it->second.finished || finished;
            return;
        }
    }
    if (auto written = write(seq, record, finished); !written) {
        LOG_INFO("Writing submission {} failed, kept for retry: {}", record.ID,
                 written.error().message);
        utils::MutexLock lock(mutex_);
        pending_[seq] = {seq, record, finished, std::chrono::steady_clock::now(), false};
    }
}

Result<void> PgStore::write(std::int64_t seq, const CodeSubmission& record, bool finished) {
    const auto bytes =
        static_cast<std::int64_t>(finished ? FinishedBytes(record) : LiveBytes(record));
    // An output the row already holds is not sent again: the row keeps its stored value instead
    // of the database writing (and logging) a copy of it with every change of the record.
    const OutputMark mark{record.Output.size(), std::hash<std::string>{}(record.Output)};
    bool unchanged = false;
    {
        utils::MutexLock lock(mutex_);
        auto it = writtenOutput_.find(seq);
        unchanged = it != writtenOutput_.end() && it->second == mark;
    }
    auto written = pool_.With([&](db::Connection& c) -> Result<void> {
        auto update = [&]() -> Result<void> {
            std::vector<Param> params{Param::Int(seq), Param::Text(instance_)};
            for (const auto& column : kRecordColumns) {
                if (column.written == RecordColumn::Written::kWhenChanged && unchanged) {
                    params.push_back(Param::Null());
                } else if (column.written != RecordColumn::Written::kNo) {
                    params.push_back(RecordParam(column, record));
                }
            }
            params.push_back(Param::Int(bytes));
            params.push_back(Param::Text(finished ? "true" : "false"));
            auto updated = c.Exec(writeStatement(), params);
            if (!updated) {
                return updated.error();
            }
            if (updated.value().Affected() == 0) {
                LOG_INFO("Submission {} is no longer this instance's to write", record.ID);
            }
            return {};
        };
        if (!finished) {
            return update();
        }
        return underQueueLock(c, [&]() -> Result<void> {
            if (auto done = update(); !done) {
                return done;
            }
            // Its output so far is in its record now; a replaced record is nobody's to read.
            if (auto dropped =
                    c.Exec("DELETE FROM tavrel_output WHERE submission = $1", {Param::Int(seq)});
                !dropped) {
                return dropped.error();
            }
            if (auto gone = c.Exec(
                    "DELETE FROM tavrel_submissions WHERE seq = $1 AND owner IS NULL AND replaced",
                    {Param::Int(seq)});
                !gone) {
                return gone.error();
            }
            auto forgot = forgetFinished(c, config_, 0);
            if (!forgot) {
                return forgot.error();
            }
            return {};
        });
    });
    utils::MutexLock lock(mutex_);
    if (finished && written) {
        writtenOutput_.erase(seq);
    } else if (written) {
        writtenOutput_[seq] = mark;
    }
    return written;
}

Result<std::size_t> PgStore::QueueDepth() const {
    auto counted = pool_.With([](db::Connection& c) {
        return c.Exec("SELECT coalesce(sum(queued), 0) FROM tavrel_totals");
    });
    if (!counted) {
        return unavailable(counted.error());
    }
    return static_cast<std::size_t>(counted.value().Int(0, 0));
}

std::size_t PgStore::WaitingSubmitters() const {
    utils::MutexLock lock(mutex_);
    return waiters_.size();
}

void PgStore::Close() {
    {
        utils::MutexLock lock(mutex_);
        closed_ = true;
        waiters_.clear();
    }
    changed_.notify_all();
}

void PgStore::background() {
    utils::UniqueLock lock(mutex_);
    while (!closed_) {
        changed_.wait_for(lock.native(), kTick);
        if (closed_) {
            break;
        }
        // Changes that could not be written, oldest first; those held too long are marked
        // failed in place, so that every later change to them stays marked.
        for (auto& [seq, change] : pending_) {
            if (!change.markedLost &&
                std::chrono::steady_clock::now() - change.since > kResultHold) {
                change.markedLost = true;
                markLost(change.record);
                LOG_INFO("Submission {} marked failed: its result could not be stored in time",
                         change.record.ID);
            }
        }
        auto pending = pending_;
        std::vector<std::int64_t> waiting;
        for (const auto& [seq, waiter] : waiters_) {
            waiting.push_back(seq);
        }
        lock.unlock();
        for (const auto& [seq, change] : pending) {
            if (write(seq, change.record, change.finished)) {
                utils::MutexLock relock(mutex_);
                // Unless a newer change came in meanwhile.
                if (auto it = pending_.find(seq);
                    it != pending_.end() && it->second.record == change.record) {
                    pending_.erase(it);
                }
            }
        }
        // Waiters admitted without this instance hearing of it (or whose record went).
        if (!waiting.empty()) {
            std::string list = "{";
            for (const auto seq : waiting) {
                list += (list.size() > 1 ? "," : "") + std::to_string(seq);
            }
            list += "}";
            auto admitted = pool_.With([&](db::Connection& c) {
                return c.Exec(
                    "SELECT s.seq FROM unnest($1::bigint[]) AS s(seq) "
                    "LEFT JOIN tavrel_submissions t ON t.seq = s.seq "
                    "WHERE t.seq IS NULL OR t.admitted OR t.status <> 'queued'",
                    {Param::Text(list)});
            });
            if (admitted) {
                std::vector<std::int64_t> seqs;
                for (int i = 0; i < admitted.value().Count(); ++i) {
                    seqs.push_back(admitted.value().Int(i, 0));
                }
                admitWaiters(seqs);
            }
            // Room may have been made by an instance that is gone.
            (void)pool_.With([&](db::Connection& c) {
                return underQueueLock(c, [&] { return admit(c, config_.QueueCapacity); });
            });
        }
        lock.lock();
    }
}

bool PgStore::Withdraw(const SubmissionPtr& submission) {
    const std::string id = submission->Read([](const CodeSubmission& s) { return s.ID; });
    std::int64_t seq = 0;
    {
        // This submission's own waiter: a resubmit under its id waits on with its own record.
        utils::MutexLock lock(mutex_);
        auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& entry) {
            return entry.second.submission == submission;
        });
        if (it == waiters_.end()) {
            return false;
        }
        seq = it->first;
    }
    // Under the queue lock, so that no instance admits it meanwhile.
    auto deleted = pool_.With([&](db::Connection& c) {
        return underQueueLock(c, [&] {
            return c.Exec(
                "DELETE FROM tavrel_submissions WHERE seq = $1 AND status = 'queued' AND "
                "NOT admitted",
                {Param::Int(seq)});
        });
    });
    if (!deleted || deleted.value().Affected() == 0) {
        return false;  // admitted somewhere: the notification or the check brings it here
    }
    {
        utils::MutexLock lock(mutex_);
        waiters_.erase(seq);
    }
    LOG_INFO("Submission withdrawn: {} (its client left while it waited for the queue)", id);
    return true;
}

}  // namespace tavrel::store
