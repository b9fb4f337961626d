/*
 * Checks how submissions are stored, queued, admitted and forgotten, with no worker running, so
 * that each test decides when the queue moves. A submitted record goes into a lookup by ID and
 * into a bounded queue; the tests play the worker by taking from the queue, or report the end of a
 * run through recordFinished. The queue's capacity decides who waits, while the count and byte
 * bounds decide which finished records stay in the lookup and, for bytes, whether new work is
 * accepted at all.
 */
#include "executor/executor.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

namespace tavrel::executor {
namespace {

using namespace std::chrono_literals;

// Both retention bounds default to 0, which lifts them, so a test about the queue alone neither
// loses a record nor has one refused for size.
std::shared_ptr<CodeExecutor> executorWithCapacity(std::int64_t capacity,
                                                   std::int64_t maxFinished = 0,
                                                   std::int64_t maxBytes = 0) {
    auto config = std::make_shared<config::Config>();
    config->Executor.MaxFinishedSubmissions = maxFinished;
    config->Executor.MaxRecordBytes = maxBytes;
    config->Executor.QueueCapacity = capacity;
    config->Executor.ConcurrentExecutions = 0;  // no workers: the tests take from the queue
    config->Languages = config::getLanguageConfigs();
    return CodeExecutor::NewCodeExecutor(config);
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

// Polls until the executor reports the wanted number of waiting submitters, because a thread
// blocked in SubmitCode gives no other sign that it has got that far. It returns void since
// gtest's fatal assertions can only be used in such functions.
void waitForSubmitters(const CodeExecutor& executor, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (executor.WaitingSubmitters() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(executor.WaitingSubmitters(), count);
}

TEST(CodeExecutor, SubmitSetsIdStatusAndQueueTimeAndKeepsTheRest) {
    auto executor = executorWithCapacity(10);
    auto anonymous = record("");
    auto id = executor->SubmitCode(anonymous);
    ASSERT_TRUE(id.ok());
    // The pattern is that of a random (version 4) UUID: the third group starts with the version
    // digit 4, the fourth with 8, 9, a or b for the variant.
    EXPECT_TRUE(std::regex_match(
        id.value(),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    auto [found, ok] = executor->GetSubmission(id.value());
    ASSERT_TRUE(ok);
    EXPECT_EQ(found, anonymous);  // the live record, not a copy
    auto snapshot = found->Snapshot();
    EXPECT_EQ(snapshot.ID, id.value());
    EXPECT_EQ(snapshot.Status, "queued");
    EXPECT_FALSE(snapshot.QueuedAt.IsZero());
    EXPECT_EQ(snapshot.Memory, "64m");
    EXPECT_EQ(snapshot.Code, "print(1)");

    auto named = executor->SubmitCode(record("abc"));
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(named.value(), "abc");
    // An unknown ID gives a false flag together with a null pointer.
    EXPECT_FALSE(executor->GetSubmission("never").second);
    EXPECT_EQ(executor->GetSubmission("never").first, nullptr);
}

// The lookup holds one record per ID while the queue holds the records themselves, so the replaced
// one is still handed out, and in its old place. A worker can therefore receive a record that
// GetSubmission no longer returns.
TEST(CodeExecutor, SameIdReplacesTheStoredRecordButBothStayQueued) {
    auto executor = executorWithCapacity(10);
    auto first = record("dup", "python");
    auto second = record("dup", "c");
    ASSERT_TRUE(executor->SubmitCode(first).ok());
    ASSERT_TRUE(executor->SubmitCode(second).ok());
    EXPECT_EQ(executor->GetSubmission("dup").first, second);
    EXPECT_EQ(executor->TryNextSubmission(), first);
    EXPECT_EQ(executor->TryNextSubmission(), second);
    EXPECT_EQ(executor->TryNextSubmission(), std::nullopt);
}

TEST(CodeExecutor, FullQueueWaitsWithTheRecordAlreadyVisibleAsQueued) {
    auto executor = executorWithCapacity(1);
    ASSERT_TRUE(executor->SubmitCode(record("one")).ok());
    // SubmitCode blocks while the queue is full, so the second submission needs a thread of its
    // own.
    auto waiting =
        std::async(std::launch::async, [&] { return executor->SubmitCode(record("two")); });
    waitForSubmitters(*executor, 1);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    auto [found, ok] = executor->GetSubmission("two");
    ASSERT_TRUE(ok);
    EXPECT_EQ(found->Snapshot().Status, "queued");

    // Taking "one" frees the only slot, which lets the blocked call queue "two" and return its ID.
    auto taken = executor->NextSubmission();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ((*taken)->Snapshot().ID, "one");
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get().value(), "two");
}

TEST(CodeExecutor, ZeroCapacityHandsEachSubmissionToATakingWorker) {
    // With capacity 0 nothing can rest in the queue, so a record is admitted only when someone
    // takes it. SubmitCodeAsync returns ok before that, and the callback reports the admission
    // later.
    auto executor = executorWithCapacity(0);
    std::promise<void> admitted;
    auto result = executor->SubmitCodeAsync(record("hand-off"),
                                            [&](const std::string&) { admitted.set_value(); });
    ASSERT_TRUE(result.ok());
    auto admittedFuture = admitted.get_future();
    EXPECT_EQ(admittedFuture.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(executor->GetSubmission("hand-off").first->Snapshot().Status, "queued");
    auto taken = executor->NextSubmission();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ((*taken)->Snapshot().ID, "hand-off");
    EXPECT_EQ(admittedFuture.wait_for(5s), std::future_status::ready);
}

TEST(CodeExecutor, WaitingSubmittersAreAdmittedInTheOrderTheyBeganToWait) {
    auto executor = executorWithCapacity(1);
    ASSERT_TRUE(executor->SubmitCode(record("first")).ok());
    std::mutex mutex;
    std::vector<std::string> admittedOrder;
    // The asynchronous form returns while its submission still waits, so one thread can line up
    // five waiters in a known order.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(executor
                        ->SubmitCodeAsync(record("w" + std::to_string(i)),
                                          [&](const std::string& id) {
                                              std::lock_guard lock(mutex);
                                              admittedOrder.push_back(id);
                                          })
                        .ok());
    }
    std::vector<std::string> taken;
    // Each take frees the single slot and the longest waiter moves in before the next take, so the
    // loop drains all six records and ends on an empty queue. "first" was submitted without a
    // callback, hence its absence from admittedOrder.
    while (auto next = executor->TryNextSubmission()) {
        taken.push_back((*next)->Snapshot().ID);
    }
    EXPECT_EQ(taken, (std::vector<std::string>{"first", "w0", "w1", "w2", "w3", "w4"}));
    EXPECT_EQ(admittedOrder, (std::vector<std::string>{"w0", "w1", "w2", "w3", "w4"}));
}

TEST(CodeExecutor, OnlyTheNewestFinishedRecordsAreKept) {
    auto executor = executorWithCapacity(10, 2);
    for (const char* id : {"a", "b", "c", "d", "e"}) {
        ASSERT_TRUE(executor->SubmitCode(record(id)).ok());
    }
    auto finish = [&](const std::string& id) {
        auto [submission, found] = executor->GetSubmission(id);
        ASSERT_TRUE(found);
        submission->Update([](models::CodeSubmission& s) { s.Status = "completed"; });
        executor->recordFinished(submission);
    };
    finish("a");
    finish("b");
    EXPECT_TRUE(executor->GetSubmission("a").second);
    // "c" is replaced by a newer submission under its id before the old one finishes.
    auto oldC = executor->GetSubmission("c").first;
    ASSERT_TRUE(executor->SubmitCode(record("c")).ok());
    oldC->Update([](models::CodeSubmission& s) { s.Status = "failed"; });
    // The replaced record still takes one of the two places. The finish order is a, b, old c, d:
    // old c pushes out a, and d pushes out b. Forgetting must go by record and not by ID alone, or
    // old c's turn would remove the newer "c".
    executor->recordFinished(oldC);
    finish("d");
    EXPECT_FALSE(executor->GetSubmission("a").second);  // oldest finished, forgotten first
    EXPECT_FALSE(executor->GetSubmission("b").second);
    EXPECT_TRUE(executor->GetSubmission("c").second);  // the newer "c" is still queued
    EXPECT_NE(executor->GetSubmission("c").first, oldC);
    EXPECT_TRUE(executor->GetSubmission("d").second);
    EXPECT_TRUE(executor->GetSubmission("e").second);  // queued: never forgotten
}

TEST(CodeExecutor, ZeroBoundKeepsEveryFinishedRecord) {
    auto executor = executorWithCapacity(10, 0);
    for (const char* id : {"a", "b", "c"}) {
        ASSERT_TRUE(executor->SubmitCode(record(id)).ok());
        // Were the bound of 0 taken as a literal count, each record would vanish here as it
        // finished.
        executor->recordFinished(executor->GetSubmission(id).first);
    }
    for (const char* id : {"a", "b", "c"}) {
        EXPECT_TRUE(executor->GetSubmission(id).second);
    }
}

// Records of 100 KiB of code against a budget of 350 KiB: three fit, a fourth only once a
// finished one can be forgotten, oldest first; output counts once a record has finished.
TEST(CodeExecutor, ByteBudgetForgetsFinishedRecordsThenRefusesLiveWork) {
    // The budget is 358,400 bytes and each record carries 102,400 bytes of code: three come to
    // 307,200, a fourth would make 409,600.
    auto executor = executorWithCapacity(100, 0, 350 << 10);
    auto big = [](std::string id) {
        auto submission = record(std::move(id));
        // The code is enlarged before submission, so its size counts from admission on.
        submission->Update([](models::CodeSubmission& s) { s.Code = std::string(100 << 10, 'x'); });
        return submission;
    };
    auto finish = [&](const std::string& id, std::size_t outputBytes = 0) {
        auto [submission, found] = executor->GetSubmission(id);
        ASSERT_TRUE(found) << id;
        submission->Update([&](models::CodeSubmission& s) {
            s.Status = "completed";
            s.Output = std::string(outputBytes, 'o');
        });
        executor->recordFinished(submission);
    };
    auto stored = [&](const std::string& id) { return executor->GetSubmission(id).second; };
    for (const char* id : {"a", "b", "c"}) {
        ASSERT_TRUE(executor->SubmitCode(big(id)).ok()) << id;
    }
    // Only live work: refused at once, nothing stored, and the caller may try again later.
    auto refused = executor->SubmitCode(big("x"));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().retryLater);
    EXPECT_FALSE(stored("x"));
    bool admitted = false;
    // The asynchronous form reports the refusal through its result, and the callback is not
    // called.
    EXPECT_FALSE(executor->SubmitCodeAsync(big("y"), [&](const std::string&) { admitted = true; }));
    EXPECT_FALSE(admitted);

    finish("a");
    finish("b");
    // a, b and c hold 300 KiB of code. Forgetting a leaves 200 and d brings it back to 300, so b
    // can stay: no more is dropped than the new record needs.
    ASSERT_TRUE(executor->SubmitCode(big("d")).ok());
    EXPECT_FALSE(stored("a"));  // the oldest finished record made room
    EXPECT_TRUE(stored("b"));
    ASSERT_TRUE(executor->SubmitCode(big("e")).ok());
    EXPECT_FALSE(stored("b"));
    // c, d and e are all unfinished, so nothing can be dropped for f, and the refusal leaves the
    // three in place.
    EXPECT_FALSE(executor->SubmitCode(big("f")).ok());
    for (const char* id : {"c", "d", "e"}) {
        EXPECT_TRUE(stored(id)) << id;
    }
    // c's output takes its record past the budget beside d and e: it goes as it finishes.
    finish("c", 200 << 10);
    EXPECT_FALSE(stored("c"));
    finish("d");
    EXPECT_TRUE(stored("d"));
    ASSERT_TRUE(executor->SubmitCode(big("g")).ok());
    EXPECT_TRUE(stored("d"));  // room enough without forgetting it
}

}  // namespace
}  // namespace tavrel::executor
