#include "http/peer_watch.hpp"

#include <poll.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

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

// While bytes wait unread (a pipelined request), the socket reports itself readable again as
// soon as it is waited on: it is asked again after this pause instead.
constexpr auto kPauseWhileUnread = std::chrono::seconds(1);

}  // namespace

struct PeerWatch::State {
    State(tcp::socket& s, std::function<void()> g)
        : socket(s), pause(s.get_executor()), gone(std::move(g)) {}

    tcp::socket& socket;  // valid while active: the handler holding the watch holds the socket
    asio::steady_timer pause;
    std::function<void()> gone;
    asio::cancellation_signal stop;  // for the one wait outstanding, on the socket or the timer
    bool active = true;

    static void Arm(const std::shared_ptr<State>& self) {
        self->socket.async_wait(
            tcp::socket::wait_read,
            asio::bind_cancellation_slot(self->stop.slot(), [self](boost::system::error_code ec) {
                if (!self->active || ec == asio::error::operation_aborted) {
                    return;
                }
                if (ec || peerGone(self->socket.native_handle())) {
                    self->active = false;
                    auto call = std::move(self->gone);
                    call();
                    return;
                }
                self->pause.expires_after(kPauseWhileUnread);
                self->pause.async_wait(asio::bind_cancellation_slot(
                    self->stop.slot(), [self](boost::system::error_code paused) {
                        if (self->active && !paused) {
                            Arm(self);
                        }
                    }));
            }));
    }
};

bool PeerGone(tcp::socket& socket) {
    return peerGone(socket.native_handle());
}

PeerWatch::PeerWatch(tcp::socket& socket, std::function<void()> gone)
    : state_(std::make_shared<State>(socket, std::move(gone))) {
    // A wait begun on a socket that is already readable (or closed) completes at once.
    State::Arm(state_);
}

PeerWatch::~PeerWatch() {
    state_->active = false;
    state_->stop.emit(asio::cancellation_type::terminal);
}

}  // namespace tavrel::http
