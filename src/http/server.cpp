/*
 * Accepts connections, spreads them over the I/O threads and keeps the counts and limits they
 * share. Listen must succeed before Serve, which starts the threads and then blocks while
 * acceptLoop hands each socket to a TcpConnection on the next context in turn. Shutdown, called
 * from another thread, closes the acceptor, which ends the loop and with it Serve, and then waits
 * for the tracked connections to go. The open count and the reply budget are atomics, while the
 * map of connections is under mutex_. The functions in serving settle questions of protocol for
 * one request or reply and touch no server state.
 */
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
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <future>
#include <type_traits>

#include "http/path.hpp"
#include "http/response.hpp"
#include "http/server_connection.hpp"
#include "utils/logger.hpp"
#include "utils/strings.hpp"

namespace tavrel::http {
namespace {

namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Both branches return an IPv6 endpoint, of which Listen keeps just the port if it has to fall
// back to IPv4. Port 0 passes and lets the system choose one, which LocalPort then reports.
Result<tcp::endpoint> resolvePort(std::string_view port) {
    const std::string name(port);
    bool numeric = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
        // "70000" fits an unsigned and fails the second test; a number too long for an unsigned
        // fails the first.
        if (ec != std::errc{} || value > 65535) {
            return Error{"port " + name + " is out of range"};
        }
        return tcp::endpoint(tcp::v6(), static_cast<std::uint16_t>(value));
    }
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid; just the
    // port of the result is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(nullptr, name.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        return Error{"unknown port " + name + ": " + utils::LowerFirst(gai_strerror(rc))};
    }
    auto* in = reinterpret_cast<sockaddr_in*>(found->ai_addr);
    // The port is in network byte order there, while the endpoint takes host order. It is copied
    // out before the list is freed.
    std::uint16_t number = ntohs(in->sin_port);
    freeaddrinfo(found);
    return tcp::endpoint(tcp::v6(), number);
}

// The peer's address as text; an IPv4 peer of the dual-stack listener in its IPv4 form.
std::string peerAddress(const tcp::socket& socket) {
    error_code ec;
    // The peer may have disconnected since the accept; the error code turns that into an empty
    // address instead of an exception.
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

}  // namespace

