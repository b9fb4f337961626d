#include "terminals/terminal_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "utils/logger.hpp"

namespace tavrel::terminals {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Read buffer kept between messages; a longer message's room is given back after it.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;

SafeWebSocketConn::SafeWebSocketConn(Stream stream, Clock::duration writeLimit)
    : stream_(std::move(stream)),
      writeLimit_(writeLimit),
      writeTimer_(stream_.get_executor()),
      closeTimer_(stream_.get_executor()) {
    // A close of the service's own (CloseAfter) waits this long for the client's answer.
    stream_.set_option(
        websocket::stream_base::timeout{kControlWriteLimit, websocket::stream_base::none(), false});
    // Called from inside a read, on the I/O thread, just before Beast writes its answer.
    stream_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        announceControlReply(kind, payload);
    });
}

void SafeWebSocketConn::announceControlReply(websocket::frame_type kind,
                                             beast::string_view payload) {
    if (kind == websocket::frame_type::ping) {
        // A pong with the ping's payload (at most 125 bytes, so the length fits the first byte).
        std::string pong{'\x8a', static_cast<char>(payload.size())};
        pong.append(payload.data(), payload.size());
        stream_.next_layer().ExpectControlReply(pong, pong, kControlWriteLimit);
        return;
    }
    if (kind != websocket::frame_type::close) {
        return;
    }
    // Beast echoes the client's code, or code 1000 when the client's close had none; the echo
    // must then carry no code either.
    const std::uint16_t code = stream_.reason().code;
    const std::uint16_t echoed = code == websocket::close_code::none
                                     ? static_cast<std::uint16_t>(websocket::close_code::normal)
                                     : code;
    const std::string frame{'\x88', '\x02', static_cast<char>(echoed >> 8),
                            static_cast<char>(echoed & 0xff)};
    stream_.next_layer().ExpectControlReply(
        frame, code == websocket::close_code::none ? std::string{'\x88', '\x00'} : frame,
        kControlWriteLimit);
}

void SafeWebSocketConn::ReleaseOnItsThread(std::shared_ptr<SafeWebSocketConn> connection) {
    auto executor = connection->stream_.get_executor();
    asio::post(executor, [connection = std::move(connection)] {});
}

void SafeWebSocketConn::QueueWrite(std::shared_ptr<const std::string> text, WriteDone done) {
    // The limit counts from now, so time spent behind earlier messages counts too.
    PendingWrite write{std::move(text), std::move(done), Clock::now() + writeLimit_};
    // On its own thread the write joins the queue at once. Posted from there it would run only
    // after the handler that posts it, behind writes that other threads post meanwhile: a
    // replay queued here would come after the live pushes that follow it.
    const auto executor = stream_.get_executor();
    if (const auto* own = executor.target<asio::io_context::executor_type>();
        own != nullptr && own->running_in_this_thread()) {
        enqueue(std::move(write), false);
        return;
    }
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), write = std::move(write)]() mutable {
                   self->enqueue(std::move(write), true);
               });
}

void SafeWebSocketConn::enqueue(PendingWrite write, bool mayStart) {
    if (broken_) {
        if (mayStart) {
            write.done(broken_);
        } else {
            asio::post(stream_.get_executor(),
                       [done = std::move(write.done), ec = broken_] { done(ec); });
        }
        return;
    }
    pending_.push_back(std::move(write));
    if (writing_) {
        return;
    }
    if (mayStart) {
        writeNext();
        return;
    }
    // The caller may hold a lock: the write starts from a handler of its own.
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        if (!self->writing_ && !self->pending_.empty() && !self->broken_) {
            self->writeNext();
        }
    });
}

void SafeWebSocketConn::writeNext() {
    writing_ = true;
    const std::uint64_t write = ++writesStarted_;
    writeTimer_.expires_at(pending_.front().deadline);
    writeTimer_.async_wait([self = shared_from_this(), write](boost::system::error_code ec) {
        if (!ec) {
            self->expire(write);
        }
    });
    stream_.text(true);
    stream_.async_write(asio::buffer(*pending_.front().text),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            self->writeFinished(ec);
                        });
}

void SafeWebSocketConn::writeFinished(boost::system::error_code ec) {
    writing_ = false;
    writeTimer_.cancel();
    if (broken_) {
        ec = broken_;  // the connection was closed under this write for taking too long
    } else if (ec) {
        broken_ = ec;
    }
    PendingWrite finished = std::move(pending_.front());
    pending_.pop_front();
    finished.done(ec);
    if (broken_) {
        // Nothing more can be written; the waiting messages fail now rather than one by one.
        auto rest = std::move(pending_);
        pending_.clear();
        for (auto& write : rest) {
            write.done(broken_);
        }
        return;
    }
    if (!pending_.empty()) {
        writeNext();
    }
}

void SafeWebSocketConn::expire(std::uint64_t write) {
    if (!writing_ || write != writesStarted_ || pending_.empty() || broken_) {
        return;  // that write has finished in the meantime
    }
    broken_ = beast::error::timeout;
    LOG_INFO("Closing a terminal that did not take a message within {} seconds",
             std::chrono::duration_cast<std::chrono::seconds>(writeLimit_).count());
    boost::system::error_code ignored;
    stream_.next_layer().inner().socket().shutdown(asio::socket_base::shutdown_both, ignored);
    stream_.next_layer().inner().socket().close(ignored);
}

void SafeWebSocketConn::CloseAfter(Clock::duration delay) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), delay] {
        if (self->closing_) {
            return;
        }
        self->closing_ = true;
        self->closeTimer_.expires_after(delay);
        self->closeTimer_.async_wait([self](boost::system::error_code ec) {
            if (ec || self->broken_) {
                return;
            }
            // Waits behind a write in progress; the stream's timeout bounds the handshake.
            self->stream_.async_close(websocket::close_code::normal,
                                      [self](boost::system::error_code) {});
        });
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
                self->readBuffer_.consume(self->readBuffer_.size());
                // One long message must not keep its room for the connection's life.
                if (self->readBuffer_.capacity() > kKeptReadBuffer) {
                    self->readBuffer_.shrink_to_fit();
                }
                onMessage(std::move(message));
            }
        },
        asio::detached);
}

}  // namespace tavrel::terminals
