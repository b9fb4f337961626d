#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrel::testing {

// One request a CallbackReceiver took.
struct ReceivedCallback {
    std::string method;
    std::string target;
    std::string contentType;
    std::string signature;  // X-Signature-256, empty when absent
    std::string body;
    std::chrono::steady_clock::time_point at;
};

struct CallbackReceiverState;

// A real HTTP server on 127.0.0.1 (port 0) that keeps every request it reads and answers them
// with `statuses` in turn (the last one for the rest), each after `hold`. Its own thread; stops
// on destruction.
class CallbackReceiver {
  public:
    explicit CallbackReceiver(std::vector<int> statuses = {200},
                              std::chrono::milliseconds hold = std::chrono::milliseconds(0));
    ~CallbackReceiver();
    CallbackReceiver(const CallbackReceiver&) = delete;
    CallbackReceiver& operator=(const CallbackReceiver&) = delete;

    std::uint16_t port() const;
    // http://<host>:<port><path>
    std::string Url(const std::string& host = "127.0.0.1", const std::string& path = "/hook") const;
    // Connections accepted so far (a refused delivery opens none).
    std::size_t Connections() const;
    std::vector<ReceivedCallback> Received() const;
    // Waits until `count` requests have come, at most `limit`; what came.
    std::vector<ReceivedCallback> WaitFor(
        std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  private:
    std::shared_ptr<CallbackReceiverState> state_;
};

}  // namespace tavrel::testing
