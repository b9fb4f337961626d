/*
 * Serialises writes to one WebSocket stream and runs its read loop, both on the stream's executor.
 * Writers on other threads post into pending_, and each completed write starts the next. Handlers
 * and the read coroutine hold a shared_ptr to the connection, so it must already be owned by one
 * before these methods are called.
 */
#include "executor/terminal_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <future>

#include "models/json_writer.hpp"

namespace tavrel::executor {

namespace asio = boost::asio;
namespace beast = boost::beast;

SafeWebSocketConn::SafeWebSocketConn(Stream stream) : stream_(std::move(stream)) {}

Result<void> SafeWebSocketConn::WriteJSON(const models::WebSocketMessage& message) {
    return WriteText(models::EncodeJSON(message));
}

Result<void> SafeWebSocketConn::WriteText(std::string text) {
    std::lock_guard lock(mutex_);
    std::promise<boost::system::error_code> done;
    auto finished = done.get_future();
    // Capturing the promise by reference works because this call waits for the callback before
    // returning. On the I/O thread that wait would block the very thread that has to finish the
    // write.
    QueueWrite(std::make_shared<const std::string>(std::move(text)),
               [&done](const boost::system::error_code& ec) { done.set_value(ec); });
    auto ec = finished.get();
    if (ec) {
        return Error{ec.message()};
    }
    return {};
}

void SafeWebSocketConn::QueueWrite(std::shared_ptr<const std::string> text, WriteDone done) {
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), text = std::move(text), done = std::move(done)] {
                   self->pending_.push_back({text, done});
                   // A size of one means no write was in progress. If A and then B are queued, A
                   // starts at once, B sees size two and waits, and A's completion starts B.
                   if (self->pending_.size() == 1) {
                       self->writeNext();
                   }
               });
}

void SafeWebSocketConn::writeNext() {
    stream_.text(true);
    // The front entry stays in the deque until completion, because the buffer points into its text
    // and its presence marks a write as running.
    stream_.async_write(asio::buffer(*pending_.front().text),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            PendingWrite finished = std::move(self->pending_.front());
                            self->pending_.pop_front();
                            finished.done(ec);
                            // The chain goes on after an error too, so the callbacks of later
                            // entries still run.
                            if (!self->pending_.empty()) {
                                self->writeNext();
                            }
                        });
}

void SafeWebSocketConn::StartReading(std::function<void(std::string)> onMessage,
                                     std::function<void(const std::string&)> onEnd) {
    auto self = shared_from_this();
    asio::co_spawn(
        stream_.get_executor(),
        [self, onMessage = std::move(onMessage),
         onEnd = std::move(onEnd)]() -> asio::awaitable<void> {
            while (true) {
                boost::system::error_code ec;
                co_await self->stream_.async_read(self->readBuffer_,
                                                  asio::redirect_error(asio::use_awaitable, ec));
                if (ec) {
                    onEnd(ec.message());
                    co_return;
                }
                std::string message = beast::buffers_to_string(self->readBuffer_.data());
                // Each read appends to the buffer, so without this the next message would begin
                // with the old one.
                self->readBuffer_.consume(self->readBuffer_.size());
                onMessage(std::move(message));
            }
        },
        asio::detached);
}

}  // namespace tavrel::executor