namespace serving {

bool ExpectsContinue(const Request& request) {
    return request.version() >= 11 &&
           utils::EqualsIgnoreCase(request[bhttp::field::expect], "100-continue");
}

// True when the body's end can be found in exactly one way: no Transfer-Encoding, or a single
// "chunked" on HTTP/1.1 without a Content-Length. With two competing lengths, this server and a
// proxy before it could disagree on where the next request starts. A list such as "gzip, chunked"
// is refused as well.
bool FramingUnderstood(const Request& request) {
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

// Tokens of all Connection lines are pooled and "close" wins over "keep-alive". Without either,
// HTTP/1.1 stays open and HTTP/1.0 closes.
bool WantsKeepAlive(const Request& request) {
    bool close = false;
    bool keepAlive = false;
    for (auto [it, end] = request.equal_range(bhttp::field::connection); it != end; ++it) {
        close = close || utils::HasToken(it->value(), "close");
        keepAlive = keepAlive || utils::HasToken(it->value(), "keep-alive");
    }
    return !close && (request.version() >= 11 || keepAlive);
}

// "No limit" becomes the latest time point, so callers can compare deadlines without a special
// case. Nothing is added to it, as that would overflow.
Clock::time_point DeadlineAfter(Clock::time_point start, std::chrono::nanoseconds limit) {
    return limit.count() > 0 ? start + std::chrono::duration_cast<Clock::duration>(limit)
                             : Clock::time_point::max();
}

// Carries over Vary and the cross-origin headers, without which a browser would hide the 503 from
// a page of another origin. insert, unlike set, keeps repeated fields. The result has not been
// through FinishResponse, unlike that of BadRequest.
Response RepliesBusy(const Response& replaced) {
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

Response BadRequest(bhttp::status status, std::string_view body) {
    Response response{status, 11};
    response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    response.body().assign(body);
    // Finished here with keep-alive off, so the reply itself tells the client that the connection
    // ends.
    FinishResponse(response, false);
    return response;
}

}  // namespace serving

namespace {

std::vector<std::unique_ptr<asio::io_context>> makeContexts(unsigned threads) {
    // hardware_concurrency may return 0, and half of 1 is 0 too; the minimum of two below covers
    // both and also raises a configured 1. The rest of the server relies on the list not being
    // empty, for the acceptor and for the round robin.
    unsigned count = threads != 0 ? threads : std::thread::hardware_concurrency() / 2;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (unsigned i = 0; i < std::max(count, 2u); ++i) {
        // The hint 1 tells Asio that a single thread runs this context. Contexts cannot be moved,
        // hence the pointers.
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

// contexts_ is declared before acceptor_ and so is built first. The acceptor belongs to the first
// context, whose thread therefore runs the accept loop besides its share of connections.
HttpServer::HttpServer(Options options, Handler handler)
    : options_(options),
      handler_(std::move(handler)),
      contexts_(makeContexts(options.threads)),
      acceptor_(*contexts_.front()) {}

HttpServer::~HttpServer() {
    // All contexts are stopped before the first join: the work guards keep run() from returning on
    // its own, so a join without the stop would wait forever.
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
        // One IPv6 socket then takes IPv4 clients as well. A failure here leads to the same
        // fallback as a failed open.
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
    // Must precede bind to have an effect; it lets a restarted server take the port while old
    // connections linger in TIME_WAIT. Its own error is overwritten by that of bind.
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

// Gives 0 when there is no bound socket, since the endpoint is then a default one.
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
            // Without the guard run() would return as soon as a context had nothing to do, and
            // connections assigned to it later would get no thread.
            auto guard = asio::make_work_guard(*context);
            context->run();
        });
    }
    std::promise<void> ended;
    auto endedFuture = ended.get_future();
    // The loop runs on the first I/O thread while the caller blocks below, which keeps the promise
    // captured by reference alive until it is set.
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(),
                   [&ended](std::exception_ptr) { ended.set_value(); });
    endedFuture.wait();
    return {};
}

asio::awaitable<void> HttpServer::acceptLoop() {
    asio::steady_timer backoff(acceptor_.get_executor());
    auto delay = std::chrono::milliseconds(5);
    while (true) {
        error_code ec;
        // With three contexts the order is 0, 1, 2, 0 and so on; a failed accept uses up its turn
        // too. The socket is created on this context, not the acceptor's, so its later operations
        // run on that thread.
        asio::io_context& context = *contexts_[nextContext_++ % contexts_.size()];
        tcp::socket socket =
            co_await acceptor_.async_accept(context, asio::redirect_error(asio::use_awaitable, ec));
        // The second test catches an accept that had already succeeded when the acceptor was
        // closed; its socket closes as it goes out of scope.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
            co_return;
        }
        if (ec) {
            // Temporary failures (out of descriptors and the like): back off and try again.
            backoff.expires_after(delay);
            co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // The pauses grow as 5, 10, 20 up to 640 ms and then stay at 1000. Without them a
            // lasting error would make the loop spin.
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
        // Small writes go out at once instead of waiting for earlier ones to be acknowledged; a
        // failure to set this is ignored.
        socket.set_option(tcp::no_delay(true), ec);
        std::string remoteAddress = peerAddress(socket);
        // The address is read beforehand because the socket is moved away here. The server's map
        // holds weak pointers, so whatever Start sets going has to own the connection.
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
    // The first refusal is logged at once, later ones are summed up: refusals at 0, 3 and 11
    // seconds give a line for 1 and then a line for 2. The count is written when a refusal comes,
    // not by a timer.
    if (refusalReported_ == Clock::time_point{} || now - refusalReported_ >= kReportEvery) {
        LOG_INFO("Closed {} new connections at once: the bound of {} open connections is reached",
                 refusalsUnreported_, options_.maxConnections);
        refusalsUnreported_ = 0;
        refusalReported_ = now;
    }
}

bool HttpServer::takeReplyBytes(std::uint64_t bytes) {
    // A failed exchange reloads current, so the limit is checked again against what other threads
    // have taken meanwhile. With a limit of 100 MB and 80 in use, 20 more fit and 30 do not. Small
    // replies skip the test but are added, so the total can pass the limit. Each true must be
    // matched by giveBackReplyBytes with the same number.
    std::uint64_t current = replyBytes_.load();
    do {
        if (options_.replyBytesLimit != 0 && bytes > kSmallReply && current != 0 &&
            current + bytes > options_.replyBytesLimit) {
            return false;
        }
    } while (!replyBytes_.compare_exchange_weak(current, current + bytes));
    return true;
}

// Weak pointers keep the map from prolonging a connection's life. Ids start at 1 and are not
// reused, so a late untrack cannot remove another connection's entry.
std::uint64_t HttpServer::track(const std::shared_ptr<TcpConnection>& connection) {
    utils::MutexLock lock(mutex_);
    std::uint64_t id = ++nextId_;
    connections_.emplace(id, connection);
    return id;
}

void HttpServer::untrack(std::uint64_t id) {
    utils::MutexLock lock(mutex_);
    connections_.erase(id);
    // Shutdown waits for exactly this state; notifying under the mutex it checks with means the
    // wake-up cannot fall between its check and its wait.
    if (connections_.empty()) {
        drained_.notify_all();
    }
}

Result<void> HttpServer::Shutdown(std::chrono::steady_clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    // The accept loop uses the acceptor on its executor and Asio sockets are not thread-safe, so
    // the close is posted there instead of being done on the calling thread.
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
    // Called after the mutex is released, so that nothing it sets off can block on the lock
    // untrack takes.
    for (auto& connection : idle) {
        connection->CloseSoon();
    }
    // These strong pointers would keep the idle connections from expiring and so make the check
    // below count them as alive.
    idle.clear();
    // A connection whose coroutine was destroyed before it ended (its handler dropped, as a
    // waiting submit's can be) never untracks: it is gone, so it is not waited for. Nothing
    // tells of such an end, hence the wait in slices.
    utils::UniqueLock lock(mutex_);
    auto drained = [this]() REQUIRES(mutex_) {
        std::erase_if(connections_, [](const auto& entry) { return entry.second.expired(); });
        return connections_.empty();
    };
    // Checked before the deadline, so a limit of zero still succeeds when no connection is left.
    // With 250 ms and no notification the waits are 100, 100 and 50 ms, then the error is
    // returned; connections still running are left as they are.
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
