/*
 * Checks the order, waiting, cancelling and closing of ExecQueue, both with a buffer and with
 * capacity 0, where an item passes straight from producer to consumer. Helper threads run in a
 * Harness, and WaitUntil polls the queue's counts of waiting producers or consumers, so a test
 * knows who is in line before it takes the next step. Asynchronous pushes report through a
 * CallbackLog. Results written by helper threads are plain variables in many tests, so those
 * threads are joined before the results are read.
 */
#include "store/exec_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrel::store {
namespace {

using Queue = ExecQueue<int>;

// Spins until pred holds. This is the handshake itself; the deadline only bounds a failing run.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The predicate is tried before the clock, so a condition that already holds succeeds whatever
    // the limit.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Owns the queue and its helper threads. Teardown closes the queue before joining, so a failed
// assertion cannot leave a helper blocked forever. Declare state the helpers touch before it.
struct Harness {
    explicit Harness(std::int64_t capacity) : q(capacity) {}
    ~Harness() {
        q.Close();
        for (std::jthread& t : threads) {
            // Tests often join a helper themselves, and joining a thread twice throws.
            if (t.joinable()) {
                t.join();
            }
        }
    }
    template <class F>
    std::jthread& Spawn(F f) {
        // The reference points into the vector, so a later Spawn may invalidate it by
        // reallocating. Tests that keep it spawn only one helper.
        return threads.emplace_back(std::move(f));
    }

    Queue q;
    std::vector<std::jthread> threads;
};

// Records what an asynchronous producer's callbacks saw.
struct CallbackLog {
    // Atomic because a callback runs on whichever thread admits or rejects the item, while the
    // test thread reads the counts.
    std::atomic<int> admitted{0};
    std::atomic<int> closed{0};
    // The plain fields are written before the matching counter is raised, so a thread that sees
    // the raised counter may read them.
    std::thread::id admittedOn;
    std::size_t sizeSeen = 0;
    int closedItem = -1;

    // The callback refers to both this log and the queue, so both must be alive for as long as the
    // push can still be admitted.
    std::function<void()> OnAdmitted(Queue& q) {
        return [this, &q] {
            admittedOn = std::this_thread::get_id();
            sizeSeen = q.Size();  // would deadlock if the callback ran under the queue's lock
            ++admitted;
        };
    }
    std::function<void(int)> OnClosed() {
        return [this](int item) {
            closedItem = item;
            ++closed;
        };
    }
};

// Carries only the capacity parameter. The fixtures derived from it are separate suites, so each
// can have its own list of capacities.
class ExecQueueCapacityTest : public ::testing::TestWithParam<std::int64_t> {};

TEST(ExecQueueTest, RejectsNegativeCapacity) {
    EXPECT_THROW(Queue(-1), std::invalid_argument);
    EXPECT_EQ(Queue(0).Capacity(), 0);
    EXPECT_EQ(Queue(7).Capacity(), 7);
}

// Capacity 0 is left out: with no consumer, the first Push on the test's only thread would wait
// forever.
class ExecQueueBufferedTest : public ExecQueueCapacityTest {};
INSTANTIATE_TEST_SUITE_P(Capacities, ExecQueueBufferedTest, ::testing::Values(1, 2, 5));

TEST_P(ExecQueueBufferedTest, FillsWithoutWaitingAndPopsInOrder) {
    const std::int64_t cap = GetParam();
    Queue q(cap);
    for (int i = 0; i < cap; ++i) {
        ASSERT_TRUE(q.Push(i));  // returning at all proves it did not wait
    }
    EXPECT_EQ(q.Size(), static_cast<std::size_t>(cap));
    for (int i = 0; i < cap; ++i) {
        EXPECT_EQ(q.TryPop(), i);
    }
    EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST_P(ExecQueueBufferedTest, PushBeyondCapacityWaitsForPop) {
    const std::int64_t cap = GetParam();
    std::atomic<bool> returned{false};
    Harness h(cap);
    for (int i = 0; i < cap; ++i) {
        ASSERT_TRUE(h.q.Push(i));
    }
    // With capacity 2 the buffer holds 0 and 1, and this producer waits with 2. Pop returns 0 and
    // moves 2 into the freed slot, so the size stays 2 and the rest come out as 1, 2.
    std::jthread& producer = h.Spawn([&] {
        EXPECT_TRUE(h.q.Push(static_cast<int>(cap)));
        returned = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return h.q.WaitingProducers() == 1; }));
    // Registered as waiting, so it cannot have returned: only Pop or Close admits it.
    EXPECT_FALSE(returned);
    EXPECT_EQ(h.q.Size(), static_cast<std::size_t>(cap));

    EXPECT_EQ(h.q.Pop(), 0);
    // Pop may return before the admitted producer has woken up and set the flag, so the flag is
    // checked only after the join.
    producer.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(h.q.Size(), static_cast<std::size_t>(cap));
    for (int i = 1; i <= cap; ++i) {
        EXPECT_EQ(h.q.TryPop(), i);
    }
}

TEST(ExecQueueTest, RendezvousPushReturnsOnlyWhenConsumerTakesIt) {
    std::atomic<bool> returned{false};
    Harness h(0);
    std::jthread& producer = h.Spawn([&] {
        EXPECT_TRUE(h.q.Push(42));
        returned = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return h.q.WaitingProducers() == 1; }));
    EXPECT_FALSE(returned);
    // An item still held by a waiting producer does not count towards the size.
    EXPECT_EQ(h.q.Size(), 0u);

