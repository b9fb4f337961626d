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

#include "http/exchange.hpp"
#include "utils/result.hpp"

namespace tavrel::http {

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
    };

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

  private:
    class Connection;

    asio::awaitable<void> acceptLoop();
    // Connection bookkeeping for graceful shutdown.
    std::uint64_t track(const std::shared_ptr<Connection>& connection);
    void untrack(std::uint64_t id);
    bool isShuttingDown() const { return shuttingDown_.load(); }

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
    std::mutex mutex_;  // guards connections_ and nextId_
    std::condition_variable drained_;
    std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections_;
    std::uint64_t nextId_ = 0;
};

}  // namespace tavrel::http
