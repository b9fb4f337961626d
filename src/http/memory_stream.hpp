#pragma once

// A connection's server side in memory, under the in-memory serving (memory_serving.hpp) and a
// WebSocket stream in the fuzz targets. Part of tavrel_http_memory, which the service binary does
// not link.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel::http {

namespace asio = boost::asio;

// Reads take the bytes the client sent, then the end of the stream; writes are appended to what
// the client receives. Each asynchronous operation completes through the executor, never within
// the call that starts it, as a socket's do. Lighter than Beast's test stream (no shared state
// under a mutex, no operation on the heap), which is what a fuzz target runs for every input.
// Not thread-safe: one context's thread drives it.
class MemoryStream {
  public:
    using executor_type = asio::any_io_executor;

    // What the client sent and what it receives; shared with the caller, which reads `sent`
    // once the connection has ended.
    struct Wire {
        std::string received;  // by the server
        std::size_t read = 0;  // of `received`
        std::string sent;      // by the server
    };

    MemoryStream(asio::io_context& context, std::shared_ptr<Wire> wire)
        : executor_(context.get_executor()), wire_(std::move(wire)) {}

    executor_type get_executor() const noexcept { return executor_; }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        ec = {};
        if (asio::buffer_size(buffers) == 0) {
            return 0;
        }
        const std::string_view left = std::string_view(wire_->received).substr(wire_->read);
        if (left.empty()) {
            ec = asio::error::eof;
            return 0;
        }
        const std::size_t n = asio::buffer_copy(buffers, asio::buffer(left));
        wire_->read += n;
        return n;
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        ec = {};
        std::size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer buffer(*it);
            wire_->sent.append(static_cast<const char*>(buffer.data()), buffer.size());
            n += buffer.size();
        }
        return n;
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        boost::system::error_code ec;
        return write_some(buffers, ec);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& into) {
                boost::system::error_code ec;
                const std::size_t n = read_some(into, ec);
                asio::post(executor_, asio::append(std::move(handler), ec, n));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& from) {
                boost::system::error_code ec;
                const std::size_t n = write_some(from, ec);
                asio::post(executor_, asio::append(std::move(handler), ec, n));
            },
            token, buffers);
    }

    // The client sees the end of the stream after what was written; nothing is left to cancel.
    void close() {}

  private:
    executor_type executor_;
    std::shared_ptr<Wire> wire_;
};

// How Beast's websocket stream closes the stream at a timeout (found by argument lookup).
inline void beast_close_socket(MemoryStream& stream) {
    stream.close();
}

// The end of a WebSocket connection over memory (found by Beast's websocket stream): nothing to
// shut down or drain.
inline void teardown(boost::beast::role_type, MemoryStream&, boost::system::error_code& ec) {
    ec = {};
}
template <class Handler>
void async_teardown(boost::beast::role_type, MemoryStream& stream, Handler&& handler) {
    asio::post(stream.get_executor(),
               asio::append(std::forward<Handler>(handler), boost::system::error_code{}));
}

}  // namespace tavrel::http
