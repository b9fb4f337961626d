#pragma once

#include <boost/asio/compose.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <memory>
#include <string>

namespace tavrel::http {

// The TCP stream under a WebSocket connection. It passes everything through, except that the
// first write, which is the 101 reply, loses its "Server" line: Beast always writes one and the
// reply must carry only Upgrade, Connection and Sec-WebSocket-Accept.
class UpgradeStream {
  public:
    using executor_type = boost::beast::tcp_stream::executor_type;

    explicit UpgradeStream(boost::beast::tcp_stream stream) : inner_(std::move(stream)) {}

    executor_type get_executor() { return inner_.get_executor(); }
    boost::beast::tcp_stream& inner() { return inner_; }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return inner_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        if (replyWritten_) {
            return inner_.async_write_some(buffers, std::forward<Handler>(handler));
        }
        replyWritten_ = true;
        const std::size_t size = boost::asio::buffer_size(buffers);
        auto reply = std::make_shared<std::string>(boost::beast::buffers_to_string(buffers));
        dropServerLine(*reply);
        return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
            [this, reply, size, started = false](auto& self, boost::system::error_code ec = {},
                                                 std::size_t = 0) mutable {
                if (!started) {
                    started = true;
                    boost::asio::async_write(inner_, boost::asio::buffer(*reply), std::move(self));
                    return;
                }
                // The caller asked to write `size` bytes; all of them are accounted for.
                self.complete(ec, ec ? 0 : size);
            },
            handler, inner_);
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

    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, UpgradeStream& stream,
                               Handler&& handler) {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.inner_.socket(), std::forward<Handler>(handler));
    }

  private:
    static void dropServerLine(std::string& reply) {
        const std::size_t start = reply.find("\r\nServer:");
        if (start == std::string::npos) {
            return;
        }
        const std::size_t end = reply.find("\r\n", start + 2);
        if (end != std::string::npos) {
            reply.erase(start, end - start);
        }
    }

    boost::beast::tcp_stream inner_;
    bool replyWritten_ = false;
};

}  // namespace tavrel::http
