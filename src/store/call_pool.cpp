/*
 * Runs posted calls on worker threads that share one queue, one counter and one stop flag, all
 * under mutex_. Post adds to the queue, and each worker in run() takes the oldest entry, then
 * starts it outside the lock with an ok or an error. Stop only sets the flag and wakes the
 * workers; they still empty the queue before they exit, and the destructor joins them.
 */
#include "store/call_pool.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "store/pg_store.hpp"
#include "utils/logger.hpp"

namespace tavrel::store {
namespace {

Error unavailable() {
    return Error{std::string(PgStore::kUnavailableText), Error::Refusal::kUnavailable};
}

}  // namespace

CallPool::CallPool(Options options) : options_(options) {
    // Zero threads becomes one, since with no worker a posted call would never start.
    const std::size_t count = std::max<std::size_t>(options_.threads, 1);
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // A worker may enter run() before this constructor ends. That works because threads_ is
        // the last member declared, so the mutex, queue and flag already exist.
        threads_.emplace_back([this] { run(); });
    }
}

CallPool::~CallPool() {
    Stop();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void CallPool::Stop() {
    {
        utils::MutexLock lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

Result<void> CallPool::Post(Call call, Admission admission) {
    {
        utils::MutexLock lock(mutex_);
        if (stopping_) {
            return unavailable();
        }
        if (admission == Admission::kBounded) {
            // Held Places count here too. With maxWaiting 1024, a call is admitted at a count of
            // 1023 and refused at 1024.
            if (waitingBounded_ >= options_.maxWaiting) {
                return Error{std::string(kDatabaseBusyText), Error::Refusal::kDatabaseBusy};
            }
            ++waitingBounded_;
        }
        queued_.push_back({std::move(call), admission, std::chrono::steady_clock::now()});
    }
    changed_.notify_one();
    return {};
}

Result<CallPool::Place> CallPool::Hold() {
    utils::MutexLock lock(mutex_);
    if (stopping_) {
        return unavailable();
    }
    if (waitingBounded_ >= options_.maxWaiting) {
        return Error{std::string(kDatabaseBusyText), Error::Refusal::kDatabaseBusy};
    }
    ++waitingBounded_;
    return Place(this);
}

CallPool::Place::~Place() {
    // A default or moved-from Place has no pool and gives nothing back. Otherwise the pool must
    // outlive it.
    if (pool_ != nullptr) {
        utils::MutexLock lock(pool_->mutex_);
        --pool_->waitingBounded_;
    }
}

std::size_t CallPool::Waiting() const {
    utils::MutexLock lock(mutex_);
    return waitingBounded_;
}

void CallPool::run() {
    while (true) {
        // Declared inside the loop so that a finished call and its captures are destroyed before
        // the worker waits again.
        Queued next;
        bool stopping = false;
        {
            utils::UniqueLock lock(mutex_);
            changed_.wait(lock.native(),
                          [&]() REQUIRES(mutex_) { return stopping_ || !queued_.empty(); });
            if (queued_.empty()) {
                return;  // stopping, and every call has been started
            }
            next = std::move(queued_.front());
            queued_.pop_front();
            // The count drops when a worker takes the call, so running calls leave room for new
            // waiting ones.
            if (next.admission == Admission::kBounded) {
                --waitingBounded_;
            }
            stopping = stopping_;
        }
        Result<void> start;
        // Stopping is tested first, so it also turns away kAlways calls, which the wait limit
        // exempts. A wait of exactly waitLimit still runs.
        if (stopping) {
            start = unavailable();
        } else if (next.admission == Admission::kBounded &&
                   options_.waitLimit > std::chrono::steady_clock::duration::zero() &&
                   std::chrono::steady_clock::now() - next.posted > options_.waitLimit) {
            start = unavailable();
        }
        // The top of this thread: nothing a call throws may end the process.
        try {
            next.call(std::move(start));
        } catch (const std::exception& e) {
            LOG_INFO("A store call failed: {}", e.what());
        } catch (...) {
            LOG_INFO("A store call failed");
        }
    }
}

}  // namespace tavrel::store
