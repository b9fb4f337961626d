// The shared store against a real PostgreSQL cluster; two stores on one database stand for two
// instances of the service.
#include "store/pg_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "db/schema.hpp"
#include "log_capture.hpp"
#include "models/json_writer.hpp"
#include "pg_cluster.hpp"
#include "random_id.hpp"
#include "store/record_size.hpp"
#include "store_totals.hpp"
#include "utils/logger.hpp"

namespace tavrel::store {
namespace {

using namespace std::chrono_literals;
using models::CodeSubmission;
using models::Timestamp;

class PgStoreTest : public ::testing::Test {
  protected:
    // One cluster for the suite: making one takes a few seconds.
    static void SetUpTestSuite() {
        utils::SetupLogging();  // as the service does, before the store's threads log
        cluster_ = std::make_unique<testing::PgCluster>();
    }
    static void TearDownTestSuite() { cluster_.reset(); }

    void SetUp() override {
        cluster_->DropServiceSchema();
        pool_ = std::make_unique<db::Pool>(cluster_->Url(), 8);
        auto schema = pool_->With([](db::Connection& c) { return db::EnsureSchema(c); });
        ASSERT_TRUE(schema.ok()) << schema.error().message;
        // Twice: the schema is made idempotently.
        ASSERT_TRUE(pool_->With([](db::Connection& c) { return db::EnsureSchema(c); }).ok());
    }

    std::unique_ptr<PgStore> instance(const std::string& name, std::int64_t capacity = 10,
                                      std::int64_t maxFinished = 0, std::int64_t maxBytes = 0,
                                      std::int64_t maxPerClient = 0) {
        config::ExecutorConfig config;
        config.MaxPendingPerClient = maxPerClient;
        config.QueueCapacity = capacity;
        config.MaxFinishedSubmissions = maxFinished;
        config.MaxRecordBytes = maxBytes;
        return std::make_unique<PgStore>(*pool_, name, config);
    }

    static SubmissionPtr record(std::string id, std::string code = "print(1)") {
        return std::make_shared<Submission>(
            CodeSubmission{.ID = std::move(id), .Code = std::move(code), .Language = "python"});
    }

    // Takes the next `count` submissions from `store` and completes each, as a worker would;
    // returns what was taken, in order (fewer when the queue ran out).
    static std::vector<CodeSubmission> runNext(PgStore& store, int count) {
        std::vector<CodeSubmission> ran;
        for (int i = 0; i < count; ++i) {
            auto next = store.TryNext();
            EXPECT_TRUE(next && *next) << "take " << i;
            if (!next || !*next) {
                break;
            }
            ran.push_back((*next)->Snapshot());
            (*next)->SetResult(models::kStatusCompleted, "done\n");
            store.Finished(*next);
        }
        return ran;
    }

    // The seq of the live record stored under `id` (what the admission notification carries).
    static std::int64_t seqOf(const std::string& id) {
        return std::stoll(cluster_->Sql("SELECT seq FROM tavrel_submissions WHERE id = '" + id +
                                        "'::bytea AND NOT replaced"));
    }

