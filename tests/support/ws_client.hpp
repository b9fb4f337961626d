#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrel::testing {

// A WebSocket client over a real connection to 127.0.0.1, reading on its own thread so that
// tests can wait for messages with a time limit.
class WsClient {
  public:
    // Connects and completes the handshake; throws when either fails.
    WsClient(std::uint16_t port, const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& headers = {});
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // The next data message, or nullopt when none came within `limit` or the connection ended.
    std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool Send(const std::string& message, bool binary = false);
    // Closes the TCP connection without a closing handshake.
    void Drop();
    // True once the read loop ended (connection closed or failed).
    bool Ended();

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// A client that completes the handshake with a receive buffer of a few KiB and then never reads:
// once its buffer and the server's are full, every write of the server to it stalls.
class SilentWsClient {
  public:
    // Connects and completes the handshake; throws when either fails.
    SilentWsClient(std::uint16_t port, const std::string& target);
    ~SilentWsClient();
    SilentWsClient(const SilentWsClient&) = delete;
    SilentWsClient& operator=(const SilentWsClient&) = delete;

    // True once the server has closed the connection (reads what is buffered to find out).
    bool ClosedByServer(std::chrono::milliseconds limit);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tavrel::testing
