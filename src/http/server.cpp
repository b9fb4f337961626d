#include "http/server.hpp"

#include <fcntl.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <future>
#include <type_traits>

#include "http/path.hpp"
#include "http/response.hpp"
#include "utils/logger.hpp"
#include "utils/strings.hpp"

namespace tavrel::http {
namespace {

namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

bool expectsContinue(const Request& request) {
    return request.version() >= 11 &&
           utils::EqualsIgnoreCase(request[bhttp::field::expect], "100-continue");
}

using MemoryStream = beast::test::stream;

// Sets the stream's expiry to `deadline`, or none for a time point of max().
void expireAt(beast::tcp_stream& stream, Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) {
        stream.expires_never();
    } else {
        stream.expires_at(deadline);
    }
}
// Bytes in memory neither wait nor time out.
void expireAt(MemoryStream&, Clock::time_point) {}

// The framings of a request body read here: Content-Length, or a single Transfer-Encoding line
// saying exactly "chunked", on HTTP/1.1. Another coding (no other is supported), a list of them,
// both headers at once, or Transfer-Encoding on HTTP/1.0 could be framed differently by a proxy
// in front of the service, which would then see another request than this server does.
bool framingUnderstood(const Request& request) {
    const std::size_t codings = request.count(bhttp::field::transfer_encoding);
    if (codings == 0) {
        return true;
    }
    if (codings > 1 || request.version() < 11 || request.count(bhttp::field::content_length) > 0) {
        return false;
    }
    return utils::EqualsIgnoreCase(utils::TrimBlanks(request[bhttp::field::transfer_encoding]),
                                   "chunked");
}

// Keep-alive as the request asks: a Connection header may come as several lines, which count as
// one list (Beast's keep_alive() reads only the first line).
bool wantsKeepAlive(const Request& request) {
    bool close = false;
    bool keepAlive = false;
    for (auto [it, end] = request.equal_range(bhttp::field::connection); it != end; ++it) {
        close = close || utils::HasToken(it->value(), "close");
        keepAlive = keepAlive || utils::HasToken(it->value(), "keep-alive");
    }
    return !close && (request.version() >= 11 || keepAlive);
}

Clock::time_point deadlineAfter(Clock::time_point start, std::chrono::nanoseconds limit) {
    return limit.count() > 0 ? start + std::chrono::duration_cast<Clock::duration>(limit)
                             : Clock::time_point::max();
}

Result<tcp::endpoint> resolvePort(std::string_view port) {
    const std::string name(port);
    bool numeric = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
        if (ec != std::errc{} || value > 65535) {
            return Error{"port " + name + " is out of range"};
        }
        return tcp::endpoint(tcp::v6(), static_cast<std::uint16_t>(value));
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(nullptr, name.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        return Error{"unknown port " + name + ": " + utils::LowerFirst(gai_strerror(rc))};
    }
    auto* in = reinterpret_cast<sockaddr_in*>(found->ai_addr);
    std::uint16_t number = ntohs(in->sin_port);
    freeaddrinfo(found);
    return tcp::endpoint(tcp::v6(), number);
}

// The peer's address as text; an IPv4 peer of the dual-stack listener in its IPv4 form.
std::string peerAddress(const tcp::socket& socket) {
    error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) {
        return {};
    }
    const asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// The 503 that replaces a reply past the reply budget, with the cross-origin headers of the
// reply it replaces so that a browser can read it.
Response repliesBusy(const Response& replaced) {
    Response busy{bhttp::status::service_unavailable, 11};
    constexpr std::string_view kCrossOrigin = "access-control-";
    for (const auto& field : replaced) {
        const std::string_view name = field.name_string();
        if (field.name() == bhttp::field::vary ||
            (name.size() > kCrossOrigin.size() &&
             utils::EqualsIgnoreCase(name.substr(0, kCrossOrigin.size()), kCrossOrigin))) {
            busy.insert(name, field.value());
        }
    }
    WriteError(busy, bhttp::status::service_unavailable, kRepliesBusy);
    return busy;
}

Response badRequest(bhttp::status status, std::string_view body) {
    Response response{status, 11};
    response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    response.body().assign(body);
    FinishResponse(response, false);
    return response;
}

}  // namespace