    EXPECT_EQ(h.q.Pop(), 42);
    producer.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(h.q.TryPop(), std::nullopt);
}

TEST(ExecQueueTest, RendezvousHandsItemToWaitingConsumer) {
    std::optional<int> got;
    Harness h(0);
    std::jthread& consumer = h.Spawn([&] { got = h.q.Pop(); });
    ASSERT_TRUE(WaitUntil([&] { return h.q.WaitingConsumers() == 1; }));

    ASSERT_TRUE(h.q.Push(42));
    // The item went to the consumer, not into any buffer.
    EXPECT_EQ(h.q.WaitingConsumers(), 0u);
    EXPECT_EQ(h.q.TryPop(), std::nullopt);
    // The consumer writes got after its Pop returns, which may be later than the return of Push,
    // so it is read only after this join.
    consumer.join();
    EXPECT_EQ(got, 42);
}

class ExecQueueFairnessTest : public ExecQueueCapacityTest {};
INSTANTIATE_TEST_SUITE_P(Capacities, ExecQueueFairnessTest, ::testing::Values(0, 1, 3));

TEST_P(ExecQueueFairnessTest, WaitingProducersAdmittedInArrivalOrder) {
    constexpr int kProducers = 6;
    const std::int64_t cap = GetParam();
    Harness h(cap);
    for (int i = 0; i < cap; ++i) {
        // Fillers are negative (-1, -2, -3 for capacity 3), so they cannot be confused with the
        // producers' items 0 to 5.
        ASSERT_TRUE(h.q.Push(-1 - i));
    }
    for (int i = 0; i < kProducers; ++i) {
        h.Spawn([&h, i] { EXPECT_TRUE(h.q.Push(i)); });
        // The next producer starts only when this one is in line, which makes the arrival order
        // equal to i.
        ASSERT_TRUE(
            WaitUntil([&] { return h.q.WaitingProducers() == static_cast<std::size_t>(i + 1); }));
    }
    // Each of these pops also lets one waiting producer into the buffer. With capacity 3,
    // producers 0 to 2 are buffered after this loop and 3 to 5 still wait. With capacity 0 the
    // loop does nothing and the pops below take items straight from the line.
    for (int i = 0; i < cap; ++i) {
        EXPECT_EQ(h.q.Pop(), -1 - i);
    }
    for (int i = 0; i < kProducers; ++i) {
        EXPECT_EQ(h.q.Pop(), i);
    }
    EXPECT_EQ(h.q.WaitingProducers(), 0u);
}