    // Waits (a few seconds at most) until `done` holds.
    template <class Fn>
    static bool eventually(Fn&& done) {
        for (int i = 0; i < 100 && !done(); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }

    static std::string totals() { return testing::StoreTotals(*cluster_); }
    static std::string recounted() { return testing::StoreTotalsRecounted(*cluster_); }

    static inline std::unique_ptr<testing::PgCluster> cluster_;
    std::unique_ptr<db::Pool> pool_;
};

// A client-chosen id as long as a request body may carry: stored while its submitter waits
// (no room at all, or a full queue), taken on the other instance, found, finished; the queue
// behind it goes on.
TEST_F(PgStoreTest, AnIdOfAnyLengthIsStoredTakenAndFound) {
    std::mt19937 random(5);
    auto longId = [&](std::size_t length) { return testing::RandomId(random, length); };
    for (const std::size_t length : {std::size_t{4000}, std::size_t{100 * 1024}}) {
        for (const std::int64_t capacity : {0, 1}) {
            SCOPED_TRACE(std::to_string(length) + " bytes, capacity " + std::to_string(capacity));
            SetUp();
            auto a = instance("a", capacity);
            auto b = instance("b", capacity);
            if (capacity > 0) {
                ASSERT_TRUE(a->Submit(record("filler")).ok());  // the queue is full
            }
            const std::string id = longId(length);
            std::atomic<bool> admitted{false};
            auto stored =
                a->SubmitAsync(record(id), [&](const std::string& got) { admitted = got == id; });
            ASSERT_TRUE(stored.ok()) << stored.error().message;
            ASSERT_TRUE(b->SubmitAsync(record("neighbour"), [](const std::string&) {}).ok());
            std::vector<std::string> taken;
            for (const auto& ran : runNext(*b, capacity == 0 ? 2 : 3)) {
                taken.push_back(ran.ID);
            }
            const std::vector<std::string> expected =
                capacity == 0 ? std::vector<std::string>{id, "neighbour"}
                              : std::vector<std::string>{"filler", id, "neighbour"};
            EXPECT_EQ(taken, expected);
            EXPECT_TRUE(eventually([&] { return admitted.load(); }));
            auto found = a->Lookup(id);
            ASSERT_TRUE(found.ok() && found.value());
            EXPECT_EQ(found.value()->Snapshot().Status, models::kStatusCompleted);
            EXPECT_EQ(found.value()->Snapshot().ID, id);
        }
    }
}

// A record the database refuses to hand to a worker for what it carries (a data exception, a
// program limit) is ended "failed" with a message, and the record behind it is taken in the same
// call; its waiting submitter is told. A refusal about the database itself (a privilege revoked,
// a column missing during an upgrade) would refuse every record: nothing is ended, the take is
// retried later.
TEST_F(PgStoreTest, ARecordATakeCannotHandleIsEndedAndTheQueueGoesOn) {
    // A fault of the database's own making for one record: a trigger that refuses to start it.
    auto refuse = [](const std::string& state) {
        cluster_->Sql(
            "CREATE OR REPLACE FUNCTION refuse_poison() RETURNS trigger LANGUAGE plpgsql AS $$ "
            "BEGIN " +
            (state.empty() ? std::string()
                           : "IF NEW.status = 'running' AND NEW.id = 'poison'::bytea THEN "
                             "RAISE EXCEPTION 'refused for the test' USING ERRCODE = '" +
                                 state + "'; END IF; ") +
            "RETURN NEW; END $$");
    };
    refuse("22021");
    cluster_->Sql(
        "CREATE TRIGGER refuse_poison BEFORE UPDATE ON tavrel_submissions "
        "FOR EACH ROW EXECUTE FUNCTION refuse_poison();");
    const struct {
        std::string state;
        bool ended;
    } cases[] = {
        {"22021", true},   // character not in repertoire
        {"54000", true},   // program limit exceeded (a payload too long)
        {"42501", false},  // insufficient privilege
        {"42703", false},  // undefined column
    };
    for (const auto& c : cases) {
        for (const std::int64_t capacity : {0, 10}) {
            SCOPED_TRACE(c.state + ", capacity " + std::to_string(capacity));
            refuse(c.state);
            cluster_->Sql("DELETE FROM tavrel_submissions");
            auto a = instance("a", capacity);
            auto b = instance("b", capacity);
            std::atomic<int> admitted{0};
            auto count = [&](const std::string&) { ++admitted; };
            ASSERT_TRUE(a->SubmitAsync(record("poison"), count).ok());
            ASSERT_TRUE(a->SubmitAsync(record("neighbour"), count).ok());
            auto next = b->TryNext();
            auto poison = b->Lookup("poison");
            ASSERT_TRUE(poison.ok() && poison.value());
            if (!c.ended) {
                EXPECT_FALSE(next.has_value());
                EXPECT_EQ(poison.value()->Snapshot().Status, models::kStatusQueued);
                EXPECT_EQ(poison.value()->Snapshot().Output, "");
                refuse("");  // the database is right again
                next = b->TryNext();
                ASSERT_TRUE(next && *next);
                EXPECT_EQ((*next)->Snapshot().ID, "poison");
                continue;
            }
            ASSERT_TRUE(next && *next);
            EXPECT_EQ((*next)->Snapshot().ID, "neighbour");
            EXPECT_EQ(poison.value()->Snapshot().Status, models::kStatusFailed);
            EXPECT_EQ(poison.value()->Snapshot().Output, PgStore::kUntakeableText);
            EXPECT_FALSE(b->TryNext().has_value());
            EXPECT_TRUE(eventually([&] { return admitted == 2; }));
        }
    }
    cluster_->Sql("DROP TRIGGER refuse_poison ON tavrel_submissions; DROP FUNCTION refuse_poison;");
}

// Stored limits that cannot be read are never exchanged for the language's, nor stored files
// for the part of them that can, nor stored test cases for other cases or none: the record is
// ended at its take with a text that says so, and the queue goes on.
TEST_F(PgStoreTest, ARecordWhoseStoredLimitsFilesOrTestCasesCannotBeReadIsEndedNotRun) {
    const struct {
        std::string corrupted;  // the SET clause
        std::string_view output;
    } cases[] = {
        {"limits = '{\"processes\":'", PgStore::kUnreadableLimitsText},
        // The second file's length runs past the end: the first alone would read.
        {"files = files || 'b.txt'::bytea || '\\x00'::bytea || '9'::bytea || '\\x00'::bytea",
         PgStore::kUnreadableFilesText},
        {"files = files || 'b.txt'::bytea", PgStore::kUnreadableFilesText},
        {"test_cases = '[{\"input\":'", PgStore::kUnreadableTestCasesText},
        {"test_cases = '{\"input\":\"1\"}'", PgStore::kUnreadableTestCasesText},
        {"test_cases = '[{\"stdin\":\"1\"}]'", PgStore::kUnreadableTestCasesText},
        {"test_cases = 'null'", PgStore::kUnreadableTestCasesText},
    };
    for (const auto& c : cases) {
        for (const std::int64_t capacity : {0, 10}) {
            SCOPED_TRACE(c.corrupted + ", capacity " + std::to_string(capacity));
            cluster_->Sql("DELETE FROM tavrel_submissions");
            auto a = instance("a", capacity);
            auto b = instance("b", capacity);
            std::atomic<int> admitted{0};
            auto count = [&](const std::string&) { ++admitted; };
            auto damaged = record("damaged");
            damaged->Update([](CodeSubmission& s) {
                s.Limits = models::RunLimits{.Processes = 5};
                s.Files = {{"a.txt", "x"}};
                s.TestCases = std::vector<models::TestCase>{{"1", "2"}};
            });
            ASSERT_TRUE(a->SubmitAsync(damaged, count).ok());
            ASSERT_TRUE(a->SubmitAsync(record("neighbour"), count).ok());
            cluster_->Sql("UPDATE tavrel_submissions SET " + c.corrupted +
                          " WHERE id = 'damaged'::bytea");
            EXPECT_FALSE(b->Lookup("damaged").ok());  // not shown with other values either
            auto next = b->TryNext();
            ASSERT_TRUE(next && *next);
            EXPECT_EQ((*next)->Snapshot().ID, "neighbour");
            auto ended = b->Lookup("damaged");
            ASSERT_TRUE(ended.ok() && ended.value());
            const CodeSubmission shown = ended.value()->Snapshot();
            EXPECT_EQ(shown.Status, models::kStatusFailed);
            EXPECT_EQ(shown.Output, c.output);
            EXPECT_EQ(shown.Limits, std::nullopt);
            EXPECT_TRUE(shown.Files.empty());
            EXPECT_EQ(shown.TestCases, std::nullopt);
            EXPECT_FALSE(b->TryNext().has_value());
            EXPECT_TRUE(eventually([&] { return admitted == 2; }));
            EXPECT_EQ(totals(), recounted());
        }
    }
}

// Limits the runner changed (lowered to the maxima in force at the run) reach the row.
TEST_F(PgStoreTest, LimitsTheRunnerLowersAreWrittenToTheRow) {
    auto a = instance("a");
    auto limited = record("limited");
    limited->Update([](CodeSubmission& s) { s.Limits = models::RunLimits{.Processes = 50}; });
    ASSERT_TRUE(a->Submit(limited).ok());
    auto next = a->TryNext();
    ASSERT_TRUE(next && *next);
    (*next)->Update([](CodeSubmission& s) { s.Limits = models::RunLimits{.Processes = 20}; });
    auto found = a->Lookup("limited");
    ASSERT_TRUE(found.ok() && found.value());
    EXPECT_EQ(found.value()->Snapshot().Limits, models::RunLimits{.Processes = 20});
}

// Resubmitting under one id does not pass the client's bound: a replaced record's run still
// counts until it ends (as in memory), though readers see only the newest record.
TEST_F(PgStoreTest, AReplacedRecordsRunCountsAgainstItsClientUntilItEnds) {
    auto a = instance("a", 10, 0, 0, 2);
    auto b = instance("b", 10, 0, 0, 2);
    auto same = [](std::string code) {
        return std::make_shared<Submission>(
            CodeSubmission{.ID = "same", .Code = std::move(code), .Language = "python"}, "token:x");
    };
    ASSERT_TRUE(a->Submit(same("print(1)")).ok());
    auto first = b->TryNext();
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE(a->Submit(same("print(2)")).ok());  // replaces the running one
    EXPECT_EQ(a->Lookup("same").value()->Snapshot().Code, "print(2)");
    for (int i = 0; i < 5; ++i) {
        auto refused = (i % 2 == 0 ? a : b)->Submit(same("print(3)"));
        ASSERT_FALSE(refused.ok()) << "submit " << i;
        EXPECT_EQ(refused.error().refusal, Error::Refusal::kClientLimit);
    }
    auto second = a->TryNext();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(b->Submit(same("print(3)")).error().refusal, Error::Refusal::kClientLimit);

    // The replaced run ends: it no longer counts, and its end is nobody's to read.
    (*first)->SetResult(models::kStatusCompleted, "1\n");
    b->Finished(*first);
    EXPECT_EQ(a->Lookup("same").value()->Snapshot().Status, "running");
    ASSERT_TRUE(a->Submit(same("print(3)")).ok());
    EXPECT_EQ(a->Lookup("same").value()->Snapshot().Code, "print(3)");
    EXPECT_EQ(cluster_->Sql("SELECT count(*) FROM tavrel_submissions"), "2\n");
}

TEST_F(PgStoreTest, PerClientBoundIsTheWholeServicesAndEndsWithTheRun) {
    auto a = instance("a", 10, 0, 0, 2);
    auto b = instance("b", 10, 0, 0, 2);
    auto from = [](std::string id, std::string client) {
        return std::make_shared<Submission>(
            CodeSubmission{.ID = std::move(id), .Code = "print(1)", .Language = "python"},
            std::move(client));
    };
    ASSERT_TRUE(a->Submit(from("a1", "token:x")).ok());
    ASSERT_TRUE(b->Submit(from("a2", "token:x")).ok());
    for (auto* store : {a.get(), b.get()}) {
        auto refused = store->Submit(from("a3", "token:x"));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().refusal, Error::Refusal::kClientLimit);
        EXPECT_EQ(refused.error().message, kClientLimitText);
    }
    EXPECT_EQ(a->Find("a3"), nullptr);
    ASSERT_TRUE(a->Submit(from("b1", "token:y")).ok());
    EXPECT_EQ(b->QueueDepth().value(), 3u);

