#pragma once

// The request loop of one connection, HttpServer::Connection, for the server's TCP connections
// (server.cpp) and for connections in memory (memory_serving.cpp): one implementation for both.
// Included by those two files only.
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "http/path.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "utils/logger.hpp"

namespace tavrel::http {
using boost::system::error_code;

namespace serving {

using Clock = std::chrono::steady_clock;

// Whether the client waits for a 100 Continue before it sends the body.
bool ExpectsContinue(const Request& request);
// The framings of a request body read here: Content-Length, or a single Transfer-Encoding line
// saying exactly "chunked", on HTTP/1.1. Another coding (no other is supported), a list of them,
// both headers at once, or Transfer-Encoding on HTTP/1.0 could be framed differently by a proxy
// in front of the service, which would then see another request than this server does.
bool FramingUnderstood(const Request& request);
// Keep-alive as the request asks: a Connection header may come as several lines, which count as
// one list (Beast's keep_alive() reads only the first line).
bool WantsKeepAlive(const Request& request);
// `limit` after `start`, or max() for a limit of zero or less.
Clock::time_point DeadlineAfter(Clock::time_point start, std::chrono::nanoseconds limit);
// The 503 that replaces a reply past the reply budget, with the cross-origin headers of the
// reply it replaces so that a browser can read it.
Response RepliesBusy(const Response& replaced);
Response BadRequest(beast::http::status status, std::string_view body);

}  // namespace serving

// One connection. Lives as long as its coroutine; every operation on it runs on the one thread
// of its io_context, including the close posted by a shutdown. Over a TCP stream it is an
// accepted connection; over another stream (the memory serving of memory_serving.hpp) the same
// requests take the same path, without time limits, without a socket for the handlers and
// without being taken over.
template <class Stream>
class HttpServer::Connection : public std::enable_shared_from_this<Connection<Stream>> {
    static constexpr bool kTcp = std::is_same_v<Stream, beast::tcp_stream>;
    using Clock = serving::Clock;
    using tcp = asio::ip::tcp;

  public:
    Connection(HttpServer& server, Stream stream, std::string remoteAddress, ConnectionSlot slot)
        : server_(server),
          remoteAddress_(std::move(remoteAddress)),
          stream_(std::move(stream)),
          accepted_(Clock::now()),
          slot_(std::move(slot)) {}

    // Serves the connection to its end and closes it, unless a handler took it over.
    asio::awaitable<void> Run(std::shared_ptr<Connection>) {
        co_await serveRequests();
        if (!taken_) {
            close();
        }
        slot_.reset();
        if constexpr (kTcp) {
            server_.untrack(id_);
        }
    }

    void Start() {
        id_ = server_.track(this->shared_from_this());
        asio::co_spawn(stream_.get_executor(), Run(this->shared_from_this()),
                       [](std::exception_ptr error) {
                           if (error) {
                               try {
                                   std::rethrow_exception(error);
                               } catch (const std::exception& e) {
                                   LOG_INFO("HTTP connection error: {}", e.what());
                               }
                           }
                       });
    }

    bool Idle() const { return idle_.load(); }