// One connection. Lives as long as its coroutine; every operation on it runs on the one thread
// of its io_context, including the close posted by a shutdown. Over a TCP stream it is an
// accepted connection; over a memory stream (ServeBytes) the same requests take the same path,
// without time limits, without a socket for the handlers and without being taken over.
template <class Stream>
class HttpServer::Connection : public std::enable_shared_from_this<Connection<Stream>> {
    static constexpr bool kTcp = std::is_same_v<Stream, beast::tcp_stream>;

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
                expireAt(stream_, deadlineAfter(readStart, wait));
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
            expireAt(stream_, deadlineAfter(readStart, options.readTimeout));

            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(options.headerLimit);
            parser.body_limit(options.bodyLimit);
            co_await bhttp::async_read_header(stream_, buffer_, parser,
                                              asio::redirect_error(asio::use_awaitable, ec));
            if (!ec && !framingUnderstood(parser.get())) {
                co_await writeAndClose(badRequest(bhttp::status::bad_request, "400 Bad Request"));
                co_return;
            }
            const Clock::time_point writeDeadline =
                deadlineAfter(Clock::now(), options.writeTimeout);
            if (!ec && !parser.is_done() && expectsContinue(parser.get())) {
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
                co_await bhttp::async_read(stream_, buffer_, parser,
                                           asio::redirect_error(asio::use_awaitable, ec));
            }
            if (ec) {
                co_await answerReadError(ec);
                co_return;
            }

            Request request = parser.release();
            auto target = ParseTarget(request.target());
            if (!target) {
                co_await writeAndClose(badRequest(bhttp::status::bad_request, "400 Bad Request"));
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

            const bool keepAlive = wantsKeepAlive(request) && !server_.isShuttingDown();
            Response& response = exchange.response();
            FinishResponse(response, keepAlive);
            if (Clock::now() >= writeDeadline) {
                // The handler outlasted the write timeout: the reply is lost.
                co_return;
            }
            const bool withBody = request.method() != bhttp::verb::head;
            const std::uint64_t bodyBytes = withBody ? response.body().size() : 0;
            if (!server_.takeReplyBytes(bodyBytes)) {
                // Waiting for room would keep the body in memory all the while: let it go now.
                response = repliesBusy(response);
                FinishResponse(response, keepAlive);
                (void)server_.takeReplyBytes(response.body().size());
            }
            const ReplyBytes held(server_, withBody ? response.body().size() : 0);
            expireAt(stream_, writeDeadline);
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
        if (ec == bhttp::error::body_limit) {
            Response response{bhttp::status::payload_too_large, 11};
            WriteError(response, bhttp::status::payload_too_large, "Request body too large");
            FinishResponse(response, false);
            co_await writeAndClose(std::move(response));
            co_return;
        }
        // Malformed requests get 400; timeouts, resets and a client that went away mid-request
        // close quietly.
        const bool malformed =
            ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
        if (malformed) {
            co_await writeAndClose(badRequest(bhttp::status::bad_request, "400 Bad Request"));
        }
    }