    // Running still counts; once b's worker has finished it, a admits the client's next one.
    auto taken = b->TryNext();
    ASSERT_TRUE(taken.has_value() && *taken);
    EXPECT_FALSE(a->Submit(from("a3", "token:x")).ok());
    (*taken)->SetResult(models::kStatusCompleted, "1\n");
    b->Finished(*taken);
    EXPECT_TRUE(a->Submit(from("a3", "token:x")).ok());
    EXPECT_FALSE(b->Submit(from("a4", "token:x")).ok());
}

TEST_F(PgStoreTest, AVersionOneDatabaseIsUpgradedInPlaceKeepingItsRecords) {
    auto a = instance("a", 10, 0, 0, 1);
    ASSERT_TRUE(a->Submit(record("old")).ok());
    // Back to version 1: what versions 2 to 11 added goes, what version 3 took comes back.
    cluster_->Sql(
        "DROP TABLE tavrel_callbacks; DROP FUNCTION tavrel_callback_due CASCADE;"
        "DROP TABLE tavrel_totals; DROP FUNCTION tavrel_count CASCADE;"
        "DROP INDEX tavrel_submissions_client; ALTER TABLE tavrel_submissions DROP COLUMN client;"
        "DROP INDEX tavrel_submissions_id; ALTER TABLE tavrel_submissions DROP COLUMN replaced;"
        "ALTER TABLE tavrel_submissions ADD CONSTRAINT tavrel_submissions_id_key UNIQUE (id);"
        "ALTER TABLE tavrel_submissions ADD COLUMN partial_output bytea NOT NULL DEFAULT '\\x';"
        "DROP TABLE tavrel_output; DROP INDEX tavrel_messages_input;"
        "ALTER TABLE tavrel_messages DROP COLUMN submission, DROP COLUMN input;"
        "ALTER TABLE tavrel_submissions DROP COLUMN tty, DROP COLUMN tty_cols, "
        "DROP COLUMN tty_rows, DROP COLUMN limits, DROP COLUMN args, DROP COLUMN files, DROP "
        "COLUMN callback_url, DROP COLUMN test_cases, DROP COLUMN test_results;"
        "DELETE FROM tavrel_schema WHERE version >= 2;");
    ASSERT_TRUE(pool_->With([](db::Connection& c) { return db::EnsureSchema(c); }).ok());
    auto old = a->Lookup("old");
    ASSERT_TRUE(old.ok() && old.value());
    auto from = std::make_shared<Submission>(
        CodeSubmission{.ID = "new", .Code = "print(2)", .Language = "python"}, "addr:192.0.2.1");
    ASSERT_TRUE(a->Submit(from).ok());
    auto again = std::make_shared<Submission>(
        CodeSubmission{.ID = "newer", .Code = "print(3)", .Language = "python"}, "addr:192.0.2.1");
    EXPECT_EQ(a->Submit(again).error().refusal, Error::Refusal::kClientLimit);
}

TEST_F(PgStoreTest, RecordsReadBackByteForByteOnEveryInstance) {
    auto a = instance("a");
    auto b = instance("b");
    static constexpr char kBinary[] = "nul\0byte \xff\xfe \xc3\xa9 '; DROP TABLE x; --";
    const std::string binary(kBinary, sizeof kBinary - 1);
    static constexpr char kText[] = "nul\0byte \xc3\xa9 \"quoted\" '; DROP TABLE x; --";
    const std::string text(kText, sizeof kText - 1);
    auto submission = std::make_shared<Submission>(CodeSubmission{
        .ID = std::string("id\0with nul", 11),
        .Code = binary,
        .Language = "Python",
        .Input = "line\n",
        .Args = std::vector<std::string>{"a b", "", "\xc3\xa9 '; --", "line\n", "\xff"},
        .StartedAt = Timestamp::FromUnix(1700000000, 123456789, -(3 * 3600 + 30 * 60)),
        .Output = "client output",
        .Memory = "64m",
        .CPU = "0.5",
        .ExecutionTime = 0.1 + 0.2,
        .Limits = models::RunLimits{.TimeSeconds = 1.5, .Memory = "64m", .Processes = 5},
        .CloseInput = true,
        .Tty = true,
        .TtyCols = 132,
        .TtyRows = 43,
        .Files = {{"pkg/__init__.py", ""}, {"pkg/mod.py", binary}, {"a", std::string(3, '\0')}},
        .CallbackUrl = "https://hooks.example/r?k=1",
        // Texts of JSON: valid UTF-8 (a request's bad bytes are replaced when it is read).
        .TestCases = std::vector<models::TestCase>{{"1 2", "3"}, {text, std::nullopt}, {"", ""}},
    });
    auto id = a->Submit(submission);
    ASSERT_TRUE(id.ok()) << id.error().message;
    const auto original = submission->Snapshot();
    auto seen = b->Lookup(original.ID);
    ASSERT_TRUE(seen.ok()) << seen.error().message;
    ASSERT_NE(seen.value(), nullptr);
    EXPECT_EQ(seen.value()->Snapshot(), original);
    EXPECT_EQ(b->Find("missing"), nullptr);

    // Taken by the other instance: running there, its changes written through for everyone.
    auto taken = b->TryNext();
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ((*taken)->Snapshot().Status, "running");
    EXPECT_TRUE((*taken)->Snapshot().Tty);  // run by the other instance on its terminal
    EXPECT_EQ((*taken)->Snapshot().TtyCols, 132);
    EXPECT_EQ((*taken)->Snapshot().TtyRows, 43);
    EXPECT_EQ((*taken)->Snapshot().Args, original.Args);
    EXPECT_EQ((*taken)->Snapshot().Limits, original.Limits);
    EXPECT_EQ((*taken)->Snapshot().Files, original.Files);
    EXPECT_EQ((*taken)->Snapshot().TestCases, original.TestCases);
    (*taken)->Update([&](CodeSubmission& s) {
        s.TestResults = std::vector<models::TestResult>{
            {"passed", 0, 0.1 + 0.2, 1e-7, 1 << 20, "3\n"},
            {"timedOut", std::nullopt, 2.000001, std::nullopt, std::nullopt, text},
            {"error", 139, 0.0, 0.5, 123, ""},
            // Not UTF-8, NUL and control bytes, and a real U+FFFD: the reply shows the bad bytes
            // as \ufffd escapes and U+FFFD as itself, whichever store it is read from.
            {"failed", 0, 0.5, 0.5, 1, binary + "\x01\x1b[31m\x7f\t\r\n\xef\xbf\xbd\xed\xa0\x80"}};
    });
    (*taken)->SetResult("completed", std::string("out\0put", 7), {0, 0.25, 1 << 20});
    (*taken)->Update([](CodeSubmission& s) {
        s.CompletedAt = Timestamp::FromUnix(1700000001, 5, 3600);
        s.ExecutionTime = 1.5;
    });
    b->Finished(*taken);
    const auto final = a->Find(original.ID)->Snapshot();
    EXPECT_EQ(final, (*taken)->Snapshot());
    EXPECT_EQ(models::EncodeJSON(final), models::EncodeJSON((*taken)->Snapshot()));
    EXPECT_EQ(final.Output, std::string("out\0put", 7));
    // Its end wrote its callback's row in the same transaction.
    EXPECT_EQ(cluster_->Sql("SELECT convert_from(url, 'UTF8'), attempts FROM tavrel_callbacks"),
              "https://hooks.example/r?k=1|0\n");
    EXPECT_EQ(final.PeakMemory, 1 << 20);
    EXPECT_EQ(final.CPUTime, 0.25);
    EXPECT_EQ(final.ExitCode, 0);

    // An empty list stays a list (the request had one); a record without one has none.
    for (auto args : {std::optional<std::vector<std::string>>(std::vector<std::string>()),
                      std::optional<std::vector<std::string>>()}) {
        const std::string other = args ? "empty-args" : "no-args";
        ASSERT_TRUE(a->Submit(std::make_shared<Submission>(CodeSubmission{
                                  .ID = other, .Code = "c", .Language = "python", .Args = args}))
                        .ok());
        auto found = b->Lookup(other);
        ASSERT_TRUE(found.ok() && found.value()) << other;
        EXPECT_EQ(found.value()->Snapshot().Args, args) << other;
    }
    // A record without files has none in its row.
    EXPECT_EQ(cluster_->Sql("SELECT files IS NULL FROM tavrel_submissions WHERE id = 'no-args'"),
              "t\n");
}

// Stored test results that cannot be read are logged and shown as unknown (absent), not as a run
// of no cases; the rest of the ended record reads as it was stored.
TEST_F(PgStoreTest, UnreadableStoredTestResultsAreLoggedAndShownAbsent) {
    auto a = instance("a");
    auto b = instance("b");
    auto ran = record("ran");
    ran->Update([](CodeSubmission& s) { s.TestCases = std::vector<models::TestCase>{{"1", "1"}}; });
    ASSERT_TRUE(a->Submit(ran).ok());
    auto taken = a->TryNext();
    ASSERT_TRUE(taken && *taken);
    (*taken)->Update([](CodeSubmission& s) {
        s.TestResults = std::vector<models::TestResult>{{"passed", 0, 0.5, 0.5, 1, "1\n"}};
    });
    (*taken)->SetResult(models::kStatusCompleted, "case 1: passed\n");
    a->Finished(*taken);
    ASSERT_EQ(b->Lookup("ran").value()->Snapshot().TestResults, (*taken)->Snapshot().TestResults);
    for (const std::string corrupted : {
             R"([{"status":"passed","executionTime":0.5,"outputBase64":"MQo"}])",  // not base64
             R"([{"status":"passed","executionTime":0.5,"output":"1\n"}])",        // a reply's form
             R"([{"status":"passed")",
         }) {
        SCOPED_TRACE(corrupted);
        testing::LogCapture logs;
        cluster_->Sql("UPDATE tavrel_submissions SET test_results = '" + corrupted +
                      "' WHERE id = 'ran'::bytea");
        auto found = b->Lookup("ran");
        ASSERT_TRUE(found.ok() && found.value());
        const CodeSubmission shown = found.value()->Snapshot();
        EXPECT_EQ(shown.TestResults, std::nullopt);
        EXPECT_EQ(shown.Status, models::kStatusCompleted);
        EXPECT_EQ(shown.Output, "case 1: passed\n");
        EXPECT_EQ(shown.TestCases, (*taken)->Snapshot().TestCases);
        EXPECT_EQ(logs.Count("The stored test results of submission ran cannot be read: "), 1U);
    }
}

// One queue for all instances: its capacity counts every instance's queued work, waiting
// submitters are admitted in arrival order as room is made on any instance, and every
// submission is taken exactly once, oldest first.
TEST_F(PgStoreTest, OneQueueAcrossInstances) {
    auto a = instance("a", 2);
    auto b = instance("b", 2);
    std::vector<std::string> admittedOrder;
    std::mutex m;
    auto admitted = [&](const std::string& id) {
        std::lock_guard lock(m);
        admittedOrder.push_back(id);
    };
    ASSERT_TRUE(a->SubmitAsync(record("q1"), admitted).ok());
    ASSERT_TRUE(b->SubmitAsync(record("q2"), admitted).ok());
    ASSERT_TRUE(a->SubmitAsync(record("w3"), admitted).ok());  // full: waits, stored as queued
    ASSERT_TRUE(b->SubmitAsync(record("w4"), admitted).ok());
    {
        std::lock_guard lock(m);
        EXPECT_EQ(admittedOrder, (std::vector<std::string>{"q1", "q2"}));
    }
    EXPECT_EQ(a->WaitingSubmitters() + b->WaitingSubmitters(), 2u);
    EXPECT_EQ(b->Find("w3")->Snapshot().Status, "queued");

    // A take on b makes room for a's waiter; the notification reaches it (the store is told by
    // the listener in the service; here the test passes it on, and the once-a-second check
    // would find it too).
    auto first = b->TryNext();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->Snapshot().ID, "q1");
    a->OnAdmitted(seqOf("w3"));
    b->OnAdmitted(seqOf("w3"));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(admittedOrder, (std::vector<std::string>{"q1", "q2", "w3"}));
    }
    // The rest drain through both, each once, in order.
    std::vector<std::string> taken{(*first)->Snapshot().ID};
    for (int i = 0; i < 3; ++i) {
        auto& store = i % 2 == 0 ? a : b;
        auto next = store->TryNext();
        ASSERT_TRUE(next && *next);
        taken.push_back((*next)->Snapshot().ID);
        store->OnAdmitted(seqOf("w4"));
    }
    EXPECT_EQ(taken, (std::vector<std::string>{"q1", "q2", "w3", "w4"}));
    EXPECT_FALSE(a->TryNext().has_value());
    // w4's submitter heard of its admission within the background check's second.
    for (int i = 0; i < 40 && a->WaitingSubmitters() + b->WaitingSubmitters() > 0; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(a->WaitingSubmitters() + b->WaitingSubmitters(), 0u);
}

TEST_F(PgStoreTest, ConcurrentTakersOnTwoInstancesTakeEachSubmissionOnce) {
    auto a = instance("a", 1000);
    auto b = instance("b", 1000);
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE((i % 2 == 0 ? a : b)->Submit(record("s" + std::to_string(i))).ok());
    }
    std::mutex m;
    std::multiset<std::string> seen;
    std::vector<std::thread> takers;
    for (int t = 0; t < 8; ++t) {
        takers.emplace_back([&, t] {
            auto& store = t % 2 == 0 ? a : b;
            while (auto next = store->TryNext()) {
                std::lock_guard lock(m);
                seen.insert((*next)->Snapshot().ID);
            }
        });
    }
    for (auto& taker : takers) {
        taker.join();
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

TEST_F(PgStoreTest, FinishedBoundsHoldForTheWholeService) {
    auto a = instance("a", 100, 2);
    auto b = instance("b", 100, 2);
    for (int i = 0; i < 4; ++i) {
        auto& store = i % 2 == 0 ? a : b;
        ASSERT_TRUE(store->Submit(record("f" + std::to_string(i))).ok());
        auto next = store->TryNext();
        ASSERT_TRUE(next && *next);
        (*next)->SetResult("completed", "x");
        store->Finished(*next);
    }
    EXPECT_EQ(a->Find("f0"), nullptr);
    EXPECT_EQ(b->Find("f1"), nullptr);
    EXPECT_NE(a->Find("f2"), nullptr);
    EXPECT_NE(b->Find("f3"), nullptr);

    // The byte budget: a record that cannot fit beside the live ones is refused, 503-style.
    auto tight = instance("c", 100, 0, 2000);
    auto refused = tight->Submit(record("big", std::string(4000, 'x')));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().RetryLater());
    EXPECT_EQ(tight->Find("big"), nullptr);
}

// Neither bound forgets a result completed less than the retention ago: the count waits, and
// new work that would need it gone is refused. Aged (its completion moved back an hour), the
// result goes as before.
TEST_F(PgStoreTest, ResultsYoungerThanTheRetentionOutlastBothBounds) {
    config::ExecutorConfig config;
    config.QueueCapacity = 100;
    config.MaxFinishedSubmissions = 2;
    config.MaxRecordBytes = 10000;
    config.ResultRetention = 600s;
    PgStore store(*pool_, "a", config);
    auto finish = [&](const std::string& id, std::string code = "print(1)") {
        ASSERT_TRUE(store.Submit(record(id, std::move(code))).ok()) << id;
        auto next = store.TryNext();
        ASSERT_TRUE(next && *next);
        (*next)->Update([](CodeSubmission& s) { s.CompletedAt = Timestamp::Now(); });
        (*next)->SetResult("completed", "x");
        store.Finished(*next);
    };
    auto age = [&](const std::string& id) {
        cluster_->Sql("UPDATE tavrel_submissions SET completed_at = '" +
                      std::to_string(Timestamp::Now().UnixSeconds() - 3600) +
                      " 0 0' WHERE id = convert_to('" + id + "', 'UTF8')");
    };
    for (const char* id : {"c1", "c2", "c3"}) {
        finish(id);
    }
    for (const char* id : {"c1", "c2", "c3"}) {
        EXPECT_NE(store.Find(id), nullptr) << id;  // three results, bound two: all young
    }
    age("c1");
    age("c2");
    finish("c4");
    EXPECT_EQ(store.Find("c1"), nullptr);
    EXPECT_EQ(store.Find("c2"), nullptr);
    EXPECT_NE(store.Find("c3"), nullptr);
    EXPECT_NE(store.Find("c4"), nullptr);

    // c3 and c4 stay (young); 3,000 bytes more fit beside "mine" and "other-1" only by
    // forgetting "mine".
    finish("mine", std::string(3000, 'x'));
    ASSERT_TRUE(store.Submit(record("other-1", std::string(3000, 'x'))).ok());
    auto refused = store.Submit(record("other-2", std::string(3000, 'x')));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().refusal, Error::Refusal::kBusy);
    EXPECT_NE(store.Find("mine"), nullptr);
    age("mine");
    ASSERT_TRUE(store.Submit(record("other-2", std::string(3000, 'x'))).ok());
    EXPECT_EQ(store.Find("mine"), nullptr);
    EXPECT_NE(store.Find("c3"), nullptr);
}