TEST_P(ExecQueueFairnessTest, WaitingConsumersServedInArrivalOrder) {
    constexpr int kConsumers = 5;
    // Each consumer writes only its own element and the vector is never resized, so no lock is
    // needed.
    std::vector<std::optional<int>> got(kConsumers);
    Harness h(GetParam());
    for (int i = 0; i < kConsumers; ++i) {
        h.Spawn([&, i] { got[i] = h.q.Pop(); });
        ASSERT_TRUE(
            WaitUntil([&] { return h.q.WaitingConsumers() == static_cast<std::size_t>(i + 1); }));
    }
    for (int i = 0; i < kConsumers; ++i) {
        ASSERT_TRUE(h.q.Push(i));  // a waiting consumer takes it, so this never waits
    }
    for (std::jthread& t : h.threads) {
        t.join();
    }
    for (int i = 0; i < kConsumers; ++i) {
        EXPECT_EQ(got[i], i);
    }
}

TEST_P(ExecQueueFairnessTest, MixedPushAndPushAsyncShareOneLine) {
    const std::int64_t cap = GetParam();
    CallbackLog a;
    CallbackLog c;
    // An element stays empty until its Push returns, so a missing result differs from false.
    // Unlike the elements of a vector<bool>, these are separate objects that two threads may write
    // at once.
    std::vector<std::optional<bool>> blockingResult(2);
    Harness h(cap);
    for (int i = 0; i < cap; ++i) {
        ASSERT_TRUE(h.q.Push(-1 - i));
    }
    // Arrival order: async 0, blocking 1, async 2, blocking 3.
    h.q.PushAsync(0, a.OnAdmitted(h.q));
    h.Spawn([&] { blockingResult[0] = h.q.Push(1); });
    // The count is 2 because the asynchronous push waits in the same line. Only once the blocking
    // push has joined it may async 2 be added.
    ASSERT_TRUE(WaitUntil([&] { return h.q.WaitingProducers() == 2; }));
    h.q.PushAsync(2, c.OnAdmitted(h.q));
    h.Spawn([&] { blockingResult[1] = h.q.Push(3); });
    ASSERT_TRUE(WaitUntil([&] { return h.q.WaitingProducers() == 4; }));
    EXPECT_EQ(a.admitted, 0);
    EXPECT_EQ(c.admitted, 0);

    // Each pop admits the longest waiter (into the freed slot, or straight out when cap is 0), so
    // async 0 is admitted by the first pop and async 2 by the third, whatever the capacity.
    std::vector<int> expected;
    for (int i = 0; i < cap; ++i) {
        expected.push_back(-1 - i);
    }
    for (int i = 0; i < 4; ++i) {
        expected.push_back(i);
    }
    // With capacity 1 the pops return -1, 0, 1, 2, 3: the first frees the slot for async 0, the
    // second for blocking 1, the third for async 2. With capacity 0 the third pop takes 2 itself.
    // Either way the callback has run before Pop returns, so it can be checked at once.
    for (std::size_t k = 1; k <= expected.size(); ++k) {
        EXPECT_EQ(h.q.Pop(), expected[k - 1]);
        EXPECT_EQ(a.admitted, 1) << "after pop " << k;
        EXPECT_EQ(c.admitted, k >= 3 ? 1 : 0) << "after pop " << k;
    }
    for (std::jthread& t : h.threads) {
        t.join();
    }
    EXPECT_EQ(blockingResult[0], true);
    EXPECT_EQ(blockingResult[1], true);
}

class ExecQueueAsyncTest : public ExecQueueCapacityTest {};
INSTANTIATE_TEST_SUITE_P(Capacities, ExecQueueAsyncTest, ::testing::Values(0, 1));

