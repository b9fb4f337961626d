#include "api/status_lanes.hpp"

#include <algorithm>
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

    void wakeFirst(std::unique_ptr<db::Connection> connection) {
        Waiter* first = waiting.front();
        waiting.pop_front();
        *first->given = std::move(connection);
        first->woken = true;
        first->timer->cancel();
    }
    // Takes back a lent connection: a waiter gets it, or it waits idle; a broken one is dropped,
    // and a waiter may open another in its place.
    void giveBack(std::unique_ptr<db::Connection> connection) {
        if (connection->Broken()) {
            connection.reset();
            --open;
            if (!waiting.empty()) {
                wakeFirst(nullptr);
            }
            return;
        }
        if (!waiting.empty()) {
            wakeFirst(std::move(connection));
            return;
        }
        idle.push_back(std::move(connection));
    }
};

// A connection lent to one lookup, given back to its lane however the lookup ends.
class StatusLanes::Lent {
  public:
    Lent(Lane& lane, std::unique_ptr<db::Connection> connection)
        : lane_(&lane), connection_(std::move(connection)) {}
    Lent(Lent&& other) noexcept : lane_(other.lane_), connection_(std::move(other.connection_)) {}
    Lent& operator=(Lent&&) = delete;
    ~Lent() {
        if (connection_) {
            lane_->giveBack(std::move(connection_));
        }
    }
    db::Connection& operator*() const { return *connection_; }
    db::Connection* operator->() const { return connection_.get(); }
    // Given up on mid-statement: dropped instead of given back.
    void Drop() {
        connection_.reset();
        --lane_->open;
        if (!lane_->waiting.empty()) {
            lane_->wakeFirst(nullptr);
        }
    }

  private:
    Lane* lane_;
    std::unique_ptr<db::Connection> connection_;
};

StatusLanes::StatusLanes(std::shared_ptr<executor::CodeExecutor> executor)
    : executor_(std::move(executor)) {}

StatusLanes::~StatusLanes() = default;

StatusLanes::Lane& StatusLanes::laneOf(const asio::execution_context& context) {
    std::lock_guard lock(mutex_);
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
        if (lane.open < kConnections) {
            ++lane.open;
            // Opening is bounded by the lane's size, not by the waiting calls' bound, whose
            // place this lookup holds already.
            // Prepared there too, with a lookup of no record, so that each lookup here is one
            // round trip.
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
                --lane.open;
                co_return opened.error();
            }
            co_return Lent(lane, std::move(opened).value());
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        std::unique_ptr<db::Connection> given;
        Lane::Waiter waiter{&timer, &given};
        lane.waiting.push_back(&waiter);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (given) {
            co_return Lent(lane, std::move(given));
        }
        if (!waiter.woken) {
            lane.waiting.erase(std::find(lane.waiting.begin(), lane.waiting.end(), &waiter));
            co_return Error{"no database connection became free within " +
                            std::to_string(db::kCallLimit.count()) + "s"};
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
            co_return store::PgStore::StatusFrom(*step.value());
        }
        // The connection's socket, watched for this wait only: libpq owns it.
        asio::posix::stream_descriptor socket(executor, connection->Socket());
        asio::steady_timer timer(executor, deadline);
        const auto direction = connection->WantsWrite() ? asio::posix::descriptor_base::wait_write
                                                        : asio::posix::descriptor_base::wait_read;
        std::variant<std::monostate, std::monostate> ready;
        try {
            ready = co_await (socket.async_wait(direction, asio::use_awaitable) ||
                              timer.async_wait(asio::use_awaitable));
        } catch (const std::exception& e) {
            socket.release();
            connection.Drop();
            co_return store::PgStore::Unavailable(Error{e.what()});
        }
        socket.release();
        if (ready.index() == 1) {
            connection.Drop();
            co_return store::PgStore::Unavailable(Error{
                "database call timed out after " + std::to_string(db::kCallLimit.count()) + "s"});
        }
    }
}

}  // namespace tavrel::api