    // Posted by Shutdown for idle connections.
    void CloseSoon() {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (!self->taken_) {
                error_code ignored;
                self->stream_.socket().close(ignored);
            }
        });
    }

  private:
    // Returns false when the server is shutting down and the connection should close instead.
    bool setIdle(bool idle) {
        idle_.store(idle);
        return !server_.isShuttingDown();
    }

    // Sets the stream's expiry to `deadline`, or none for a time point of max(). Bytes in memory
    // neither wait nor time out.
    void expireAt(Clock::time_point deadline) {
        if constexpr (kTcp) {
            if (deadline == Clock::time_point::max()) {
                stream_.expires_never();
            } else {
                stream_.expires_at(deadline);
            }
        }
    }

    void close() {
        if constexpr (kTcp) {
            error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            stream_.socket().close(ignored);
        } else {
            stream_.close();
        }
    }

    // How a handler takes the connection over; none for a memory stream.
    Exchange::TakeOverFn taker() {
        if constexpr (kTcp) {
            return [this]() -> std::optional<TakenConnection> {
                taken_ = true;
                stream_.expires_never();
                return TakenConnection{std::move(stream_), std::move(buffer_), std::move(slot_)};
            };
        } else {
            return nullptr;
        }
    }

    tcp::socket* socket() {
        if constexpr (kTcp) {
            return &stream_.socket();
        } else {
            return nullptr;
        }
    }

    // The share of the reply budget that a reply being written holds.
    class ReplyBytes {
      public:
        ReplyBytes(HttpServer& server, std::uint64_t bytes) : server_(server), bytes_(bytes) {}
        ~ReplyBytes() { server_.giveBackReplyBytes(bytes_); }
        ReplyBytes(const ReplyBytes&) = delete;
        ReplyBytes& operator=(const ReplyBytes&) = delete;

      private:
        HttpServer& server_;
        std::uint64_t bytes_;
    };

    asio::awaitable<void> serveRequests() {
        const Options& options = server_.options_;
        bool first = true;
        while (true) {
            error_code ec;
            Clock::time_point readStart = first ? accepted_ : Clock::now();
            if (buffer_.size() == 0) {
                if (!setIdle(true)) {
                    co_return;
                }
                // The first request is under the read timeout from accept on; later ones wait
                // under the idle timeout, which falls back to the read timeout when zero.
                std::chrono::nanoseconds wait = options.readTimeout;
                if (!first) {
                    wait = options.idleTimeout.count() == 0 ? options.readTimeout
                                                            : options.idleTimeout;
                }
                expireAt(serving::DeadlineAfter(readStart, wait));
                std::size_t n = co_await stream_.async_read_some(
                    buffer_.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) {
                    co_return;
                }
                buffer_.commit(n);
                if (!first) {
                    readStart = Clock::now();
                }
            }
            if (!setIdle(false)) {
                co_return;
            }
            expireAt(serving::DeadlineAfter(readStart, options.readTimeout));

            beast::http::request_parser<beast::http::string_body> parser;
            parser.header_limit(options.headerLimit);
            parser.body_limit(options.bodyLimit);
            co_await beast::http::async_read_header(stream_, buffer_, parser,
                                                    asio::redirect_error(asio::use_awaitable, ec));
            if (!ec && !serving::FramingUnderstood(parser.get())) {
                co_await writeAndClose(
                    serving::BadRequest(beast::http::status::bad_request, "400 Bad Request"));
                co_return;
            }
            const Clock::time_point writeDeadline =
                serving::DeadlineAfter(Clock::now(), options.writeTimeout);
            if (!ec && !parser.is_done() && serving::ExpectsContinue(parser.get())) {
                // Clients that ask (curl does for bodies above 1 MiB) otherwise wait a second
                // before sending the body. A body already known to be too large gets its 413
                // from the read below instead.
                const auto length = parser.content_length();
                if (!length || *length <= options.bodyLimit) {
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    co_await asio::async_write(stream_, asio::buffer(kContinue),
                                               asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) {
                        co_return;
                    }
                }
            }
            if (!ec && !parser.is_done()) {
                co_await beast::http::async_read(stream_, buffer_, parser,
                                                 asio::redirect_error(asio::use_awaitable, ec));
            }
            if (ec) {
                co_await answerReadError(ec);
                co_return;
            }

            Request request = parser.release();
            auto target = ParseTarget(request.target());
            if (!target) {
                co_await writeAndClose(
                    serving::BadRequest(beast::http::status::bad_request, "400 Bad Request"));
                co_return;
            }
            Exchange exchange(request, taker());
            exchange.SetPath(std::move(target->path));
            exchange.SetRawQuery(std::move(target->rawQuery));
            exchange.SetRemoteAddress(remoteAddress_);
            exchange.SetSocket(socket());
            co_await server_.handler_(exchange);
            if (exchange.taken()) {
                co_return;
            }

            const bool keepAlive = serving::WantsKeepAlive(request) && !server_.isShuttingDown();
            Response& response = exchange.response();
            FinishResponse(response, keepAlive);
            if (Clock::now() >= writeDeadline) {
                // The handler outlasted the write timeout: the reply is lost.
                co_return;
            }
            const bool withBody = request.method() != beast::http::verb::head;
            const std::uint64_t bodyBytes = withBody ? response.body().size() : 0;
            if (!server_.takeReplyBytes(bodyBytes)) {
                // Waiting for room would keep the body in memory all the while: let it go now.
                response = serving::RepliesBusy(response);
                FinishResponse(response, keepAlive);
                (void)server_.takeReplyBytes(response.body().size());
            }
            const ReplyBytes held(server_, withBody ? response.body().size() : 0);
            expireAt(writeDeadline);
            co_await writeResponse(response, withBody, ec);
            if (ec || !keepAlive) {
                co_return;
            }
            first = false;
        }
    }

    // Writes the status line and header block ourselves and the body beside them in one gather
    // write: cheaper than the generic serializer on this path, which every request takes.
    asio::awaitable<void> writeResponse(const Response& response, bool withBody, error_code& ec) {
        std::string& head = headBuffer_;
        head.clear();
        AppendHead(response, head);
        std::array<asio::const_buffer, 2> buffers{
            asio::buffer(head), withBody ? asio::buffer(response.body()) : asio::const_buffer{}};
        co_await asio::async_write(stream_, buffers, asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<void> answerReadError(error_code ec) {
        if (ec == beast::http::error::body_limit) {
            Response response{beast::http::status::payload_too_large, 11};
            WriteError(response, beast::http::status::payload_too_large, "Request body too large");
            FinishResponse(response, false);
            co_await writeAndClose(std::move(response));
            co_return;
        }
        // Malformed requests get 400; timeouts, resets and a client that went away mid-request
        // close quietly.
        const bool malformed =
            ec.category() ==
                beast::http::make_error_code(beast::http::error::end_of_stream).category() &&
            ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message;
        if (malformed) {
            co_await writeAndClose(
                serving::BadRequest(beast::http::status::bad_request, "400 Bad Request"));
        }
    }

    asio::awaitable<void> writeAndClose(Response response) {
        const Options& options = server_.options_;
        expireAt(serving::DeadlineAfter(Clock::now(), options.writeTimeout.count() > 0
                                                          ? options.writeTimeout
                                                          : std::chrono::seconds(10)));
        error_code ec;
        co_await writeResponse(response, true, ec);
    }

    HttpServer& server_;
    const std::string remoteAddress_;  // of the peer, read once at accept
    Stream stream_;
    beast::flat_buffer buffer_;
    Clock::time_point accepted_;
    std::uint64_t id_ = 0;
    ConnectionSlot slot_;  // given back when the connection ends or goes to its taker
    bool taken_ = false;
    std::string headBuffer_;        // reused for every response's header block
    std::atomic<bool> idle_{true};  // waiting for a request's first byte; read by Shutdown
};

}  // namespace tavrel::http
