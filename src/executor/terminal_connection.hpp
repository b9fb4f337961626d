#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/upgrade_stream.hpp"
#include "models/ws_message.hpp"
#include "utils/result.hpp"

namespace tavrel::executor {

// One terminal: an open WebSocket connection and the lock that serialises every write to it.
// The stream is not thread-safe, so every operation on it runs on its executor (one I/O thread);
// writers on other threads post there and wait for their own write.
class SafeWebSocketConn : public std::enable_shared_from_this<SafeWebSocketConn> {
public:
    using Stream = boost::beast::websocket::stream<http::UpgradeStream>;

    // `stream` has completed its handshake.
    explicit SafeWebSocketConn(Stream stream);

    // Encodes `message` and writes it as one text message under the write lock, waiting until the
    // write has finished. Never call on an I/O thread.
    Result<void> WriteJSON(const models::WebSocketMessage& message);
    Result<void> WriteText(std::string text);

    // Starts the one read loop: `onMessage` for each data message (text or binary) on the I/O
    // thread, then `onEnd` once with the error that ended it. Keeping a read pending is also what
    // answers pings and echoes closes.
    void StartReading(std::function<void(std::string)> onMessage,
                      std::function<void(const std::string& error)> onEnd);

private:
    std::mutex mutex_;  // serialises writes; held for the whole of each write
    Stream stream_;
    boost::beast::flat_buffer readBuffer_;  // used by the read loop only
};

}  // namespace tavrel::executor
