#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "http/upgrade_stream.hpp"
#include "models/ws_message.hpp"
#include "utils/result.hpp"

namespace tavrel::terminals {

// How long a terminal may take to accept one message before it is closed.
inline constexpr std::chrono::seconds kDefaultTerminalWriteLimit{10};
// The limit on writing a pong or a close echo, and on the closing handshake after it.
inline constexpr std::chrono::seconds kControlWriteLimit{1};

// One terminal: an open WebSocket connection and its queue of outgoing messages. The stream is
// not thread-safe, so every operation on it runs on its executor (one I/O thread): writers on
// other threads post their message there, where messages are written one at a time in the order
// they were posted, so every message reaches the client whole and those of one thread in order.
//
// Every message must be written within the write limit of the moment it was queued. A client
// that does not take it in time (it stopped reading, or reads too slowly) has its connection
// closed: the write and every later one fail with beast::error::timeout, and the read loop ends.
class SafeWebSocketConn : public std::enable_shared_from_this<SafeWebSocketConn> {
  public:
    using Stream = boost::beast::websocket::stream<http::UpgradeStream>;
    using Clock = std::chrono::steady_clock;

    // `stream` has completed its handshake.
    explicit SafeWebSocketConn(Stream stream,
                               Clock::duration writeLimit = kDefaultTerminalWriteLimit);

    // Queues `text` as one text message without waiting; `done` runs on the I/O thread when the
    // write has finished or failed, at the latest once the write limit has passed. Lets one push
    // reach many terminals at once.
    using WriteDone = std::function<void(const boost::system::error_code&)>;
    void QueueWrite(std::shared_ptr<const std::string> text, WriteDone done);

    // Starts the one read loop: `onMessage` for each data message (text or binary) on the I/O
    // thread, then `onEnd` once with the error that ended it. Keeping a read pending is also what
    // answers pings and echoes closes.
    void StartReading(std::function<void(std::string)> onMessage,
                      std::function<void(const std::string& error)> onEnd);

    Clock::duration WriteLimit() const { return writeLimit_; }

    // Closes the connection `delay` from now with close code 1000 (after the messages queued by
    // then, each within its limit); a client that does not answer the close within
    // kControlWriteLimit has its connection dropped. The first call's delay holds.
    void CloseAfter(Clock::duration delay);

    // Lets go of `connection` on its I/O thread: if this is the last reference (its client has
    // gone meanwhile), the socket is closed where every other operation on it runs.
    static void ReleaseOnItsThread(std::shared_ptr<SafeWebSocketConn> connection);

  private:
    struct PendingWrite {
        std::shared_ptr<const std::string> text;
        WriteDone done;
        Clock::time_point deadline;
    };
    // Tells the stream below of the pong or close echo that Beast is about to write.
    void announceControlReply(boost::beast::websocket::frame_type kind,
                              boost::beast::string_view payload);
    // Adds `write` to the queue on the I/O thread and starts writing when nothing is being
    // written: at once when `mayStart`, else from a posted handler (the caller may hold a lock).
    void enqueue(PendingWrite write, bool mayStart);
    void writeNext();
    void writeFinished(boost::system::error_code ec);
    // The front write is past its deadline: closes the connection, which ends the write and the
    // read loop.
    void expire(std::uint64_t write);

    Stream stream_;
    const Clock::duration writeLimit_;
    // The members below are touched on the I/O thread only.
    boost::asio::steady_timer writeTimer_;  // the front write's deadline
    boost::asio::steady_timer closeTimer_;  // when CloseAfter's close starts
    bool closing_ = false;                  // CloseAfter was called
    std::deque<PendingWrite> pending_;      // front is being written
    std::uint64_t writesStarted_ = 0;       // tells a stale timer from the current write's
    bool writing_ = false;                  // the front of pending_ is being written
    boost::system::error_code broken_;      // once set, every write fails with it at once
    boost::beast::flat_buffer readBuffer_;  // used by the read loop only
};

}  // namespace tavrel::terminals