TEST_P(ExecQueueAsyncTest, CallbackRunsOnCallerWhenAdmittedAtOnce) {
    const std::int64_t cap = GetParam();
    CallbackLog log;
    std::optional<int> got;
    Harness h(cap);
    // Without a buffer, a push is admitted at once only if a consumer is already waiting.
    if (cap == 0) {
        h.Spawn([&] { got = h.q.Pop(); });
        ASSERT_TRUE(WaitUntil([&] { return h.q.WaitingConsumers() == 1; }));
    }
    h.q.PushAsync(5, log.OnAdmitted(h.q), log.OnClosed());
    EXPECT_EQ(log.admitted, 1);  // before PushAsync returned
    EXPECT_EQ(log.admittedOn, std::this_thread::get_id());
    // With capacity 1 the callback sees its own item in the buffer, size 1. With capacity 0 the
    // item has gone to the consumer and the size is 0.
    EXPECT_EQ(log.sizeSeen, static_cast<std::size_t>(cap));  // already in place when called
    EXPECT_EQ(h.q.WaitingProducers(), 0u);
    if (cap == 0) {
        h.threads.front().join();
        EXPECT_EQ(got, 5);
    } else {
        EXPECT_EQ(h.q.TryPop(), 5);
    }
    EXPECT_EQ(log.admitted, 1);
    EXPECT_EQ(log.closed, 0);
}

TEST_P(ExecQueueAsyncTest, CallbackRunsOnConsumerThatAdmitsIt) {
    const std::int64_t cap = GetParam();
    CallbackLog log;
    std::optional<int> got;
    // Holds the count as the consumer saw it right after Pop, which proves that the callback ran
    // before Pop returned and not merely before the join. It stays -1 if the helper never got that
    // far.
    int admittedWhenPopReturned = -1;
    std::thread::id consumerId;
    Harness h(cap);
    // Fills the only slot so that the push below has to wait. With capacity 0 it waits anyway, as
    // there is no consumer.
    if (cap == 1) {
        ASSERT_TRUE(h.q.Push(0));
    }
    h.q.PushAsync(1, log.OnAdmitted(h.q), log.OnClosed());
    EXPECT_EQ(log.admitted, 0);
    EXPECT_EQ(h.q.WaitingProducers(), 1u);

    h.Spawn([&] {
         consumerId = std::this_thread::get_id();
         got = h.q.Pop();
         admittedWhenPopReturned = log.admitted;
     }).join();
    // With capacity 1 the consumer gets the older 0, and its pop moves 1 into the buffer. With
    // capacity 0 it takes 1 directly.
    EXPECT_EQ(got, cap == 0 ? 1 : 0);
    EXPECT_EQ(admittedWhenPopReturned, 1);
    EXPECT_EQ(log.admittedOn, consumerId);
    EXPECT_EQ(log.sizeSeen, static_cast<std::size_t>(cap));  // item buffered before the call
    if (cap == 1) {
        EXPECT_EQ(h.q.TryPop(), 1);
    }
    EXPECT_EQ(log.admitted, 1);
    EXPECT_EQ(log.closed, 0);
}

TEST(ExecQueueTest, CancelWithdrawsOnlyWaitingPushAsync) {
    CallbackLog cancelled;
    CallbackLog kept;
    CallbackLog immediate;
    // Declared after the logs and so destroyed before them: destroying a queue calls the closed
    // callbacks of pushes still waiting.
    Queue q(1);
    const auto admittedAtOnce = q.PushAsync(0, immediate.OnAdmitted(q));
    const auto t1 = q.PushAsync(1, cancelled.OnAdmitted(q), cancelled.OnClosed());
    const auto t2 = q.PushAsync(2, kept.OnAdmitted(q), kept.OnClosed());
    // The ticket of a push that was admitted withdraws nothing, so item 0 stays in the buffer and
    // is popped below.
    EXPECT_EQ(q.Cancel(admittedAtOnce), std::nullopt);

    EXPECT_EQ(q.Cancel(t1), 1);
    EXPECT_EQ(q.Cancel(t1), std::nullopt);
    EXPECT_EQ(q.WaitingProducers(), 1u);
    // This pop frees the slot for item 2, the only one still in line, and from then on its ticket
    // no longer cancels anything.
    EXPECT_EQ(q.Pop(), 0);
    EXPECT_EQ(q.Pop(), 2);
    EXPECT_EQ(q.Cancel(t2), std::nullopt);
    q.Close();
    // Neither count can be negative, so a sum of zero means that neither callback ran, not even on
    // Close.
    EXPECT_EQ(cancelled.admitted + cancelled.closed, 0);
    EXPECT_EQ(kept.admitted, 1);
    EXPECT_EQ(kept.closed, 0);
}

