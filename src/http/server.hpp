#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/connection_slot.hpp"
#include "http/exchange.hpp"
#include "utils/mutex.hpp"
#include "utils/result.hpp"

namespace tavrel::http {

// The reply that takes the place of one that does not fit within Options::replyBytesLimit.
inline constexpr std::string_view kRepliesBusy =
    "Server is busy: too many replies are being sent; try again later";

// HTTP/1.1 server: a few I/O threads, each running its own io_context; each connection is a
// coroutine on one of them. Timeouts of zero or less set no limit for their phase.
class HttpServer {
  public:
    struct Options {
        // Reading one request, headers and body, from when the server starts reading it.
        std::chrono::nanoseconds readTimeout{0};
        // Writing the response, from when the request's headers have been read.
        std::chrono::nanoseconds writeTimeout{0};
        // Waiting for the next request on a kept-alive connection; zero means readTimeout.
        std::chrono::nanoseconds idleTimeout{0};
        std::uint64_t bodyLimit = std::uint64_t{64} << 20;
        // Browsers on a shared domain send large cookie headers.
        std::uint32_t headerLimit = 64 << 10;
        // 0: half the hardware threads, leaving the rest to the workers and their docker clients
        // (and, measured, faster than one per hardware thread under load on the same host).
        unsigned threads = 0;
        // Connections open at once, those taken over by a handler included for as long as their
        // stream lives. Past it a new connection is accepted and closed at once, so that the
        // listener's backlog never fills with connections nobody answers. 0: no bound.
        std::size_t maxConnections = 0;
        // Bytes of reply bodies being written at once, across the server; a reply holds its share
        // until its write ends (written, failed or timed out). A reply that would pass it gets
        // 503 kRepliesBusy instead, and its body is let go at once, unless it is of at most
        // kSmallReply bytes or nothing else is being written. 0: no bound.
        std::uint64_t replyBytesLimit = 0;
    };
    // Replies of this size or less are always written (and counted): errors, statuses, health.
    static constexpr std::uint64_t kSmallReply = 64 << 10;

    HttpServer(Options options, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on every local interface at `port` (a number or a service name, as configured).
    Result<void> Listen(std::string_view port);
    // Serves until Shutdown closes the listener; ok means it ended because of Shutdown.
    Result<void> Serve();
    // Closes the listener and idle connections, then waits up to `limit` for requests in
    // progress to finish. Connections taken over by a handler are not waited for.
    Result<void> Shutdown(std::chrono::steady_clock::duration limit);

    std::uint16_t LocalPort() const;
    // Connections open now (upgraded ones included), and those closed at once for the bound.
    std::size_t OpenConnections() const { return openConnections_->load(); }
    std::uint64_t RefusedConnections() const { return refusedConnections_.load(); }

  private:
    // server_connection.hpp: the request loop, over a TCP stream or another (memory_serving.hpp).
    template <class Stream>
    class Connection;
    friend Result<std::string> ServeBytes(HttpServer& server, asio::io_context& context,
                                          std::string_view input);
    using TcpConnection = Connection<beast::tcp_stream>;

    asio::awaitable<void> acceptLoop();
    // Connection bookkeeping for graceful shutdown.
    std::uint64_t track(const std::shared_ptr<TcpConnection>& connection);
    void untrack(std::uint64_t id);
    bool isShuttingDown() const { return shuttingDown_.load(); }
    // Takes `bytes` of the reply budget; false when they do not fit (see replyBytesLimit).
    bool takeReplyBytes(std::uint64_t bytes);
    void giveBackReplyBytes(std::uint64_t bytes) { replyBytes_.fetch_sub(bytes); }
    // Closes a connection accepted past maxConnections, and logs it at most every few seconds.
    void refuseConnection(asio::ip::tcp::socket& socket);

    Options options_;
    Handler handler_;
    // One context per I/O thread: a connection lives on one of them, so its operations never
    // run concurrently and no strand is needed; the threads share no scheduler lock.
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::size_t nextContext_ = 0;  // round robin, used by the accept loop only
    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;

    // Set once by Shutdown. With each connection's own idle flag it forms a store-then-load pair
    // on both sides (sequentially consistent), so either Shutdown sees a connection busy and waits
    // for it, or the connection sees the flag and closes: no request is lost in between.
    std::atomic<bool> shuttingDown_{false};
    utils::Mutex mutex_;  // guards connections_ and nextId_
    std::condition_variable drained_;
    std::unordered_map<std::uint64_t, std::weak_ptr<TcpConnection>> connections_ GUARDED_BY(mutex_);
    std::uint64_t nextId_ GUARDED_BY(mutex_) = 0;

    // Raised by the accept loop only, lowered by each connection's slot wherever it ends.
    std::shared_ptr<ConnectionSlot::Count> openConnections_ =
        std::make_shared<ConnectionSlot::Count>(0);
    std::atomic<std::uint64_t> refusedConnections_{0};
    // Used by the accept loop only: refusals not yet logged, and when the last line was written.
    std::uint64_t refusalsUnreported_ = 0;
    std::chrono::steady_clock::time_point refusalReported_{};
    std::atomic<std::uint64_t> replyBytes_{0};  // of replies being written
};

}  // namespace tavrel::http
