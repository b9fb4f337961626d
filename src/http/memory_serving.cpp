#include "http/memory_serving.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <memory>

#include "http/server_connection.hpp"

namespace tavrel::http {
namespace {

// The server's side of a connection in memory: reads take the bytes the client sent, then the
// end of the stream; writes are appended to what the client receives. Each operation completes
// through the executor, never within the call that starts it, as a socket's do. Lighter than
// Beast's test stream (no shared state under a mutex, no operation on the heap), which is what a
// fuzz target runs for every input.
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

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& into) {
                boost::system::error_code ec;
                std::size_t n = 0;
                if (asio::buffer_size(into) != 0) {
                    const std::string_view left =
                        std::string_view(wire_->received).substr(wire_->read);
                    if (left.empty()) {
                        ec = asio::error::eof;
                    } else {
                        n = asio::buffer_copy(into, asio::buffer(left));
                        wire_->read += n;
                    }
                }
                asio::post(executor_, asio::append(std::move(handler), ec, n));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& from) {
                std::size_t n = 0;
                for (auto it = asio::buffer_sequence_begin(from);
                     it != asio::buffer_sequence_end(from); ++it) {
                    const asio::const_buffer buffer(*it);
                    wire_->sent.append(static_cast<const char*>(buffer.data()), buffer.size());
                    n += buffer.size();
                }
                asio::post(executor_,
                           asio::append(std::move(handler), boost::system::error_code{}, n));
            },
            token, buffers);
    }

    // The client sees the end of the stream after what was written; nothing is left to cancel.
    void close() {}

  private:
    executor_type executor_;
    std::shared_ptr<Wire> wire_;
};

}  // namespace

Result<std::string> ServeBytes(HttpServer& server, asio::io_context& context,
                               std::string_view input) {
    auto wire = std::make_shared<MemoryStream::Wire>();
    wire->received.assign(input);
    using MemoryConnection = HttpServer::Connection<MemoryStream>;
    auto connection = std::make_shared<MemoryConnection>(server, MemoryStream(context, wire),
                                                         std::string{}, ConnectionSlot{});
    // Shared with the completion: a connection left waiting on something outside `context` could
    // still end in a later run of it, after this call has returned.
    struct Ending {
        bool finished = false;
        std::exception_ptr failure;
    };
    auto ending = std::make_shared<Ending>();
    asio::co_spawn(context, connection->Run(connection), [ending](std::exception_ptr error) {
        ending->failure = error;
        ending->finished = true;
    });
    connection.reset();
    context.restart();
    context.run();
    if (ending->failure) {
        try {
            std::rethrow_exception(ending->failure);
        } catch (const std::exception& e) {
            return Error{std::string("the connection ended with an exception: ") + e.what()};
        } catch (...) {
            return Error{"the connection ended with an exception"};
        }
    }
    if (!ending->finished) {
        return Error{"the connection was left waiting"};
    }
    return std::move(wire->sent);
}

}  // namespace tavrel::http