TEST(ExecQueueTest, CancelItemWithdrawsTheFirstWaitingPushAsyncOfThatItemOnly) {
    CallbackLog log;
    std::optional<bool> blockingResult;
    Harness h(1);
    ASSERT_TRUE(h.q.Push(0));
    std::jthread& producer = h.Spawn([&] { blockingResult = h.q.Push(5); });
    ASSERT_TRUE(WaitUntil([&] { return h.q.WaitingProducers() == 1; }));
    h.q.PushAsync(7, log.OnAdmitted(h.q), log.OnClosed());
    h.q.PushAsync(8, log.OnAdmitted(h.q), log.OnClosed());
    h.q.PushAsync(7, log.OnAdmitted(h.q), log.OnClosed());

    EXPECT_EQ(h.q.CancelItem(0), std::nullopt);  // buffered, no longer waiting
    EXPECT_EQ(h.q.CancelItem(5), std::nullopt);  // a blocking producer stays
    // The line is 5, 7, 8, 7. Cancelling by value removes the first 7 and leaves 5, 8, 7, which is
    // why three producers still wait.
    EXPECT_EQ(h.q.CancelItem(7), 7);
    EXPECT_EQ(h.q.WaitingProducers(), 3u);
    std::vector<int> taken;
    for (int i = 0; i < 4; ++i) {
        taken.push_back(h.q.Pop().value());
    }
    EXPECT_EQ(taken, (std::vector<int>{0, 5, 8, 7}));  // the later 7 kept its place
    EXPECT_EQ(h.q.CancelItem(7), std::nullopt);
    producer.join();
    EXPECT_EQ(blockingResult, true);
    // The three pushes share one log: 8 and the later 7 were admitted, and the cancelled 7 called
    // nothing.
    EXPECT_EQ(log.admitted, 2);
    EXPECT_EQ(log.closed, 0);
}

TEST(ExecQueueTest, CloseRejectsWaitingProducersAndKeepsBufferedItems) {
    CallbackLog waiting;
    CallbackLog late;
    std::optional<bool> blockingResult;
    Harness h(1);
    ASSERT_TRUE(h.q.Push(7));
    std::jthread& producer = h.Spawn([&] { blockingResult = h.q.Push(1); });
    ASSERT_TRUE(WaitUntil([&] { return h.q.WaitingProducers() == 1; }));
    h.q.PushAsync(2, waiting.OnAdmitted(h.q), waiting.OnClosed());

    h.q.Close();
    h.q.Close();  // idempotent: callbacks below still fire once
    producer.join();
    // This must be a real false, meaning that Push returned and reported the refusal. An empty
    // optional would mean that it never returned.
    EXPECT_EQ(blockingResult, false);
    EXPECT_EQ(waiting.closed, 1);
    EXPECT_EQ(waiting.closedItem, 2);
    EXPECT_EQ(waiting.admitted, 0);
    EXPECT_TRUE(h.q.IsClosed());

    EXPECT_FALSE(h.q.Push(3));
    h.q.PushAsync(4, late.OnAdmitted(h.q), late.OnClosed());
    // On a closed queue the rejection callback has already run when PushAsync returns.
    EXPECT_EQ(late.closed, 1);
    EXPECT_EQ(late.closedItem, 4);
    EXPECT_EQ(late.admitted, 0);

    EXPECT_EQ(h.q.Pop(), 7);
    // Once closed and drained, Pop returns nullopt where an open, empty queue would make it wait.
    EXPECT_EQ(h.q.Pop(), std::nullopt);
}

