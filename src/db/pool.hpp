#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/pg_connection.hpp"
#include "utils/mutex.hpp"

namespace tavrel::db {

// A bounded set of connections to one database, opened as they are needed. A connection that
// broke is dropped when it comes back and another is opened on the next use. While the
// database cannot be reached, a caller within a second of the last failed attempt is refused
// at once with that attempt's error, so that requests fail fast instead of each waiting out a
// connect.
class Pool {
  public:
    Pool(std::string url, std::size_t size);
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Runs fn(Connection&) on a connection of the pool, waiting at most kCallLimit for one.
    template <class Fn>
    auto With(Fn&& fn) -> decltype(fn(std::declval<Connection&>())) {
        auto connection = acquire();
        if (!connection) {
            return connection.error();
        }
        auto result = fn(*connection.value());
        release(std::move(connection).value());
        return result;
    }

    // Whether the last attempt to reach the database worked, and its error when not.
    bool Reachable() const;
    std::string LastError() const;

    const std::string& Url() const { return url_; }

  private:
    Result<std::unique_ptr<Connection>> acquire();
    void release(std::unique_ptr<Connection> connection);

    const std::string url_;
    const std::size_t size_;

    mutable utils::Mutex mutex_;  // guards the fields below
    std::condition_variable returned_;
    std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mutex_);
    std::size_t open_ GUARDED_BY(mutex_) = 0;  // idle and lent
    bool reachable_ GUARDED_BY(mutex_) = true;
    std::string lastError_ GUARDED_BY(mutex_);
    std::chrono::steady_clock::time_point lastFailure_ GUARDED_BY(mutex_){};
};

}  // namespace tavrel::db