    asio::awaitable<void> writeAndClose(Response response) {
        const Options& options = server_.options_;
        expireAt(stream_, deadlineAfter(Clock::now(), options.writeTimeout.count() > 0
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

namespace {

std::vector<std::unique_ptr<asio::io_context>> makeContexts(unsigned threads) {
    unsigned count = threads != 0 ? threads : std::thread::hardware_concurrency() / 2;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (unsigned i = 0; i < std::max(count, 2u); ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
    }
    return contexts;
}

// Asio opens sockets without close-on-exec. A child that inherited the listener would keep the
// port open after this process has gone, and one holding a client's socket would keep that
// connection alive after close(). Children close every other descriptor too (process.cpp); this
// covers what else might start a program.
void closeOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

HttpServer::HttpServer(Options options, Handler handler)
    : options_(options),
      handler_(std::move(handler)),
      contexts_(makeContexts(options.threads)),
      acceptor_(*contexts_.front()) {}

HttpServer::~HttpServer() {
    for (auto& context : contexts_) {
        context->stop();
    }
    for (auto& thread : threads_) {
        thread.join();
    }
}

Result<void> HttpServer::Listen(std::string_view port) {
    auto endpoint = resolvePort(port);
    if (!endpoint) {
        return endpoint.error();
    }
    const std::string where = " port " + std::string(port) + ": ";
    error_code ec;
    acceptor_.open(endpoint.value().protocol(), ec);
    if (!ec) {
        acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    if (ec) {
        // No IPv6 on this host: every IPv4 interface instead.
        acceptor_.close(ec);
        endpoint.value() = tcp::endpoint(tcp::v4(), endpoint.value().port());
        acceptor_.open(tcp::v4(), ec);
        if (ec) {
            return Error{"cannot open a socket for" + where + utils::LowerFirst(ec.message())};
        }
    }
    closeOnExec(acceptor_.native_handle());
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor_.bind(endpoint.value(), ec);
    if (ec) {
        return Error{"cannot bind" + where + utils::LowerFirst(ec.message())};
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return Error{"cannot listen on" + where + utils::LowerFirst(ec.message())};
    }
    return {};
}

std::uint16_t HttpServer::LocalPort() const {
    error_code ec;
    return acceptor_.local_endpoint(ec).port();
}

Result<void> HttpServer::Serve() {
    if (!acceptor_.is_open()) {
        return Error{"the server is not listening"};
    }
    // The I/O threads outlive Serve: connections taken over by handlers keep running on them
    // after a shutdown until the process ends.
    for (auto& context : contexts_) {
        threads_.emplace_back([context = context.get()] {
            auto guard = asio::make_work_guard(*context);
            context->run();
        });
    }
    std::promise<void> ended;
    auto endedFuture = ended.get_future();
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(),
                   [&ended](std::exception_ptr) { ended.set_value(); });
    endedFuture.wait();
    return {};
}

Result<std::string> HttpServer::ServeBytes(asio::io_context& context, std::string_view input) {
    MemoryStream client(context);
    MemoryStream served(context);
    served.connect(client);
    served.append(input);
    served.close_remote();  // the client has sent everything
    auto connection = std::make_shared<Connection<MemoryStream>>(*this, std::move(served),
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
    return std::string(client.str());
}

asio::awaitable<void> HttpServer::acceptLoop() {
    asio::steady_timer backoff(acceptor_.get_executor());
    auto delay = std::chrono::milliseconds(5);
    while (true) {
        error_code ec;
        asio::io_context& context = *contexts_[nextContext_++ % contexts_.size()];
        tcp::socket socket =
            co_await acceptor_.async_accept(context, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
            co_return;
        }
        if (ec) {
            // Temporary failures (out of descriptors and the like): back off and try again.
            backoff.expires_after(delay);
            co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            delay = std::min(delay * 2, std::chrono::milliseconds(1000));
            continue;
        }
        delay = std::chrono::milliseconds(5);
        closeOnExec(socket.native_handle());
        // Only this loop raises the count, so it never passes the bound.
        if (options_.maxConnections != 0 && openConnections_->load() >= options_.maxConnections) {
            refuseConnection(socket);
            continue;
        }
        openConnections_->fetch_add(1);
        socket.set_option(tcp::no_delay(true), ec);
        std::string remoteAddress = peerAddress(socket);
        std::make_shared<TcpConnection>(*this, beast::tcp_stream(std::move(socket)),
                                        std::move(remoteAddress), ConnectionSlot(openConnections_))
            ->Start();
    }
}

void HttpServer::refuseConnection(tcp::socket& socket) {
    constexpr auto kReportEvery = std::chrono::seconds(10);
    refusedConnections_.fetch_add(1);  // before the close, which the client may see at once
    error_code ignored;
    socket.close(ignored);
    ++refusalsUnreported_;
    const auto now = Clock::now();
    if (refusalReported_ == Clock::time_point{} || now - refusalReported_ >= kReportEvery) {
        LOG_INFO("Closed {} new connections at once: the bound of {} open connections is reached",
                 refusalsUnreported_, options_.maxConnections);
        refusalsUnreported_ = 0;
        refusalReported_ = now;
    }
}

bool HttpServer::takeReplyBytes(std::uint64_t bytes) {
    std::uint64_t current = replyBytes_.load();
    do {
        if (options_.replyBytesLimit != 0 && bytes > kSmallReply && current != 0 &&
            current + bytes > options_.replyBytesLimit) {
            return false;
        }
    } while (!replyBytes_.compare_exchange_weak(current, current + bytes));
    return true;
}

std::uint64_t HttpServer::track(const std::shared_ptr<TcpConnection>& connection) {
    utils::MutexLock lock(mutex_);
    std::uint64_t id = ++nextId_;
    connections_.emplace(id, connection);
    return id;
}

void HttpServer::untrack(std::uint64_t id) {
    utils::MutexLock lock(mutex_);
    connections_.erase(id);
    if (connections_.empty()) {
        drained_.notify_all();
    }
}

Result<void> HttpServer::Shutdown(std::chrono::steady_clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    asio::post(acceptor_.get_executor(), [this] {
        error_code ignored;
        acceptor_.close(ignored);
    });
    std::vector<std::shared_ptr<TcpConnection>> idle;
    shuttingDown_.store(true);
    {
        utils::MutexLock lock(mutex_);
        for (auto& [id, weak] : connections_) {
            if (auto connection = weak.lock(); connection && connection->Idle()) {
                idle.push_back(std::move(connection));
            }
        }
    }
    for (auto& connection : idle) {
        connection->CloseSoon();
    }
    idle.clear();
    // A connection whose coroutine was destroyed before it ended (its handler dropped, as a
    // waiting submit's can be) never untracks: it is gone, so it is not waited for. Nothing
    // tells of such an end, hence the wait in slices.
    utils::UniqueLock lock(mutex_);
    auto drained = [this]() REQUIRES(mutex_) {
        std::erase_if(connections_, [](const auto& entry) { return entry.second.expired(); });
        return connections_.empty();
    };
    while (!drained()) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return Error{"context deadline exceeded"};
        }
        drained_.wait_until(lock.native(),
                            std::min(deadline, now + std::chrono::milliseconds(100)));
    }
    return {};
}

}  // namespace tavrel::http