TEST(ExecQueueTest, CloseWakesWaitingConsumers) {
    constexpr int kConsumers = 3;
    // Starts at 0 rather than empty, so a final nullopt can only come from a Pop that returned.
    std::vector<std::optional<int>> got(kConsumers, 0);
    Harness h(2);
    for (int i = 0; i < kConsumers; ++i) {
        h.Spawn([&, i] { got[i] = h.q.Pop(); });
    }
    ASSERT_TRUE(WaitUntil([&] { return h.q.WaitingConsumers() == kConsumers; }));
    h.q.Close();
    for (std::jthread& t : h.threads) {
        t.join();
    }
    for (const auto& g : got) {
        EXPECT_EQ(g, std::nullopt);
    }
}

TEST(ExecQueueTest, DestructionRejectsWaitingPushAsync) {
    CallbackLog log;
    {
        Queue q(0);
        // With capacity 0 and no consumer this push can only wait, and the end of the scope must
        // reject it.
        q.PushAsync(9, log.OnAdmitted(q), log.OnClosed());
        EXPECT_EQ(log.closed, 0);
    }
    EXPECT_EQ(log.closed, 1);
    EXPECT_EQ(log.closedItem, 9);
    EXPECT_EQ(log.admitted, 0);
}

class ExecQueueStressTest : public ExecQueueCapacityTest {};
INSTANTIATE_TEST_SUITE_P(Capacities, ExecQueueStressTest, ::testing::Values(0, 1, 16));

// Half the producers block, half push asynchronously. Every item must arrive exactly once, and
// each consumer must see any one producer's items in that producer's order.
TEST_P(ExecQueueStressTest, EveryItemDeliveredExactlyOnceInProducerOrder) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kPerProducer = 1000;
    std::atomic<int> asyncAdmitted{0};
    // One list per consumer, so that they need no lock and the order can be judged for each
    // consumer separately.
    std::vector<std::vector<int>> received(kConsumers);
    Harness h(GetParam());
    for (int c = 0; c < kConsumers; ++c) {
        h.Spawn([&, c] {
            while (auto item = h.q.Pop()) {
                received[c].push_back(*item);
            }
        });
    }
    // Kept apart from the harness threads because producers finish by themselves, while consumers
    // run until Close. They are therefore joined at different points.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int s = 0; s < kPerProducer; ++s) {
                // The number encodes producer and step: producer 2 at step 5 sends 2005, and the
                // checks below get back 2005 / 1000 = 2 and 2005 % 1000 = 5.
                const int item = p * kPerProducer + s;
                if (p % 2 == 0) {
                    EXPECT_TRUE(h.q.Push(item));
                } else {
                    h.q.PushAsync(item, [&] { ++asyncAdmitted; });
                }
            }
        });
    }
    for (std::jthread& t : producers) {
        t.join();
    }
    constexpr int kAsyncTotal = kProducers / 2 * kPerProducer;
    // Joining the producers is not enough, since their asynchronous pushes may still be in line.
    // Close would reject those and their items would be lost, so it has to wait for all 4 / 2 *
    // 1000 = 2000 admissions.
    ASSERT_TRUE(WaitUntil([&] { return asyncAdmitted == kAsyncTotal; }));
    h.q.Close();  // consumers drain what is buffered, then stop
    for (std::jthread& t : h.threads) {
        t.join();
    }

    EXPECT_EQ(asyncAdmitted, kAsyncTotal);
    std::vector<int> seen(kProducers * kPerProducer, 0);
    for (const std::vector<int>& items : received) {
        // Starts afresh for each consumer, because one producer's items may be spread over several
        // lists and only the order within a list is promised. The -1 lets step 0 pass.
        std::vector<int> lastSeq(kProducers, -1);
        for (int item : items) {
            ++seen[item];
            const int p = item / kPerProducer;
            const int s = item % kPerProducer;
            EXPECT_LT(lastSeq[p], s) << "producer " << p << " reordered";
            lastSeq[p] = s;
        }
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // A count of 0 means a lost item, and 2 or more a duplicated one.
        ASSERT_EQ(seen[i], 1) << "item " << i;
    }
}

}  // namespace
}  // namespace tavrel::store