// Neither bound forgets a finished record whose callback is still to be delivered (the delivery
// reads its body from it); once delivered it goes as any other.
TEST_F(PgStoreTest, ARecordWithACallbackToDeliverOutlastsBothBounds) {
    const struct {
        std::int64_t maxFinished;
        std::int64_t maxBytes;
    } cases[] = {{1, 0}, {0, 8000}};  // each record about 3,550 bytes
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxFinished) + " " + std::to_string(c.maxBytes));
        cluster_->DropServiceSchema();
        ASSERT_TRUE(pool_->With([](db::Connection& d) { return db::EnsureSchema(d); }).ok());
        auto store = instance("a", 100, c.maxFinished, c.maxBytes);
        auto finish = [&](const std::string& id, std::string url) {
            auto submission = record(id, std::string(3000, 'x'));
            submission->Update([&](CodeSubmission& s) { s.CallbackUrl = std::move(url); });
            ASSERT_TRUE(store->Submit(submission).ok()) << id;
            runNext(*store, 1);
        };
        finish("cb", "http://127.0.0.1:1/");
        ASSERT_EQ(cluster_->Sql("SELECT count(*) FROM tavrel_callbacks"), "1\n");
        finish("n1", "");
        finish("n2", "");
        EXPECT_NE(store->Find("cb"), nullptr);
        EXPECT_EQ(store->Find("n1"), nullptr);
        EXPECT_NE(store->Find("n2"), nullptr);
        cluster_->Sql("DELETE FROM tavrel_callbacks");  // delivered
        finish("n3", "");
        EXPECT_EQ(store->Find("cb"), nullptr);
        EXPECT_NE(store->Find("n3"), nullptr);
    }
}

