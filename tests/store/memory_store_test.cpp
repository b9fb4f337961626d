#include "store/memory_store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <regex>
#include <thread>
#include <vector>

namespace tavrel::store {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<MemoryStore> storeWithCapacity(std::int64_t capacity, std::int64_t maxFinished = 0,
                                               std::int64_t maxBytes = 0) {
    config::ExecutorConfig config;
    config.MaxFinishedSubmissions = maxFinished;
    config.MaxRecordBytes = maxBytes;
    config.QueueCapacity = capacity;
    return std::make_unique<MemoryStore>(config);
}

SubmissionPtr record(std::string id, std::string language = "python") {
    models::CodeSubmission s;
    s.ID = std::move(id);
    s.Code = "print(1)";
    s.Language = std::move(language);
    s.Status = "completed";  // a client's value, overwritten on submission
    s.Memory = "64m";        // never overwritten
    return std::make_shared<Submission>(std::move(s));
}

void waitForSubmitters(const MemoryStore& records, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (records.WaitingSubmitters() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(records.WaitingSubmitters(), count);
}

TEST(MemoryStore, SubmitSetsIdStatusAndQueueTimeAndKeepsTheRest) {
    auto records = storeWithCapacity(10);
    auto anonymous = record("");
    auto id = records->Submit(anonymous);
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(std::regex_match(
        id.value(),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    auto found = records->Find(id.value());
    const bool ok = found != nullptr;
    ASSERT_TRUE(ok);
    EXPECT_EQ(found, anonymous);  // the live record, not a copy
    auto snapshot = found->Snapshot();
    EXPECT_EQ(snapshot.ID, id.value());
    EXPECT_EQ(snapshot.Status, "queued");
    EXPECT_FALSE(snapshot.QueuedAt.IsZero());
    EXPECT_EQ(snapshot.Memory, "64m");
    EXPECT_EQ(snapshot.Code, "print(1)");

    auto named = records->Submit(record("abc"));
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(named.value(), "abc");
    EXPECT_FALSE((records->Find("never") != nullptr));
    EXPECT_EQ(records->Find("never"), nullptr);
}

TEST(MemoryStore, SameIdReplacesTheStoredRecordButBothStayQueued) {
    auto records = storeWithCapacity(10);
    auto first = record("dup", "python");
    auto second = record("dup", "c");
    ASSERT_TRUE(records->Submit(first).ok());
    ASSERT_TRUE(records->Submit(second).ok());
    EXPECT_EQ(records->Find("dup"), second);
    EXPECT_EQ(records->TryNext(), first);
    EXPECT_EQ(records->TryNext(), second);
    EXPECT_EQ(records->TryNext(), std::nullopt);
}

TEST(MemoryStore, FullQueueWaitsWithTheRecordAlreadyVisibleAsQueued) {
    auto records = storeWithCapacity(1);
    ASSERT_TRUE(records->Submit(record("one")).ok());
    auto waiting = std::async(std::launch::async, [&] { return records->Submit(record("two")); });
    waitForSubmitters(*records, 1);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    auto found = records->Find("two");
    const bool ok = found != nullptr;
    ASSERT_TRUE(ok);
    EXPECT_EQ(found->Snapshot().Status, "queued");

    auto taken = records->Next();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ((*taken)->Snapshot().ID, "one");
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get().value(), "two");
}

TEST(MemoryStore, ZeroCapacityHandsEachSubmissionToATakingWorker) {
    auto records = storeWithCapacity(0);
    std::promise<void> admitted;
    auto result =
        records->SubmitAsync(record("hand-off"), [&](const std::string&) { admitted.set_value(); });
    ASSERT_TRUE(result.ok());
    auto admittedFuture = admitted.get_future();
    EXPECT_EQ(admittedFuture.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(records->Find("hand-off")->Snapshot().Status, "queued");
    auto taken = records->Next();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ((*taken)->Snapshot().ID, "hand-off");
    EXPECT_EQ(admittedFuture.wait_for(5s), std::future_status::ready);
}

TEST(MemoryStore, WaitingSubmittersAreAdmittedInTheOrderTheyBeganToWait) {
    auto records = storeWithCapacity(1);
    ASSERT_TRUE(records->Submit(record("first")).ok());
    std::mutex mutex;
    std::vector<std::string> admittedOrder;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(records
                        ->SubmitAsync(record("w" + std::to_string(i)),
                                      [&](const std::string& id) {
                                          std::lock_guard lock(mutex);
                                          admittedOrder.push_back(id);
                                      })
                        .ok());
    }
    std::vector<std::string> taken;
    while (auto next = records->TryNext()) {
        taken.push_back((*next)->Snapshot().ID);
    }
    EXPECT_EQ(taken, (std::vector<std::string>{"first", "w0", "w1", "w2", "w3", "w4"}));
    EXPECT_EQ(admittedOrder, (std::vector<std::string>{"w0", "w1", "w2", "w3", "w4"}));
}

TEST(MemoryStore, OnlyTheNewestFinishedRecordsAreKept) {
    auto records = storeWithCapacity(10, 2);
    for (const char* id : {"a", "b", "c", "d", "e"}) {
        ASSERT_TRUE(records->Submit(record(id)).ok());
    }
    auto finish = [&](const std::string& id) {
        auto submission = records->Find(id);
        const bool found = submission != nullptr;
        ASSERT_TRUE(found);
        submission->Update([](models::CodeSubmission& s) { s.Status = "completed"; });
        records->Finished(submission);
    };
    finish("a");
    finish("b");
    EXPECT_TRUE((records->Find("a") != nullptr));
    // "c" is replaced by a newer submission under its id before the old one finishes.
    auto oldC = records->Find("c");
    ASSERT_TRUE(records->Submit(record("c")).ok());
    oldC->Update([](models::CodeSubmission& s) { s.Status = "failed"; });
    records->Finished(oldC);
    finish("d");
    EXPECT_FALSE((records->Find("a") != nullptr));  // oldest finished, forgotten first
    EXPECT_FALSE((records->Find("b") != nullptr));
    EXPECT_TRUE((records->Find("c") != nullptr));  // the newer "c" is still queued
    EXPECT_NE(records->Find("c"), oldC);
    EXPECT_TRUE((records->Find("d") != nullptr));
    EXPECT_TRUE((records->Find("e") != nullptr));  // queued: never forgotten
}

TEST(MemoryStore, ZeroBoundKeepsEveryFinishedRecord) {
    auto records = storeWithCapacity(10, 0);
    for (const char* id : {"a", "b", "c"}) {
        ASSERT_TRUE(records->Submit(record(id)).ok());
        records->Finished(records->Find(id));
    }
    for (const char* id : {"a", "b", "c"}) {
        EXPECT_TRUE((records->Find(id) != nullptr));
    }
}

// Records of 100 KiB of code against a budget of 350 KiB: three fit, a fourth only once a
// finished one can be forgotten, oldest first; output counts once a record has finished.
TEST(MemoryStore, ByteBudgetForgetsFinishedRecordsThenRefusesLiveWork) {
    auto records = storeWithCapacity(100, 0, 350 << 10);
    auto big = [](std::string id) {
        auto submission = record(std::move(id));
        submission->Update([](models::CodeSubmission& s) { s.Code = std::string(100 << 10, 'x'); });
        return submission;
    };
    auto finish = [&](const std::string& id, std::size_t outputBytes = 0) {
        auto submission = records->Find(id);
        const bool found = submission != nullptr;
        ASSERT_TRUE(found) << id;
        submission->Update([&](models::CodeSubmission& s) {
            s.Status = "completed";
            s.Output = std::string(outputBytes, 'o');
        });
        records->Finished(submission);
    };
    auto stored = [&](const std::string& id) { return (records->Find(id) != nullptr); };
    for (const char* id : {"a", "b", "c"}) {
        ASSERT_TRUE(records->Submit(big(id)).ok()) << id;
    }
    // Only live work: refused at once, nothing stored, and the caller may try again later.
    auto refused = records->Submit(big("x"));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().RetryLater());
    EXPECT_FALSE(stored("x"));
    bool admitted = false;
    EXPECT_FALSE(records->SubmitAsync(big("y"), [&](const std::string&) { admitted = true; }));
    EXPECT_FALSE(admitted);

    finish("a");
    finish("b");
    ASSERT_TRUE(records->Submit(big("d")).ok());
    EXPECT_FALSE(stored("a"));  // the oldest finished record made room
    EXPECT_TRUE(stored("b"));
    ASSERT_TRUE(records->Submit(big("e")).ok());
    EXPECT_FALSE(stored("b"));
    EXPECT_FALSE(records->Submit(big("f")).ok());
    for (const char* id : {"c", "d", "e"}) {
        EXPECT_TRUE(stored(id)) << id;
    }
    // c's output takes its record past the budget beside d and e: it goes as it finishes.
    finish("c", 200 << 10);
    EXPECT_FALSE(stored("c"));
    finish("d");
    EXPECT_TRUE(stored("d"));
    ASSERT_TRUE(records->Submit(big("g")).ok());
    EXPECT_TRUE(stored("d"));  // room enough without forgetting it
}

// A clock the test moves by hand, for the age of finished records.
struct ManualClock {
    MemoryStore::Clock::time_point now{};
    std::function<MemoryStore::Clock::time_point()> Source() {
        return [this] { return now; };
    }
};

// Marks the stored record `id` finished with `outputBytes` of output.
void finish(MemoryStore& records, const std::string& id, std::size_t outputBytes = 0) {
    auto submission = records.Find(id);
    const bool found = submission != nullptr;
    ASSERT_TRUE(found) << id;
    submission->Update([&](models::CodeSubmission& s) {
        s.Status = "completed";
        s.Output = std::string(outputBytes, 'o');
    });
    records.Finished(submission);
}

SubmissionPtr withCode(std::string id, std::size_t codeBytes) {
    auto submission = record(std::move(id));
    submission->Update([&](models::CodeSubmission& s) { s.Code = std::string(codeBytes, 'x'); });
    return submission;
}

// One user's result of 100 KiB beside two other submissions of 100 KiB each against a budget of
// 350 KiB: a third one fits only by forgetting that result, which happens once the result is at
// least the retention old; before that the new work is refused and the result stays readable.
// A record's files are kept with it and count against the byte budget as its code does.
TEST(MemoryStore, FilesAreKeptAndCountAgainstTheByteBudget) {
    auto records = storeWithCapacity(100, 0, 350 << 10);
    const std::vector<models::SourceFile> files = {{"a.py", std::string(100 << 10, 'a')},
                                                   {"pkg/b.py", std::string(100 << 10, 'b')}};
    auto withFiles = [&](std::string id) {
        auto submission = record(std::move(id));
        submission->Update([&](models::CodeSubmission& s) { s.Files = files; });
        return submission;
    };
    ASSERT_TRUE(records->Submit(withFiles("a")).ok());
    EXPECT_EQ(records->Find("a")->Snapshot().Files, files);
    // 200 KiB of files stored, 200 more would pass the budget; the same record without fits.
    EXPECT_FALSE(records->Submit(withFiles("b")).ok());
    EXPECT_EQ(records->Find("b"), nullptr);
    EXPECT_TRUE(records->Submit(record("c")).ok());
}

TEST(MemoryStore, ByteBudgetNeverForgetsAResultYoungerThanTheRetention) {
    struct Case {
        std::chrono::seconds retention;
        std::chrono::seconds age;  // of the user's result when the third submission comes
        bool accepted;             // the third submission; the result stays when refused
    };
    const Case cases[] = {
        {600s, 0s, false},   {600s, 599s, false}, {600s, 600s, true},
        {600s, 3600s, true}, {0s, 0s, true},  // no retention: forgotten at once, as before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.retention.count()) + " s retention, result " +
                     std::to_string(c.age.count()) + " s old");
        ManualClock clock;
        config::ExecutorConfig config;
        config.QueueCapacity = 100;
        config.MaxRecordBytes = 350 << 10;
        config.ResultRetention = c.retention;
        MemoryStore records(config, clock.Source());
        ASSERT_TRUE(records.Submit(withCode("mine", 100 << 10)).ok());
        finish(records, "mine");
        clock.now += c.age;
        ASSERT_TRUE(records.Submit(withCode("other-1", 100 << 10)).ok());
        ASSERT_TRUE(records.Submit(withCode("other-2", 100 << 10)).ok());
        auto third = records.Submit(withCode("other-3", 100 << 10));
        EXPECT_EQ(third.ok(), c.accepted);
        EXPECT_EQ(records.Find("mine") != nullptr, !c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(third.error().refusal, Error::Refusal::kBusy);
            EXPECT_EQ(third.error().message, kBusyText);
            EXPECT_EQ(records.Find("other-3"), nullptr);  // nothing stored
        }
    }
}

// The count bound waits for results to age: meanwhile more than the bound stay, and once they
// are old enough the oldest go as before.
TEST(MemoryStore, CountBoundSparesResultsYoungerThanTheRetention) {
    ManualClock clock;
    config::ExecutorConfig config;
    config.QueueCapacity = 100;
    config.MaxFinishedSubmissions = 1;
    config.ResultRetention = 60s;
    MemoryStore records(config, clock.Source());
    for (const char* id : {"a", "b", "c", "d"}) {
        ASSERT_TRUE(records.Submit(record(id)).ok());
    }
    finish(records, "a");
    clock.now += 30s;
    finish(records, "b");
    finish(records, "c");
    for (const char* id : {"a", "b", "c"}) {
        EXPECT_NE(records.Find(id), nullptr) << id;  // three results, bound one: all young
    }
    clock.now += 30s;  // "a" is 60 s old, "b" and "c" 30 s
    finish(records, "d");
    EXPECT_EQ(records.Find("a"), nullptr);
    EXPECT_NE(records.Find("b"), nullptr);
    clock.now += 30s;
    ASSERT_TRUE(records.Submit(record("e")).ok());  // forgetting waits for the next finish
    EXPECT_NE(records.Find("b"), nullptr);
    finish(records, "e");
    EXPECT_EQ(records.Find("b"), nullptr);
    EXPECT_EQ(records.Find("c"), nullptr);
    EXPECT_NE(records.Find("d"), nullptr);  // 30 s old: the bound is passed until it ages
    EXPECT_NE(records.Find("e"), nullptr);
}

// A waiting submitter whose client left: its submission leaves the line and the store, and
// gives back what it counted against the budget and its client's bound.
TEST(MemoryStore, WithdrawForgetsAWaitingSubmissionAndWhatItCounted) {
    config::ExecutorConfig config;
    config.QueueCapacity = 1;
    config.MaxRecordBytes = 250 << 10;
    config.MaxPendingPerClient = 2;
    MemoryStore records(config);
    auto running = withCode("running", 100 << 10);
    ASSERT_TRUE(records.Submit(running).ok());
    auto left = std::make_shared<Submission>(withCode("left", 100 << 10)->Snapshot(), "token:a");
    auto stays = std::make_shared<Submission>(record("stays")->Snapshot(), "token:a");
    int admitted = 0;
    ASSERT_TRUE(records.SubmitAsync(left, [&](const std::string&) { ++admitted; }).ok());
    ASSERT_TRUE(records.SubmitAsync(stays, [&](const std::string&) { ++admitted; }).ok());
    EXPECT_FALSE(records.Submit(withCode("no-room", 100 << 10)).ok());  // budget full
    EXPECT_FALSE(records.Withdraw(running));                            // on the queue: not waiting

    EXPECT_TRUE(records.Withdraw(left));
    EXPECT_FALSE(records.Withdraw(left));
    EXPECT_EQ(records.Find("left"), nullptr);
    EXPECT_EQ(records.WaitingSubmitters(), 1u);
    EXPECT_TRUE(
        records.SubmitAsync(withCode("room-again", 100 << 10), [](const std::string&) {}).ok());
    auto third = std::make_shared<Submission>(record("a-2")->Snapshot(), "token:a");
    EXPECT_TRUE(records.SubmitAsync(third, [](const std::string&) {}).ok());
    std::vector<std::string> taken;
    while (auto next = records.TryNext()) {
        taken.push_back((*next)->Snapshot().ID);
    }
    EXPECT_EQ(taken, (std::vector<std::string>{"running", "stays", "room-again", "a-2"}));
    EXPECT_EQ(admitted, 1);  // "stays" only
}

}  // namespace
}  // namespace tavrel::store

