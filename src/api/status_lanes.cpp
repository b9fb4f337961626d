#include "api/status_lanes.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <utility>
#include <vector>

#include "api/store_call.hpp"
#include "store/pg_store.hpp"

namespace tavrel::api {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The waits raced against each other end as values: the loser's cancellation thrown as an
// exception would cost an unwind on every lookup. Whichever completes first wins; a failed
// socket wait is found by the next Progress.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

namespace {

Error noConnection() {
    return Error{"no database connection became free within " +
                 std::to_string(db::kCallLimit.count()) + "s"};
}

}  // namespace

// One I/O context's connections. Touched only on that context's thread.
struct StatusLanes::Lane {
    // A lookup waiting for a connection: woken by its timer's cancel, with a connection handed
    // over in `given`, or with none (a connection was dropped: it may open one itself).
    struct Waiter {
        asio::steady_timer* timer;
        std::unique_ptr<db::Connection>* given;
        bool woken = false;
    };
    std::vector<std::unique_ptr<db::Connection>> idle;
    std::size_t open = 0;  // idle, lent and being opened
    std::deque<Waiter*> waiting;

    // A connection is gone (dropped, or its opening failed): a waiter may open one in its place.
    void Dropped() {
        --open;
        if (!waiting.empty()) {
            WakeFirst(nullptr);
        }
    }
    void WakeFirst(std::unique_ptr<db::Connection> connection) {
        Waiter* first = waiting.front();
        waiting.pop_front();
        *first->given = std::move(connection);
        first->woken = true;
        first->timer->cancel();
    }
    // Takes back a lent connection: a waiter gets it, or it waits idle; a broken one is dropped,
    // and a waiter may open another in its place.
    void GiveBack(std::unique_ptr<db::Connection> connection) {
        if (connection->Broken()) {
            connection.reset();
            Dropped();
            return;
        }
        if (!waiting.empty()) {
            WakeFirst(std::move(connection));
            return;
        }
        idle.push_back(std::move(connection));
    }
};

// A connection lent to one lookup. Given back to its lane only once the lookup has its whole
// answer (Keep); however else the lookup ends (an error, its bound, its frame destroyed with its
// I/O context) the connection may still hold a statement, a refused prepared plan or a broken
// socket, and it is dropped.
class StatusLanes::Lent {
  public:
    Lent(Lane& lane, std::unique_ptr<db::Connection> connection)
        : lane_(&lane), connection_(std::move(connection)) {}
    Lent(Lent&& other) noexcept
        : lane_(other.lane_), connection_(std::move(other.connection_)), kept_(other.kept_) {}
    Lent& operator=(Lent&&) = delete;
    ~Lent() {
        if (!connection_) {
            return;
        }
        if (kept_) {
            lane_->GiveBack(std::move(connection_));
        } else {
            connection_.reset();
            lane_->Dropped();
        }
    }
    db::Connection* operator->() const { return connection_.get(); }
    void Keep() { kept_ = true; }

  private:
    Lane* lane_;
    std::unique_ptr<db::Connection> connection_;
    bool kept_ = false;
};

// The socket of a lent connection, watched for one wait: libpq owns the descriptor, so it is
// released, never closed, however the wait ends.
class Watched {
  public:
    Watched(const asio::any_io_executor& executor, int fd) : socket_(executor, fd) {}
    ~Watched() { (void)socket_.release(); }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    asio::posix::stream_descriptor& operator*() { return socket_; }

