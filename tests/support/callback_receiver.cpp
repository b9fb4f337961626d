/*
 * Runs a small HTTP server inside the test process and records what it is sent. One coroutine
 * accepts connections and starts another for each, which reads requests in a loop, records them
 * and answers after the optional hold. These coroutines share the receiver's single thread, so the
 * mutex is there for the test's threads, which read the record through the const methods. The
 * constructor listens before that thread starts, so the port is known and open to connections once
 * it returns.
 */
#include "callback_receiver.hpp"

#include <fcntl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <mutex>
#include <thread>

namespace tavrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

// `statuses` and `hold` are set before the thread starts and only read afterwards, so they need no
// lock. `io` comes before `acceptor`, which is built from it.
struct CallbackReceiverState {
    std::vector<int> statuses;
    std::chrono::milliseconds hold;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    mutable std::mutex mutex;  // guards the fields below
    std::vector<ReceivedCallback> received;
    std::size_t connections = 0;
};

namespace {

asio::awaitable<void> serve(CallbackReceiverState* s, tcp::socket socket) {
    beast::flat_buffer buffer;
    while (true) {
        bhttp::request<bhttp::string_body> request;
        auto [read, n] = co_await bhttp::async_read(socket, buffer, request,
                                                    asio::as_tuple(asio::use_awaitable));
        if (read) {
            co_return;
        }
        int status = 0;
        {
            // The request is recorded before the hold and the reply, so a test can see it while
            // the sender still waits. The block releases the lock before the next co_await, as a
            // suspended coroutine would keep the test's threads out.
            std::lock_guard lock(s->mutex);
            s->received.push_back({std::string(request.method_string()),
                                   std::string(request.target()),
                                   std::string(request[bhttp::field::content_type]),
                                   std::string(request["X-Signature-256"]), request.body(),
                                   std::chrono::steady_clock::now()});
            // Counts requests over all connections, and needs at least one status. With {500, 200}
            // the first request gets index min(1, 2) - 1 = 0, so 500, and the third min(3, 2) - 1
            // = 1, so 200.
            const std::size_t index = std::min(s->received.size(), s->statuses.size()) - 1;
            status = s->statuses[index];
        }
        if (s->hold.count() > 0) {
            asio::steady_timer wait(socket.get_executor(), s->hold);
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(status),
                                                     request.version()};
        // HTTP allows no body with these two.
        if (status != 204 && status != 304) {
            response.body() = "ok";
        }
        // Sets Content-Length, which tells a client on a kept connection where the reply ends.
        response.prepare_payload();
        response.keep_alive(request.keep_alive());
        auto [wrote, m] =
            co_await bhttp::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
        if (wrote || !request.keep_alive()) {
            co_return;
        }
    }
}
asio::awaitable<void> accept(CallbackReceiverState* s) {
    while (true) {
        auto [error, socket] =
            co_await s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error) {
            co_return;
        }
        // Not for the children the service under test starts.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        {
            std::lock_guard lock(s->mutex);
            ++s->connections;
        }
        asio::co_spawn(s->io, serve(s, std::move(socket)), asio::detached);
    }
}

}  // namespace

CallbackReceiver::CallbackReceiver(std::vector<int> statuses, std::chrono::milliseconds hold)
    : state_(std::make_shared<CallbackReceiverState>()) {
    state_->statuses = std::move(statuses);
    state_->hold = hold;
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(at.protocol());
    ::fcntl(state_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(at);
    state_->acceptor.listen();
    auto* s = state_.get();
    // Queued before the thread starts: with no work pending, run() would return at once.
    asio::co_spawn(state_->io, accept(s), asio::detached);
    state_->thread = std::thread([s] { s->io.run(); });
}

CallbackReceiver::~CallbackReceiver() {
    // stop() makes run() return without waiting for open connections or holds; the join keeps the
    // state alive until the thread is done with it.
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t CallbackReceiver::port() const {
    return state_->acceptor.local_endpoint().port();
}

std::string CallbackReceiver::Url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port()) + path;
}

std::size_t CallbackReceiver::Connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

std::vector<ReceivedCallback> CallbackReceiver::Received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::vector<ReceivedCallback> CallbackReceiver::WaitFor(std::size_t count,
                                                        std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto now = Received();
        if (now.size() >= count) {
            return now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, for a request that came during the final sleep. The result can hold fewer
    // than `count`.
    return Received();
}

}  // namespace tavrel::testing