namespace tavrel::store {
namespace {

SubmissionPtr fromClient(std::string id, std::string client) {
    models::CodeSubmission s;
    s.ID = std::move(id);
    s.Code = "print(1)";
    s.Language = "python";
    return std::make_shared<Submission>(std::move(s), std::move(client));
}

TEST(MemoryStore, PerClientBoundCountsQueuedAndRunningUntilFinished) {
    config::ExecutorConfig config;
    config.QueueCapacity = 10;
    config.MaxPendingPerClient = 2;
    MemoryStore records(config);
    ASSERT_TRUE(records.Submit(fromClient("a1", "token:a")).ok());
    ASSERT_TRUE(records.Submit(fromClient("a2", "token:a")).ok());
    auto third = records.Submit(fromClient("a3", "token:a"));
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error().refusal, Error::Refusal::kClientLimit);
    EXPECT_EQ(third.error().message, kClientLimitText);
    EXPECT_EQ(records.Find("a3"), nullptr);  // nothing stored
    EXPECT_TRUE(records.Submit(fromClient("b1", "token:b")).ok());
    // No client, no bound.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(records.Submit(fromClient("n" + std::to_string(i), "")).ok());
    }

    // Taken and running still counts; finished makes room for one more.
    auto running = records.TryNext();
    ASSERT_TRUE(running.has_value());
    ASSERT_EQ(running->get()->client(), "token:a");
    EXPECT_FALSE(records.Submit(fromClient("a3", "token:a")).ok());
    records.Finished(*running);
    EXPECT_TRUE(records.Submit(fromClient("a3", "token:a")).ok());
    EXPECT_FALSE(records.Submit(fromClient("a4", "token:a")).ok());
    EXPECT_EQ(records.QueueDepth().value(), 6u);
}

TEST(MemoryStore, NoPerClientBoundWhenZeroOrLess) {
    for (const std::int64_t bound : {0, -1}) {
        config::ExecutorConfig config;
        config.QueueCapacity = 10;
        config.MaxPendingPerClient = bound;
        MemoryStore records(config);
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(records.Submit(fromClient(std::to_string(i), "addr:127.0.0.1")).ok());
        }
    }
}

}  // namespace
}  // namespace tavrel::store