// A waiter whose client has left: its row goes, it is never admitted nor taken anywhere.
TEST_F(PgStoreTest, AWithdrawnWaiterIsGoneFromTheWholeService) {
    auto a = instance("a", 1);
    auto b = instance("b", 1);
    ASSERT_TRUE(a->Submit(record("queued")).ok());
    std::atomic<int> admitted{0};
    auto left = record("left");
    ASSERT_TRUE(a->SubmitAsync(left, [&](const std::string&) { ++admitted; }).ok());
    ASSERT_TRUE(a->SubmitAsync(record("stays"), [&](const std::string&) { ++admitted; }).ok());
    EXPECT_FALSE(a->Withdraw(record("queued")));  // not a waiter
    EXPECT_TRUE(a->Withdraw(left));
    EXPECT_FALSE(a->Withdraw(left));
    EXPECT_EQ(a->Find("left"), nullptr);
    EXPECT_EQ(a->WaitingSubmitters(), 1u);
    std::vector<std::string> taken;
    for (auto* store : {b.get(), a.get(), b.get()}) {
        if (auto next = store->TryNext(); next && *next) {
            taken.push_back((*next)->Snapshot().ID);
        }
    }
    EXPECT_EQ(taken, (std::vector<std::string>{"queued", "stays"}));
    for (int i = 0; i < 150 && admitted == 0; ++i) {
        std::this_thread::sleep_for(100ms);  // the notification of "stays" reaches a
    }
    EXPECT_EQ(admitted, 1);
}

