/*
 * Exercises a bounded queue of input lines: offers are refused once it is full or closed, and
 * takes hand items back in order until it is drained. Most tests stay on one thread and walk the
 * queue through those states step by step. The last two take on a second thread and join it before
 * reading what it stored, because those variables have no lock of their own.
 */
#include "engine/input_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::engine {
namespace {

using namespace std::chrono_literals;

TEST(InputQueueTest, DefaultCapacityIsTen) {
    EXPECT_EQ(InputQueue().Capacity(), 10u);
}

TEST(InputQueueTest, OffersFailWhenFullAndSucceedAgainAfterTake) {
    // With capacity 0 the fill loop does nothing, so the very first offer is refused, and the
    // take-and-refill half is skipped because there is nothing to take.
    for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{10}}) {
        SCOPED_TRACE(cap);
        InputQueue q(cap);
        for (std::size_t i = 0; i < cap; ++i) {
            EXPECT_TRUE(q.TryOffer(std::to_string(i)));
        }
        EXPECT_FALSE(q.TryOffer("overflow"));
        EXPECT_EQ(q.Size(), cap);
        if (cap > 0) {
            EXPECT_EQ(q.TryTake(), "0");
            EXPECT_TRUE(q.TryOffer("again"));
            EXPECT_EQ(q.Size(), cap);
        }
    }
}

// The bytes waiting stay within the bound whatever is offered; taking a line makes room again.
TEST(InputQueueTest, BytesWaitingStayWithinTheBound) {
    using Offered = InputQueue::Offered;
    EXPECT_EQ(InputQueue().MaxBytes(), std::size_t{1} << 20);
    InputQueue q(10, 100);
    // The rows share one queue, so their order matters. 60 + 41 would be 101 bytes and is refused,
    // while 60 + 40 lands exactly on the bound of 100 and fits. A line of 101 bytes is over the
    // bound by itself, which gets its own outcome.
    const struct {
        std::string line;
        Offered outcome;
        std::size_t bytesAfter;
    } offers[] = {
        {std::string(60, 'a'), Offered::kQueued, 60},
        {std::string(41, 'b'), Offered::kTooManyBytes, 60},
        {std::string(40, 'c'), Offered::kQueued, 100},
        {"", Offered::kQueued, 100},  // an empty line takes no bytes
        {"d", Offered::kTooManyBytes, 100},
        {std::string(101, 'e'), Offered::kTooLong, 100},
    };
    for (const auto& offer : offers) {
        SCOPED_TRACE(offer.line.size());
        EXPECT_EQ(q.Offer(offer.line), offer.outcome);
        EXPECT_EQ(q.Bytes(), offer.bytesAfter);
    }
    EXPECT_EQ(q.TryTake(), std::string(60, 'a'));
    EXPECT_EQ(q.Bytes(), 40u);
    EXPECT_EQ(q.Offer(std::string(60, 'f')), Offered::kQueued);
    q.SetMaxBytes(0);  // no bound on bytes; the bound on items stays
    EXPECT_EQ(q.Offer(std::string(1000, 'g')), Offered::kQueued);
    q.Close();
    EXPECT_EQ(q.Offer("h"), Offered::kClosed);
}

TEST(InputQueueTest, TakeDrainsInOrderThenReportsClosed) {
    InputQueue q;
    for (const char* item : {"a", "b", "c"}) {
        ASSERT_TRUE(q.TryOffer(item));
    }
    EXPECT_FALSE(q.IsClosed());
    q.Close();
    q.Close();  // idempotent
    EXPECT_TRUE(q.IsClosed());
    EXPECT_FALSE(q.TryOffer("d"));
    EXPECT_EQ(q.TakeFor(1h), "a");  // an item is there, so no wait
    EXPECT_EQ(q.TryTake(), "b");
    EXPECT_EQ(q.TakeFor(1h), "c");
    EXPECT_EQ(q.TakeFor(1h), std::nullopt);  // closed: returns at once
    EXPECT_EQ(q.TryTake(), std::nullopt);
}

TEST(InputQueueTest, EndOfInputQueuesBehindEarlierItemsAndCountsAgainstCapacity) {
    InputQueue q(3);
    ASSERT_TRUE(q.TryOffer("a"));
    ASSERT_TRUE(q.TryOfferEnd());
    ASSERT_TRUE(q.TryOffer("after"));  // the queue takes it; the writer refuses it
    EXPECT_FALSE(q.TryOfferEnd());     // full
    EXPECT_EQ(q.TryTake(), "a");
    // The end marker arrives as an item with a flag set, so it can be told from nullopt, which
    // means there was nothing to take.
    const auto end = q.TryTake();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->endOfInput);
    EXPECT_EQ(q.TryTake(), "after");
    q.Close();
    // The queue is empty again by now, so this refusal comes from the close and not from the
    // capacity.
    EXPECT_FALSE(q.TryOfferEnd());
}

TEST(InputQueueTest, TakeForTimesOutOnOpenEmptyQueue) {
    InputQueue q;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.TakeFor(20ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    // A timeout and a closed, drained queue both give nullopt; only IsClosed tells them apart.
    EXPECT_FALSE(q.IsClosed());
}

// The sleeps only make it likely the taker is already waiting; the results hold either way.
TEST(InputQueueTest, WaitingTakeWakesOnOfferAndOnClose) {
    InputQueue q;
    std::optional<InputItem> first;
    // Starts with a value so that nullopt at the end proves the second take returned and stored
    // it.
    std::optional<InputItem> second = InputItem("unset");
    std::jthread taker([&] {
        first = q.TakeFor(1h);
        second = q.TakeFor(1h);
    });
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(q.TryOffer("x"));
    std::this_thread::sleep_for(10ms);
    q.Close();
    taker.join();
    EXPECT_EQ(first, "x");
    EXPECT_EQ(second, std::nullopt);
}

TEST(InputQueueTest, ConcurrentOfferAndTakeKeepOrder) {
    constexpr int kItems = 2000;
    InputQueue q(3);
    std::vector<std::string> got;
    std::jthread taker([&] {
        // Ends on nullopt, which comes only once the queue is closed and the items left in it are
        // taken.
        while (true) {
            auto item = q.TakeFor(1h);
            if (!item) {
                break;
            }
            got.push_back(item->text);
        }
    });
    for (int i = 0; i < kItems; ++i) {
        while (!q.TryOffer(std::to_string(i))) {
            std::this_thread::yield();  // full: the offer must fail fast, never wait
        }
    }
    q.Close();
    taker.join();
    // Checked first, and fatally, so that indexing below stays in range.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) {
        ASSERT_EQ(got[i], std::to_string(i));
    }
}

}  // namespace
}  // namespace tavrel::engine
