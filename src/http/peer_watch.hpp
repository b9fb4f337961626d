#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

namespace tavrel::http {

// Tells, once, that the peer of a connection has gone (it closed its side, reset the
// connection, or the socket failed) while a handler waits for something else. Reads nothing:
// bytes the client sent after its request stay for the server. Every call runs on the socket's
// executor, the handler's own; `gone` runs there too, never after the watch is destroyed.
class PeerWatch {
  public:
    PeerWatch(boost::asio::ip::tcp::socket& socket, std::function<void()> gone);
    ~PeerWatch();
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;

  private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the pending wait, which may outlive the watch
};

// Whether the peer has gone by now, as the watch tells it, asked once without waiting or reading.
bool PeerGone(boost::asio::ip::tcp::socket& socket);

}  // namespace tavrel::http