// Of two submits waiting under one id, the one whose client left is withdrawn: the resubmit
// that replaced it waits on and is admitted.
TEST_F(PgStoreTest, AWithdrawnWaiterIsThatSubmissionNotTheLastUnderItsId) {
    auto a = instance("a", 1);
    ASSERT_TRUE(a->Submit(record("filler")).ok());  // the queue is full
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    auto left = record("x", "print('left')");
    auto stays = record("x", "print('stays')");
    ASSERT_TRUE(a->SubmitAsync(left, [&](const std::string&) { ++first; }).ok());
    ASSERT_TRUE(a->SubmitAsync(stays, [&](const std::string&) { ++second; }).ok());
    EXPECT_TRUE(a->Withdraw(left));
    EXPECT_EQ(a->WaitingSubmitters(), 1u);
    EXPECT_EQ(cluster_->Sql("SELECT count(*) FROM tavrel_submissions WHERE id = 'x'::bytea"),
              "1\n");
    auto found = a->Lookup("x");
    ASSERT_TRUE(found.ok() && found.value());
    EXPECT_EQ(found.value()->Snapshot().Code, "print('stays')");
    std::vector<std::string> taken;
    for (const auto& ran : runNext(*a, 2)) {
        taken.push_back(ran.Code);
    }
    EXPECT_EQ(taken, (std::vector<std::string>{"print(1)", "print('stays')"}));
    EXPECT_TRUE(eventually([&] { return second == 1; }));
    EXPECT_EQ(first, 0);
    EXPECT_FALSE(a->Withdraw(stays));  // admitted: no longer a waiter
}

// Every path that changes records, on two instances, keeps the totals equal to the rows: submits
// (stored waiting and admitted, refused), replacing a queued and a finished record, takes, runs'
// write-through and ends, a withdrawn waiter, and forgetting by count and by bytes. (A lapsed
// instance's end, which the cluster's lease keeper makes, is checked in tests/cluster.)
TEST_F(PgStoreTest, TotalsStayEqualToTheRowsWhateverChangesThem) {
    const std::int64_t budget = 40 * 1024;
    auto a = instance("a", 2, 3, budget, 3);
    auto b = instance("b", 2, 3, budget, 3);
    auto from = [](std::string id, std::string client, std::size_t size = 10) {
        return std::make_shared<Submission>(
            CodeSubmission{.ID = std::move(id), .Code = std::string(size, 'x'), .Language = "py"},
            std::move(client));
    };
    // Stored, admitted or waiting: no step waits for room.
    auto put = [](PgStore& store, const SubmissionPtr& s) {
        return store.SubmitAsync(s, [](const std::string&) {});
    };
    auto check = [&](const std::string& step) {
        EXPECT_EQ(totals(), recounted()) << "after " << step;
    };
    ASSERT_TRUE(put(*a, from("q1", "c1")).ok());
    ASSERT_TRUE(put(*b, from("q2", "c2")).ok());
    auto waiter = from("w1", "c1");
    ASSERT_TRUE(put(*a, waiter).ok());  // the queue is full
    check("submits");
    ASSERT_TRUE(put(*b, from("q2", "c2", 20)).ok());
    check("replacing a queued record");
    EXPECT_TRUE(a->Withdraw(waiter));
    check("a withdrawn waiter");
    auto ranHere = b->TryNext();
    ASSERT_TRUE(ranHere && *ranHere);
    check("a take");
    (*ranHere)->MarkRunning();
    check("a write-through");
    (*ranHere)->SetResult(models::kStatusCompleted, std::string(3000, 'o'));
    b->Finished(*ranHere);
    check("an end");
    ASSERT_TRUE(put(*a, from((*ranHere)->Snapshot().ID, "c3")).ok());
    check("replacing a finished record");
    // Finished records past the count bound, then past the byte budget, are forgotten.
    for (int i = 0; i < 6; ++i) {
        auto next = (i % 2 == 0 ? a : b)->TryNext();
        if (!next || !*next) {
            ASSERT_TRUE(put(*a, from("f" + std::to_string(i), "c4")).ok());
            next = a->TryNext();
            ASSERT_TRUE(next && *next);
        }
        (*next)->SetResult(models::kStatusCompleted, std::string(2000, 'o'));
        (i % 2 == 0 ? a : b)->Finished(*next);
    }
    check("forgetting by count");
    EXPECT_EQ(
        cluster_->Sql("SELECT count(*) FROM tavrel_submissions WHERE finished_seq IS NOT NULL"),
        "3\n");
    ASSERT_TRUE(put(*a, from("big", "c5", budget - 8 * 1024)).ok());
    check("forgetting by bytes");
    EXPECT_EQ(put(*a, from("bigger", "c6", budget)).error().refusal, Error::Refusal::kBusy);
    check("a refusal");
}

