#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/upgrade_stream.hpp"
#include "models/ws_message.hpp"
#include "utils/result.hpp"

namespace tavrel::executor {

// One terminal: an open WebSocket connection and its queue of outgoing messages. The stream is
// not thread-safe, so every operation on it runs on its executor (one I/O thread): writers on
// other threads post their message there, where messages are written one at a time in the order
// they were posted, so every message reaches the client whole and those of one thread in order.
class SafeWebSocketConn : public std::enable_shared_from_this<SafeWebSocketConn> {
  public:
    using Stream = boost::beast::websocket::stream<http::UpgradeStream>;

    // `stream` has completed its handshake.
    explicit SafeWebSocketConn(Stream stream);

    // Encodes `message` and writes it as one text message under the write lock, waiting until the
    // write has finished. Never call on an I/O thread.
    Result<void> WriteJSON(const models::WebSocketMessage& message);
    Result<void> WriteText(std::string text);

    // Queues `text` as one text message without waiting; `done` runs on the I/O thread when the
    // write has finished or failed. Lets one push reach many terminals at once.
    using WriteDone = std::function<void(const boost::system::error_code&)>;
    void QueueWrite(std::shared_ptr<const std::string> text, WriteDone done);

    // Starts the one read loop: `onMessage` for each data message (text or binary) on the I/O
    // thread, then `onEnd` once with the error that ended it. Keeping a read pending is also what
    // answers pings and echoes closes.
    void StartReading(std::function<void(std::string)> onMessage,
                      std::function<void(const std::string& error)> onEnd);

  private:
    struct PendingWrite {
        std::shared_ptr<const std::string> text;
        WriteDone done;
    };
    void writeNext();

    std::mutex mutex_;  // serialises WriteText callers; held for the whole of each write
    Stream stream_;
    std::deque<PendingWrite> pending_;  // touched on the I/O thread only; front is being written
    boost::beast::flat_buffer readBuffer_;  // used by the read loop only
};

}  // namespace tavrel::executor
