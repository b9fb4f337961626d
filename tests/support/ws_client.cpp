/*
 * Provides two WebSocket clients for loopback tests. WsClient connects and shakes hands on the
 * caller's thread, then runs an io_context on its own thread, where a chain of reads fills a queue
 * that Next empties; Send and Drop post their work to that thread and block until it is done.
 * SilentWsClient has no such thread, so what the server sends piles up in the sockets until
 * ClosedByServer drains it.
 */
#include "ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <future>

#include <poll.h>
#include <sys/socket.h>

namespace tavrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Owned jointly by the client, its thread and the pending read handler. Once the thread runs, the
// stream and the buffer are used only there and need no lock.
struct WsClient::State {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;
    std::mutex mutex;  // guards messages and ended
    std::condition_variable changed;
    std::deque<std::string> messages;
    bool ended = false;

    void readNext(std::shared_ptr<State> self) {
        ws.async_read(buffer, [self](beast::error_code ec, std::size_t) {
            std::lock_guard lock(self->mutex);
            if (ec) {
                self->ended = true;
                self->changed.notify_all();
                return;
            }
            self->messages.push_back(beast::buffers_to_string(self->buffer.data()));
            // The next read appends to this buffer, so a message left in it would be joined to the
            // following one. That read is posted only after this, which keeps a single read
            // outstanding.
            self->buffer.consume(self->buffer.size());
            self->changed.notify_all();
            asio::post(self->ioc, [self] { self->readNext(self); });
        });
    }
};

WsClient::WsClient(std::uint16_t port, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers)
    : state_(std::make_shared<State>()) {
    auto& ws = state_->ws;
    beast::get_lowest_layer(ws).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Must be set before the handshake, which sends the request. A repeated name keeps its last
    // value, because set replaces the field.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) {
            request.set(name, value);
        }
    }));
    ws.handshake("localhost", target);
    // Starts the first read before the thread exists, so two threads never use the stream at once;
    // its handler runs once the thread does.
    state_->readNext(state_);
    thread_ = std::thread([state = state_] {
        // Kept running after the connection ends, so that Send and Drop still complete.
        auto guard = asio::make_work_guard(state->ioc);
        state->ioc.run();
    });
}

WsClient::~WsClient() {
    // Drop waits for a handler, so the loop must still be running here. Only then is it stopped,
    // which makes run return in spite of the work guard and lets the join finish.
    Drop();
    state_->ioc.stop();
    thread_.join();
}

std::optional<std::string> WsClient::Next(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit,
                             [&] { return !state_->messages.empty() || state_->ended; });
    // Messages queued before the connection ended are still handed out. Nullopt means that nothing
    // came in time or that the stream ended with the queue empty; Ended tells which.
    if (state_->messages.empty()) {
        return std::nullopt;
    }
    std::string message = std::move(state_->messages.front());
    state_->messages.pop_front();
    return message;
}

bool WsClient::Send(const std::string& message, bool binary) {
    std::promise<bool> done;
    auto result = done.get_future();
    // The handlers refer to the caller's message and promise, which stay alive because this call
    // blocks until the write completes. Calls must not overlap, as the stream allows one write at
    // a time.
    asio::post(state_->ioc, [this, &message, binary, &done] {
        state_->ws.binary(binary);
        state_->ws.async_write(asio::buffer(message),
                               [&done](beast::error_code ec, std::size_t) { done.set_value(!ec); });
    });
    return result.get();
}

void WsClient::Drop() {
    std::promise<void> done;
    auto result = done.get_future();
    asio::post(state_->ioc, [this, &done] {
        beast::error_code ignored;
        // Closes the TCP socket with no WebSocket close frame. The pending read then fails and
        // sets `ended`, possibly a little after this call returns.
        beast::get_lowest_layer(state_->ws).socket().close(ignored);
        done.set_value();
    });
    result.wait();
}

bool WsClient::Ended() {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

struct SilentWsClient::State {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
};

SilentWsClient::SilentWsClient(std::uint16_t port, const std::string& target)
    : state_(std::make_unique<State>()) {
    auto& socket = beast::get_lowest_layer(state_->ws).socket();
    // Opened by hand because the buffer option needs an existing socket, and connect would
    // otherwise open it too late.
    socket.open(asio::ip::tcp::v4());
    // Set before connecting, so that the window the client offers stays this small.
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    state_->ws.handshake("localhost", target);
}

SilentWsClient::~SilentWsClient() = default;

bool SilentWsClient::ClosedByServer(std::chrono::milliseconds limit) {
    // Drains what the server managed to send, until the end of the stream or the limit.
    auto& socket = beast::get_lowest_layer(state_->ws).socket();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{socket.native_handle(), POLLIN, 0};
        // Waiting in steps of 100 ms brings the loop back to its deadline even when the server
        // sends nothing.
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        // Reads raw bytes beneath the WebSocket layer, so a close frame is just more data; only
        // the end of the TCP stream or an error counts as closed.
        const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            return true;  // end of stream, or reset
        }
    }
    return false;
}

}  // namespace tavrel::testing