// Two instances, many submitters each at once (so that submits are stored in batches), one
// client among them over its bound, one id submitted by several at once, a byte budget that
// refuses some: the bounds hold for the whole service, the queue's room goes to the oldest, and
// waiters are admitted in arrival order as room is made.
TEST_F(PgStoreTest, ConcurrentBatchesOnTwoInstancesKeepEveryBoundAndTheOrder) {
    constexpr std::int64_t kCapacity = 7;
    constexpr std::int64_t kPerClient = 5;
    constexpr int kThreads = 8;
    constexpr int kEach = 12;
    constexpr std::size_t kSize = 1000;
    // Room for about 100 of the 192 records.
    const std::int64_t budget = 100 * static_cast<std::int64_t>(kSize + kRecordOverhead + 12);
    auto a = instance("a", kCapacity, 0, budget, kPerClient);
    auto b = instance("b", kCapacity, 0, budget, kPerClient);
    std::atomic<int> clientRefusals{0};
    std::atomic<int> busy{0};
    std::mutex m;
    std::vector<std::string> admittedOrder;  // ids, in the order their submitters were told
    std::vector<std::thread> threads;
    for (int t = 0; t < 2 * kThreads; ++t) {
        threads.emplace_back([&, t] {
            PgStore& store = t % 2 == 0 ? *a : *b;
            for (int i = 0; i < kEach; ++i) {
                // Every fourth record is one client's; the sixth of every thread is under one id.
                const std::string id =
                    i == 5 ? "same" : "r" + std::to_string(t) + "-" + std::to_string(i);
                const std::string client = i % 4 == 0 ? "token:one" : "";
                auto submission = std::make_shared<Submission>(
                    CodeSubmission{.ID = id, .Code = std::string(kSize, 'x'), .Language = "py"},
                    client);
                auto stored = store.SubmitAsync(submission, [&](const std::string& got) {
                    std::lock_guard lock(m);
                    admittedOrder.push_back(got);
                });
                if (!stored) {
                    (stored.error().refusal == Error::Refusal::kClientLimit ? clientRefusals
                                                                            : busy)++;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(clientRefusals.load(), 2 * kThreads * (kEach / 4) - kPerClient);
    EXPECT_GT(busy.load(), 0);
    EXPECT_EQ(cluster_->Sql("SELECT count(*) FROM tavrel_submissions WHERE client = "
                            "'token:one'::bytea"),
              std::to_string(kPerClient) + "\n");
    EXPECT_LE(std::stoll(cluster_->Sql("SELECT sum(bytes) FROM tavrel_submissions")), budget);
    EXPECT_EQ(cluster_->Sql("SELECT count(*) FROM tavrel_submissions WHERE id = 'same'::bytea "
                            "AND NOT replaced"),
              "1\n");
    // The room went to the oldest: no waiting record is older than an admitted one.
    EXPECT_EQ(cluster_->Sql("SELECT count(*) FROM tavrel_submissions WHERE admitted"),
              std::to_string(kCapacity) + "\n");
    EXPECT_EQ(cluster_->Sql("SELECT count(*) FROM tavrel_submissions w, tavrel_submissions q "
                            "WHERE NOT w.admitted AND q.admitted AND w.seq < q.seq"),
              "0\n");
    EXPECT_EQ(totals(), recounted());
    // Taken on either instance, everything comes out oldest first (the records under one id
    // aside: their seqs are not told apart by id), and every submitter is told.
    std::map<std::string, std::int64_t> seqs;
    {
        std::istringstream rows(
            cluster_->Sql("SELECT convert_from(id, 'UTF8') || ' ' || seq FROM tavrel_submissions "
                          "WHERE id <> 'same'::bytea"));
        std::string id;
        std::int64_t seq = 0;
        while (rows >> id >> seq) {
            seqs[id] = seq;
        }
    }
    const auto stored = std::stoll(cluster_->Sql("SELECT count(*) FROM tavrel_submissions"));
    std::int64_t last = 0;
    for (std::int64_t i = 0; i < stored; ++i) {
        auto next = (i % 2 == 0 ? a : b)->TryNext();
        ASSERT_TRUE(next && *next) << "take " << i;
        const std::string id = (*next)->Snapshot().ID;
        if (id != "same") {
            EXPECT_GT(seqs.at(id), last) << id;
            last = seqs.at(id);
        }
        if (i % 16 == 0) {
            EXPECT_LE(std::stoll(cluster_->Sql("SELECT count(*) FROM tavrel_submissions WHERE "
                                               "status = 'queued' AND admitted")),
                      kCapacity);
        }
    }
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return static_cast<std::int64_t>(admittedOrder.size()) == stored;
    }));
    EXPECT_EQ(totals(), recounted());
}

// A version 3 database with records in every state is upgraded in place: the totals start equal
// to its rows, and the bounds hold over the old records.
TEST_F(PgStoreTest, AVersionThreeDatabaseIsUpgradedWithItsTotals) {
    {
        auto a = instance("a", 2, 0, 0, 0);
        ASSERT_TRUE(a->Submit(record("finished")).ok());
        ASSERT_TRUE(a->Submit(record("running")).ok());
        auto done = a->TryNext();
        ASSERT_TRUE(done && *done);
        (*done)->SetResult(models::kStatusCompleted, "out\n");
        a->Finished(*done);
        auto running = a->TryNext();
        ASSERT_TRUE(running && *running);
        ASSERT_TRUE(a->Submit(record("queued")).ok());
        a->Close();
    }
    const std::string before = recounted();
    cluster_->Sql(
        "DROP TABLE tavrel_callbacks; DROP FUNCTION tavrel_callback_due CASCADE;"
        "DROP TABLE tavrel_totals; DROP FUNCTION tavrel_count CASCADE;"
        "DROP FUNCTION tavrel_submit; DROP FUNCTION tavrel_admit;"
        "ALTER TABLE tavrel_submissions DROP COLUMN tty, DROP COLUMN tty_cols, "
        "DROP COLUMN tty_rows, DROP COLUMN limits, DROP COLUMN args, DROP COLUMN files, DROP "
        "COLUMN callback_url, DROP COLUMN test_cases, DROP COLUMN test_results;"
        "DELETE FROM tavrel_schema WHERE version >= 4;");
    ASSERT_TRUE(pool_->With([](db::Connection& c) { return db::EnsureSchema(c); }).ok());
    EXPECT_EQ(cluster_->Sql("SELECT max(version) FROM tavrel_schema"),
              std::to_string(db::kSchemaVersion) + "\n");
    EXPECT_EQ(totals(), before);
    EXPECT_EQ(before.substr(0, 2), "1 ");  // the queued one
    // One more fits the queue of two; the next waits.
    auto a = instance("a", 2, 0, 0, 0);
    ASSERT_TRUE(a->Submit(record("second")).ok());
    std::atomic<bool> admitted{false};
    ASSERT_TRUE(a->SubmitAsync(record("third"), [&](const std::string&) { admitted = true; }).ok());
    EXPECT_FALSE(admitted.load());
    EXPECT_EQ(totals(), recounted());
}

// A version 7 database with records in every state is upgraded in place: each old record reads
// back as it was, without args, and runs so; new records carry theirs.
TEST_F(PgStoreTest, AVersionSevenDatabaseIsUpgradedItsRecordsWithoutArgs) {
    std::vector<CodeSubmission> before;
    {
        auto a = instance("a", 10, 0, 0, 0);
        auto limited = std::make_shared<Submission>(CodeSubmission{
            .ID = "queued",
            .Code = "print(3)",
            .Language = "python",
            .Input = "line\n",
            .Limits = models::RunLimits{.TimeSeconds = 1.5, .Memory = "64m"},
            .Tty = true,
            .TtyCols = 100,
        });
        ASSERT_TRUE(a->Submit(record("finished")).ok());
        ASSERT_TRUE(a->Submit(record("running")).ok());
        ASSERT_TRUE(a->Submit(limited).ok());
        auto done = a->TryNext();
        ASSERT_TRUE(done && *done);
        (*done)->SetResult(models::kStatusCompleted, "out\n");
        a->Finished(*done);
        auto running = a->TryNext();
        ASSERT_TRUE(running && *running);
        for (const char* id : {"finished", "running", "queued"}) {
            before.push_back(a->Lookup(id).value()->Snapshot());
        }
        a->Close();
    }
    // Back to version 7: what versions 8 and later added goes.
    cluster_->Sql(
        "DROP TABLE tavrel_callbacks; DROP FUNCTION tavrel_callback_due CASCADE;"
        "ALTER TABLE tavrel_submissions DROP COLUMN args, DROP COLUMN files, "
        "DROP COLUMN callback_url, DROP COLUMN test_cases, DROP COLUMN test_results;"
        "DELETE FROM tavrel_schema WHERE version >= 8;");
    ASSERT_TRUE(pool_->With([](db::Connection& c) { return db::EnsureSchema(c); }).ok());
    EXPECT_EQ(cluster_->Sql("SELECT max(version) FROM tavrel_schema"),
              std::to_string(db::kSchemaVersion) + "\n");
    auto a = instance("a", 10, 0, 0, 0);
    for (const auto& old : before) {
        auto read = a->Lookup(old.ID);
        ASSERT_TRUE(read.ok() && read.value()) << old.ID;
        EXPECT_EQ(read.value()->Snapshot(), old) << old.ID;
        EXPECT_FALSE(read.value()->Snapshot().Args.has_value()) << old.ID;
    }
    auto withArgs = std::make_shared<Submission>(CodeSubmission{
        .ID = "new", .Code = "print(4)", .Language = "python", .Args = {{"-e", ""}}});
    ASSERT_TRUE(a->Submit(withArgs).ok());
    auto taken = a->TryNext();
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ((*taken)->Snapshot().ID, "queued");
    EXPECT_FALSE((*taken)->Snapshot().Args.has_value());
    EXPECT_EQ((*taken)->Snapshot().Limits, before.back().Limits);
    EXPECT_EQ(a->Lookup("new").value()->Snapshot().Args,
              (std::optional<std::vector<std::string>>{{"-e", ""}}));
    EXPECT_EQ(totals(), recounted());
}

TEST_F(PgStoreTest, AnUnreachableDatabaseIsAnErrorToRetryNeverAHang) {
    auto a = instance("a");
    ASSERT_TRUE(a->Submit(record("before")).ok());
    cluster_->Stop();
    const auto began = std::chrono::steady_clock::now();
    auto submitted = a->Submit(record("during"));
    auto looked = a->Lookup("before");
    cluster_->Start();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    ASSERT_FALSE(submitted.ok());
    EXPECT_TRUE(submitted.error().RetryLater());
    // A fixed text: the database's own names its socket, host, port and user.
    EXPECT_EQ(submitted.error().message, PgStore::kUnavailableText);
    EXPECT_EQ(looked.error().message, PgStore::kUnavailableText);
    ASSERT_FALSE(looked.ok());
    EXPECT_FALSE(pool_->Reachable());
    // Back by itself once the server is.
    Result<SubmissionPtr> again = Error{"not tried"};
    for (int i = 0; i < 50 && !again; ++i) {
        std::this_thread::sleep_for(200ms);
        again = a->Lookup("before");
    }
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_NE(again.value(), nullptr);
    EXPECT_TRUE(pool_->Reachable());
}

TEST_F(PgStoreTest, ASubmitCutOffAtItsBoundStoresNothing) {
    // Another instance holds the queue lock past the bound of one database call. Whichever
    // gives up first, this client or the server's statement timeout, nothing is stored.
    auto holder = db::Connection::Open(cluster_->Url());
    ASSERT_TRUE(holder) << holder.error().message;
    ASSERT_TRUE(
        holder.value()->Exec("SELECT pg_advisory_lock($1)", {db::Param::Int(db::kQueueLock)}));
    auto a = instance("a");
    auto submitted = a->Submit(record("cut-off"));
    ASSERT_FALSE(submitted.ok());
    EXPECT_EQ(submitted.error().message, PgStore::kUnavailableText);
    // Once the lock is free, the statement the server still had must not store the record its
    // submitter was told was refused.
    ASSERT_TRUE(
        holder.value()->Exec("SELECT pg_advisory_unlock($1)", {db::Param::Int(db::kQueueLock)}));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(cluster_->Sql("SELECT count(*) FROM tavrel_submissions"), "0\n");
    EXPECT_EQ(totals(), recounted());
    Result<std::string> again = Error{"not tried"};
    for (int i = 0; i < 50 && !again; ++i) {
        again = a->Submit(record("after"));
        std::this_thread::sleep_for(again ? 0ms : 200ms);
    }
    EXPECT_TRUE(again.ok()) << again.error().message;
}

}  // namespace
}  // namespace tavrel::store
