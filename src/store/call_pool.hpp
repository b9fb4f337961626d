#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "db/pg_connection.hpp"
#include "utils/mutex.hpp"
#include "utils/result.hpp"

namespace tavrel::store {

// What a caller is told when too many store calls already wait for a thread.
inline constexpr std::string_view kDatabaseBusyText = "Database busy";

// A fixed set of threads for the store calls that may wait on the database, so that the threads
// serving connections only ever wait on sockets. A call waits for a thread in posting order
// (with one thread, calls run one at a time in that order). The wait is bounded twice: at most
// Options::maxWaiting bounded calls wait at once (one more is refused at once), and a bounded
// call that waited longer than Options::waitLimit is not run, since its caller's own bound has
// passed by then. Thread-safe; Post never waits.
class CallPool {
  public:
    struct Options {
        // Enough that the clients of one instance can all be in flight: the store answers
        // concurrent calls together, so their parallelism is its throughput.
        std::size_t threads = 32;
        std::size_t maxWaiting = 1024;
        // Zero: a call waits for a thread as long as it takes.
        std::chrono::steady_clock::duration waitLimit = db::kCallLimit;
    };

    // Whether a call counts against the bounds.
    enum class Admission {
        kBounded,
        // Neither refused nor dropped for waiting: for calls that must happen once asked for
        // (a withdrawal; input relayed on a lane of its own), whose number is bounded elsewhere.
        kAlways,
    };

    // The call's start: ok when it is to do its work now, else why it must not (it waited past
    // Options::waitLimit, or the pool is stopping), with the database-unavailable text.
    using Call = std::function<void(Result<void> start)>;

    explicit CallPool(Options options);
    // Stops, then waits for the calls in progress to end.
    ~CallPool();
    CallPool(const CallPool&) = delete;
    CallPool& operator=(const CallPool&) = delete;

    // Queues `call`, which then runs exactly once on a thread of the pool. Refused (the call is
    // dropped, not run) with kDatabaseBusyText when Options::maxWaiting bounded calls already
    // wait and `admission` is kBounded, or with the database-unavailable text once the pool is
    // stopping. A call must not throw.
    Result<void> Post(Call call, Admission admission = Admission::kBounded);

    // A place among the waiting calls for a store call that waits elsewhere (on a connection
    // of its own), so that it counts against Options::maxWaiting like the calls queued here:
    // held until the Place goes. Refused as Post refuses a bounded call.
    class Place {
      public:
        Place() = default;
        explicit Place(CallPool* pool) : pool_(pool) {}
        Place(Place&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
        Place& operator=(Place&& other) noexcept {
            std::swap(pool_, other.pool_);
            return *this;
        }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();

      private:
        CallPool* pool_ = nullptr;
    };
    Result<Place> Hold();

    // Refuses every call from now on; those still waiting are started with an error. Never
    // waits.
    void Stop();

    // Bounded calls waiting for a thread now.
    std::size_t Waiting() const;

  private:
    struct Queued {
        Call call;
        Admission admission;
        std::chrono::steady_clock::time_point posted;
    };
    void run();

    const Options options_;

    mutable utils::Mutex mutex_;       // guards the fields below
    std::condition_variable changed_;  // queued, or stopping
    std::deque<Queued> queued_ GUARDED_BY(mutex_);
    std::size_t waitingBounded_ GUARDED_BY(mutex_) = 0;  // kBounded entries of queued_
    bool stopping_ GUARDED_BY(mutex_) = false;

    std::vector<std::thread> threads_;
};

}  // namespace tavrel::store