  private:
    asio::posix::stream_descriptor socket_;
};

StatusLanes::StatusLanes(std::shared_ptr<executor::CodeExecutor> executor)
    : executor_(std::move(executor)) {}

StatusLanes::~StatusLanes() = default;

StatusLanes::Lane& StatusLanes::laneOf(const asio::execution_context& context) {
    utils::MutexLock lock(mutex_);
    auto& lane = lanes_[&context];
    if (!lane) {
        lane = std::make_unique<Lane>();
    }
    return *lane;
}

asio::awaitable<Result<StatusLanes::Lent>> StatusLanes::connection(Lane& lane) {
    const auto deadline = std::chrono::steady_clock::now() + db::kCallLimit;
    while (true) {
        if (!lane.idle.empty()) {
            auto connection = std::move(lane.idle.back());
            lane.idle.pop_back();
            co_return Lent(lane, std::move(connection));
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            co_return noConnection();
        }
        const Opening opening = lane.open < kConnections ? mayOpen() : Opening::kBusy;
        if (opening == Opening::kFailed) {
            co_return Error{"the last database connection could not be opened"};
        }
        if (opening == Opening::kBusy && lane.open == 0) {
            // Nothing of this lane's to wait for: try again shortly.
            asio::steady_timer pause(co_await asio::this_coro::executor,
                                     std::min(deadline, now + std::chrono::milliseconds(5)));
            boost::system::error_code ignored;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            continue;
        }
        if (opening == Opening::kYes) {
            ++lane.open;
            // On the pool, bounded by kOpening rather than by the waiting calls' bound (whose
            // place this lookup holds already); the lookup is prepared there too, with a lookup
            // of no record, so that each lookup here is one round trip.
            auto open = [url = executor_->Config().Database.URL]()
                -> Result<std::unique_ptr<db::Connection>> {
                auto opened = db::Connection::Open(url);
                if (!opened) {
                    return opened.error();
                }
                if (auto prepared = opened.value()->Exec(store::PgStore::StatusStatement(),
                                                         store::PgStore::StatusParams(""));
                    !prepared) {
                    return prepared.error();
                }
                return opened;
            };
            auto opened = co_await StoreCall(executor_->StoreCalls(), std::move(open),
                                             store::CallPool::Admission::kAlways);
            if (!opened) {
                lane.Dropped();
                noteOpened(false);
                co_return opened.error();
            }
            noteOpened(true);
            co_return Lent(lane, std::move(opened).value());
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        std::unique_ptr<db::Connection> given;
        Lane::Waiter waiter{&timer, &given};
        // Out of the line however this wait ends, its frame destroyed with its context included.
        struct InLine {
            Lane& lane;
            Lane::Waiter* waiter;
            ~InLine() {
                if (auto it = std::find(lane.waiting.begin(), lane.waiting.end(), waiter);
                    it != lane.waiting.end()) {
                    lane.waiting.erase(it);
                }
            }
        } inLine{lane, &waiter};
        lane.waiting.push_back(&waiter);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (given) {
            co_return Lent(lane, std::move(given));
        }
        if (!waiter.woken) {
            co_return noConnection();
        }
        // A connection was dropped: its place may be this lookup's.
    }
}

asio::awaitable<StatusLanes::Status> StatusLanes::Lookup(std::string id) {
    auto self = shared_from_this();  // for as long as this lookup waits
    auto place = executor_->StoreCalls()->Hold();
    if (!place) {
        co_return place.error();
    }
    auto executor = co_await asio::this_coro::executor;
    Lane& lane = laneOf(asio::query(executor, asio::execution::context));
    auto lent = co_await connection(lane);
    {
        auto leaving = std::move(place).value();  // no longer waiting
    }
    if (!lent) {
        co_return store::PgStore::Unavailable(lent.error());
    }
    auto& connection = lent.value();
    if (auto sent =
            connection->Send(store::PgStore::StatusStatement(), store::PgStore::StatusParams(id));
        !sent) {
        co_return store::PgStore::Unavailable(sent.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + db::kCallLimit;
    while (true) {
        auto step = connection->Progress();
        if (!step) {
            co_return store::PgStore::Unavailable(step.error());
        }
        if (step.value()) {
            connection.Keep();
            co_return store::PgStore::StatusFrom(*step.value());
        }
        asio::steady_timer timer(executor, deadline);
        std::size_t ready = 0;
        try {
            Watched socket(executor, connection->Socket());
            using Wait = asio::posix::descriptor_base;
            // While part of the statement is unwritten, libpq asks to read too (the server may
            // be sending while it waits for the rest).
            if (connection->WantsWrite()) {
                ready = (co_await ((*socket).async_wait(Wait::wait_read, kNoThrow) ||
                                   (*socket).async_wait(Wait::wait_write, kNoThrow) ||
                                   timer.async_wait(kNoThrow)))
                            .index();
                ready = ready == 2 ? 1 : 0;
            } else {
                ready = (co_await ((*socket).async_wait(Wait::wait_read, kNoThrow) ||
                                   timer.async_wait(kNoThrow)))
                            .index();
            }
        } catch (const std::exception& e) {
            co_return store::PgStore::Unavailable(Error{e.what()});
        }
        if (ready == 1) {
            co_return store::PgStore::Unavailable(db::CallTimedOut());
        }
    }
}

StatusLanes::Opening StatusLanes::mayOpen() {
    utils::MutexLock lock(mutex_);
    if (failedAt_ && std::chrono::steady_clock::now() - *failedAt_ < kOpenPause) {
        return Opening::kFailed;
    }
    if (opening_ >= kOpening) {
        return Opening::kBusy;
    }
    ++opening_;
    return Opening::kYes;
}

void StatusLanes::noteOpened(bool opened) {
    utils::MutexLock lock(mutex_);
    --opening_;
    if (opened) {
        failedAt_.reset();
    } else {
        failedAt_ = std::chrono::steady_clock::now();
    }
}

}  // namespace tavrel::api
