#pragma once

#include <boost/asio/compose.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/connection_slot.hpp"

namespace tavrel::http {

// How long the client has to end the TCP stream after the closing handshake.
inline constexpr std::chrono::seconds kTeardownLimit{1};

// The TCP stream under a WebSocket connection. It passes everything through, with two
// exceptions that let the wire say what the service decides rather than what Beast does:
//  - the first write, the 101 reply, loses its "Server" line (Beast always writes one) and says
//    "Connection: Upgrade" (Beast writes "upgrade");
//  - a control reply announced with ExpectControlReply (a pong, a close echo, which Beast writes
//    from inside a read) is written under its own time limit, and may be replaced.
class UpgradeStream {
  public:
    using executor_type = boost::beast::tcp_stream::executor_type;

    // `slot`: the connection's place among the server's open connections, kept until the stream
    // is destroyed.
    explicit UpgradeStream(boost::beast::tcp_stream stream, ConnectionSlot slot = {})
        : slot_(std::move(slot)), inner_(std::move(stream)), closeTimer_(inner_.get_executor()) {}

    executor_type get_executor() { return inner_.get_executor(); }
    boost::beast::tcp_stream& inner() { return inner_; }

    // The next write of exactly `frame` is sent as `replacement`, and the connection is closed
    // when it has not been written within `limit`. Call on the stream's executor.
    void ExpectControlReply(std::string frame, std::string replacement,
                            std::chrono::steady_clock::duration limit) {
        expected_ = ControlReply{std::move(frame), std::move(replacement), limit};
    }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return inner_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        const std::size_t size = boost::asio::buffer_size(buffers);
        if (!replyWritten_) {
            replyWritten_ = true;
            auto reply = std::make_shared<std::string>(boost::beast::buffers_to_string(buffers));
            rewriteReply(*reply);
            return writeInstead(std::move(reply), size, std::nullopt,
                                std::forward<Handler>(handler));
        }
        if (expected_ && size == expected_->frame.size() &&
            boost::beast::buffers_to_string(buffers) == expected_->frame) {
            auto reply = std::make_shared<std::string>(std::move(expected_->replacement));
            const auto limit = expected_->limit;
            expected_.reset();
            return writeInstead(std::move(reply), size, limit, std::forward<Handler>(handler));
        }
        return inner_.async_write_some(buffers, std::forward<Handler>(handler));
    }

    friend void teardown(boost::beast::role_type role, UpgradeStream& stream,
                         boost::system::error_code& ec) {
        using boost::beast::websocket::teardown;
        teardown(role, stream.inner_.socket(), ec);
    }

    friend void beast_close_socket(UpgradeStream& stream) {
        boost::system::error_code ignored;
        stream.inner_.socket().close(ignored);
    }

    // After a close, Beast waits for the client to end the TCP stream, with no limit of its own:
    // a client that never does would keep the connection, and its terminal, for ever.
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, UpgradeStream& stream,
                               Handler&& handler) {
        using boost::beast::websocket::async_teardown;
        stream.closeWithin(kTeardownLimit);
        async_teardown(role, stream.inner_.socket(), std::forward<Handler>(handler));
    }

  private:
    struct ControlReply {
        std::string frame;
        std::string replacement;
        std::chrono::steady_clock::duration limit;
    };

    // Writes all of `bytes` in place of the caller's `size` bytes, which it reports as written;
    // with a limit, the connection is closed if the write has not finished by then.
    template <class Handler>
    auto writeInstead(std::shared_ptr<std::string> bytes, std::size_t size,
                      std::optional<std::chrono::steady_clock::duration> limit, Handler&& handler) {
        return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
            [this, bytes, size, limit, started = false](
                auto& self, boost::system::error_code ec = {}, std::size_t = 0) mutable {
                if (!started) {
                    started = true;
                    if (limit) {
                        closeWithin(*limit);
                    }
                    boost::asio::async_write(inner_, boost::asio::buffer(*bytes), std::move(self));
                    return;
                }
                if (limit) {
                    closeTimer_.cancel();
                }
                // The caller asked to write `size` bytes; all of them are accounted for.
                self.complete(ec, ec ? 0 : size);
            },
            handler, inner_);
    }

    // Closes the connection unless the timer is cancelled within `limit`. A control reply's
    // write and the teardown after a close never overlap, so one timer serves both.
    void closeWithin(std::chrono::steady_clock::duration limit) {
        closeTimer_.expires_after(limit);
        // The timer may have fired, its handler queued, when the stream is destroyed: the
        // handler then finds the stream's life token gone and touches nothing.
        closeTimer_.async_wait(
            [this, life = std::weak_ptr<void>(life_)](boost::system::error_code waited) {
                if (!waited && !life.expired()) {
                    boost::system::error_code ignored;
                    inner_.socket().close(ignored);
                }
            });
    }

    static void rewriteReply(std::string& reply) {
        const std::size_t start = reply.find("\r\nServer:");
        if (start != std::string::npos) {
            const std::size_t end = reply.find("\r\n", start + 2);
            if (end != std::string::npos) {
                reply.erase(start, end - start);
            }
        }
        constexpr std::string_view kBeastSpelling = "\r\nConnection: upgrade\r\n";
        if (const std::size_t at = reply.find(kBeastSpelling); at != std::string::npos) {
            reply.replace(at, kBeastSpelling.size(), "\r\nConnection: Upgrade\r\n");
        }
    }

    ConnectionSlot slot_;  // first, so that it is given back after the socket is closed
    boost::beast::tcp_stream inner_;
    // The limit of the control reply being written, or of the closing handshake.
    boost::asio::steady_timer closeTimer_;
    std::optional<ControlReply> expected_;
    bool replyWritten_ = false;
    // Expires with the stream; handlers of its timer hold weak copies. One I/O thread runs the
    // stream and its handlers, so the check and the use cannot interleave with the destruction.
    std::shared_ptr<void> life_ = std::make_shared<char>();
};

}  // namespace tavrel::http
