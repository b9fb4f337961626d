/*
 * Checks what a CallPool does with calls that cannot run at once: it refuses them, runs them later
 * in order, or starts them with an error. Each test holds the pool's one thread with a Blocker,
 * posts calls made by Started::Record, releases the thread, and then compares the log. Started is
 * declared outside the pool's scope, because the calls write to it until the pool is gone. The log
 * is read without its mutex only after that scope has ended.
 */
#include "store/call_pool.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::store {
namespace {

using namespace std::chrono_literals;
using Admission = CallPool::Admission;

// What each call was started with, in the order started.
struct Started {
    std::mutex mutex;  // guards log
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::optional<Error>>> log;

    // The call keeps a pointer to this object, so the object must outlive the pool. A normal start
    // is logged as nullopt, a failed one with its error.
    CallPool::Call Record(std::string name) {
        return [this, name = std::move(name)](Result<void> start) {
            std::lock_guard lock(mutex);
            log.emplace_back(name, start ? std::nullopt : std::optional<Error>(start.error()));
            changed.notify_all();
        };
    }
    // Waits (with a bound that only a hang reaches) until `count` calls have started.
    void WaitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        // The predicate counts calls logged before the wait began, so an early notification is not
        // lost.
        EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return log.size() >= count; }));
    }
};

// Occupies the pool's one thread until released.
class Blocker {
  public:
    // Returns only once the thread is inside the blocking call. Otherwise that call could still be
    // waiting itself and take one of the places the tests count.
    explicit Blocker(CallPool& pool) {
        // The call holds its own copy of the shared future, so its wait stays valid if the Blocker
        // is destroyed first, as happens at the end of each scope. A promise destroyed unset also
        // ends the wait, so a failed assertion does not hang the pool.
        auto released = release_.get_future().share();
        EXPECT_TRUE(pool.Post([this, released](Result<void>) {
            started_.set_value();
            released.wait();
        }));
        started_.get_future().wait();
    }
    void Release() { release_.set_value(); }

  private:
    std::promise<void> started_;
    std::promise<void> release_;
};

TEST(CallPool, PastTheWaitingBoundABoundedCallIsRefusedAtOnceAndTheRestRunInOrder) {
    Started started;
    {
        CallPool pool({1, 2, db::kCallLimit});
        Blocker blocker(pool);
        EXPECT_TRUE(pool.Post(started.Record("first")));
        EXPECT_TRUE(pool.Post(started.Record("second")));
        EXPECT_EQ(pool.Waiting(), 2u);
        auto refused = pool.Post(started.Record("third"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Database busy");
        EXPECT_EQ(refused.error().refusal, Error::Refusal::kDatabaseBusy);
        // Not counted against the bound, and never refused for it.
        EXPECT_TRUE(pool.Post(started.Record("withdrawal"), Admission::kAlways));
        EXPECT_EQ(pool.Waiting(), 2u);
        blocker.Release();
        // Waits inside the scope, so that all three calls start before the pool's teardown begins.
        started.WaitFor(3);
    }
    ASSERT_EQ(started.log.size(), 3u);
    const std::vector<std::string> order{"first", "second", "withdrawal"};
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(started.log[i].first, order[i]);
        EXPECT_FALSE(started.log[i].second.has_value()) << order[i];
    }
}

TEST(CallPool, ABoundedCallThatWaitedPastTheLimitIsNotRun) {
    Started started;
    {
        // The limit is 200 ms and the sleep below 400 ms, so both calls are overdue when the
        // thread comes free.
        CallPool pool({1, 16, 200ms});
        Blocker blocker(pool);
        EXPECT_TRUE(pool.Post(started.Record("bounded")));
        EXPECT_TRUE(pool.Post(started.Record("always"), Admission::kAlways));
        // Both have waited longer than the limit once the thread is free.
        std::this_thread::sleep_for(400ms);
        blocker.Release();
        started.WaitFor(2);
    }
    ASSERT_EQ(started.log.size(), 2u);
    // The overdue call still gets its turn, first in line, but is started with an error. The
    // kAlways call is just as late and starts normally.
    EXPECT_EQ(started.log[0].first, "bounded");
    ASSERT_TRUE(started.log[0].second.has_value());
    EXPECT_EQ(started.log[0].second->message, "Database unavailable");
    EXPECT_EQ(started.log[0].second->refusal, Error::Refusal::kUnavailable);
    EXPECT_EQ(started.log[1].first, "always");
    EXPECT_FALSE(started.log[1].second.has_value());
}

TEST(CallPool, StoppingStartsTheWaitingCallsWithAnErrorAndRefusesNewOnes) {
    Started started;
    {
        CallPool pool({1, 16, db::kCallLimit});
        Blocker blocker(pool);
        EXPECT_TRUE(pool.Post(started.Record("bounded")));
        EXPECT_TRUE(pool.Post(started.Record("always"), Admission::kAlways));
        // Called while the thread is still held, so Stop must return without waiting for the
        // running call, or Release would never be reached.
        pool.Stop();
        auto refused = pool.Post(started.Record("late"), Admission::kAlways);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Database unavailable");
        // No WaitFor follows: the pool's destruction must itself see the waiting calls started.
        blocker.Release();
    }
    ASSERT_EQ(started.log.size(), 2u);
    for (const auto& [name, error] : started.log) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->message, "Database unavailable");
    }
}

}  // namespace
}  // namespace tavrel::store
