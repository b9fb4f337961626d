#include "http/peer_watch.hpp"

#include <poll.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

namespace tavrel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Whether the peer has closed its side or the connection failed, asked without waiting and
// without reading: a FIN behind unread bytes counts too.
bool peerGone(int fd) {
    pollfd polled{fd, POLLRDHUP, 0};
    return ::poll(&polled, 1, 0) > 0 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

struct PeerWatch::State {
    State(tcp::socket& s, std::function<void()> g) : socket(s), gone(std::move(g)) {}

    tcp::socket& socket;  // valid while active: the handler holding the watch holds the socket
    std::function<void()> gone;
    asio::cancellation_signal stop;
    bool active = true;

    void fire() {
        active = false;
        auto call = std::move(gone);
        call();
    }

    // The socket's readiness events are edge-triggered: one that came before the wait began is
    // not reported, so each wake-up and the first look ask the socket itself.
    static void check(const std::shared_ptr<State>& self) {
        if (self->active && peerGone(self->socket.native_handle())) {
            self->fire();
        }
    }

    static void arm(const std::shared_ptr<State>& self) {
        self->socket.async_wait(
            tcp::socket::wait_read,
            asio::bind_cancellation_slot(self->stop.slot(), [self](boost::system::error_code ec) {
                if (!self->active || ec == asio::error::operation_aborted) {
                    return;
                }
                if (ec) {
                    self->fire();
                    return;
                }
                check(self);
                if (self->active) {
                    arm(self);  // readable with bytes, not closed: wait for the next event
                }
            }));
    }
};

PeerWatch::PeerWatch(tcp::socket& socket, std::function<void()> gone)
    : state_(std::make_shared<State>(socket, std::move(gone))) {
    State::arm(state_);
    asio::post(socket.get_executor(), [state = state_] { State::check(state); });
}

PeerWatch::~PeerWatch() {
    state_->active = false;
    state_->stop.emit(asio::cancellation_type::terminal);
}

}  // namespace tavrel::http
