#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/pg_connection.hpp"
#include "executor/code_executor.hpp"
#include "utils/mutex.hpp"
#include "utils/result.hpp"

namespace tavrel::api {

// Status lookups with a database, run on the requesting I/O thread itself: each I/O context
// keeps up to kConnections database connections of its own and drives them from its event loop
// (the statement sent, the socket awaited, the answer read), so that a lookup costs no hand-off
// to another thread and the I/O thread still waits only on sockets. A context's connection is
// opened when it first needs one, on the executor's store-call pool (opening may wait on a name
// lookup). The bounds are every store call's: a lookup holds a place among the pool's waiting
// calls until it has a connection (past the bound: 503 "Database busy" at once), waits for a
// connection at most db::kCallLimit and for its statement as long (a connection given up on
// mid-statement is dropped).
class StatusLanes : public std::enable_shared_from_this<StatusLanes> {
  public:
    static constexpr std::size_t kConnections = 2;
    // Connections being opened at once, for all contexts: opening waits on the store-call pool's
    // threads, which the other store calls need too (a lookup past it waits for a connection of
    // its lane, or tries again shortly). After an opening failed, none is tried for kOpenPause
    // (lookups needing one answer 503 at once), as the connection pool does.
    static constexpr std::size_t kOpening = 4;
    static constexpr auto kOpenPause = std::chrono::seconds(1);
    using Status = Result<std::optional<std::string>>;

    // `executor` has a database (StoreCalls() is not null).
    explicit StatusLanes(std::shared_ptr<executor::CodeExecutor> executor);
    ~StatusLanes();
    StatusLanes(const StatusLanes&) = delete;
    StatusLanes& operator=(const StatusLanes&) = delete;

    // The status of the record stored under `id` (none when there is none), or why it cannot
    // be told. Runs on the calling coroutine's I/O context, which runs on one thread.
    boost::asio::awaitable<Status> Lookup(std::string id);

  private:
    struct Lane;
    class Lent;
    Lane& laneOf(const boost::asio::execution_context& context);
    boost::asio::awaitable<Result<Lent>> connection(Lane& lane);

    // Whether a connection may be opened now (counted as opening when so), and its outcome.
    enum class Opening { kYes, kBusy, kFailed };
    Opening mayOpen();
    void noteOpened(bool opened);

    const std::shared_ptr<executor::CodeExecutor> executor_;
    utils::Mutex mutex_;  // guards the fields below; each Lane is its context's thread's alone
    std::map<const boost::asio::execution_context*, std::unique_ptr<Lane>> lanes_
        GUARDED_BY(mutex_);
    std::size_t opening_ GUARDED_BY(mutex_) = 0;
    std::optional<std::chrono::steady_clock::time_point> failedAt_ GUARDED_BY(mutex_);
};

}  // namespace tavrel::api
