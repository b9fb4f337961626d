/*
 * Lends connections so that at most size_ are open at once. acquire takes an idle one, or reserves
 * a place in open_ and connects outside the lock; release puts the connection back or, when it
 * broke, gives up its place. Both record whether the database could be reached, which decides if
 * the next connect is tried or refused, and both signal returned_ when a place frees up.
 */
#include "db/pool.hpp"

#include "utils/logger.hpp"

namespace tavrel::db {
namespace {

constexpr auto kFailFast = std::chrono::seconds(1);

}  // namespace

Pool::Pool(std::string url, std::size_t size) : url_(std::move(url)), size_(size) {}

bool Pool::Reachable() const {
    utils::MutexLock lock(mutex_);
    return reachable_;
}

std::string Pool::LastError() const {
    utils::MutexLock lock(mutex_);
    return lastError_;
}

Result<std::unique_ptr<Connection>> Pool::acquire() {
    {
        utils::UniqueLock lock(mutex_);
        const bool ready = returned_.wait_for(lock.native(), kCallLimit, [&]() REQUIRES(mutex_) {
            return !idle_.empty() || open_ < size_;
        });
        if (!ready) {
            return Error{"no database connection free within " +
                         std::to_string(kCallLimit.count()) + "s"};
        }
        if (!idle_.empty()) {
            auto connection = std::move(idle_.back());
            idle_.pop_back();
            return connection;
        }
        // Idle connections are lent before this check, so only a caller that needs a new one is
        // refused.
        if (!reachable_ && std::chrono::steady_clock::now() - lastFailure_ < kFailFast) {
            return Error{lastError_};
        }
        // With a size of 4 and 3 open, another caller now sees 4 and waits instead of opening a
        // fifth.
        ++open_;  // reserved while connecting, outside the lock
    }
    auto opened = Connection::Open(url_);
    utils::MutexLock lock(mutex_);
    if (!opened) {
        --open_;
        if (reachable_) {
            LOG_INFO("Database unreachable: {}", opened.error().message);
        }
        reachable_ = false;
        lastError_ = opened.error().message;
        lastFailure_ = std::chrono::steady_clock::now();
        // The reserved place is free again; without this a waiter could sit out its full 5 s.
        returned_.notify_one();
        return opened.error();
    }
    if (!reachable_) {
        LOG_INFO("Database reachable again");
    }
    reachable_ = true;
    lastError_.clear();
    return opened;
}

void Pool::release(std::unique_ptr<Connection> connection) {
    {
        utils::MutexLock lock(mutex_);
        if (connection->Broken()) {
            --open_;
            reachable_ = false;
            lastError_ = "database connection lost";
            lastFailure_ = std::chrono::steady_clock::now();
        } else {
            idle_.push_back(std::move(connection));
        }
    }
    returned_.notify_one();
    // A broken connection is closed here, outside the lock.
}

}  // namespace tavrel::db
