#include "http/peer_watch.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace tavrel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback connection: the server's end under the watch, the client's end to act with.
struct Connection {
    asio::io_context context;
    tcp::socket server{context};
    tcp::socket client{context};

    Connection() {
        tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    // Runs the context until `done` holds or `limit` passes.
    bool RunUntil(const bool& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            context.run_for(10ms);
            context.restart();
        }
        return done;
    }
};

TEST(PeerWatch, TellsOnceThatTheClientLeftAndReadsNothing) {
    struct Case {
        const char* name;
        std::string sent;  // before the client acts
        bool closes;       // closes the connection, else only its sending side
        bool beforeWatch;  // acts before the watch begins
    };
    const Case cases[] = {
        {"close", "", true, false},
        {"close with unread bytes", "GET / HTTP/1.1\r\n\r\n", true, false},
        {"sending side shut", "", false, false},
        {"closed before the watch began", "x", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection;
        if (!c.sent.empty()) {
            asio::write(connection.client, asio::buffer(c.sent));
        }
        auto act = [&] {
            if (c.closes) {
                connection.client.close();
            } else {
                connection.client.shutdown(tcp::socket::shutdown_send);
            }
        };
        if (c.beforeWatch) {
            act();
            // The reactor runs meanwhile, so the readiness edge passes with nobody waiting.
            asio::steady_timer meanwhile(connection.context, 50ms);
            meanwhile.async_wait([](boost::system::error_code) {});
            connection.context.run();
            connection.context.restart();
        }
        int told = 0;
        bool gone = false;
        PeerWatch watch(connection.server, [&] {
            ++told;
            gone = true;
        });
        if (!c.beforeWatch) {
            connection.context.run_for(20ms);
            connection.context.restart();
            EXPECT_EQ(told, 0);
            act();
        }
        ASSERT_TRUE(connection.RunUntil(gone, 10s));
        connection.context.run_for(50ms);
        EXPECT_EQ(told, 1);
        // The bytes are still there for whoever reads the connection next.
        std::string left(64, '\0');
        const auto n =
            ::recv(connection.server.native_handle(), left.data(), left.size(), MSG_DONTWAIT);
        EXPECT_EQ(left.substr(0, n < 0 ? 0 : static_cast<std::size_t>(n)), c.sent);
    }
}

TEST(PeerWatch, MoreBytesAreNoLeavingAndADestroyedWatchTellsNothing) {
    Connection connection;
    int told = 0;
    {
        PeerWatch watch(connection.server, [&] { ++told; });
        asio::write(connection.client, asio::buffer(std::string("pipelined request")));
        // Unread bytes keep the socket readable: the watch must not spin on them.
        const std::size_t handlers = connection.context.run_for(300ms);
        connection.context.restart();
        EXPECT_LT(handlers, 10u);
        EXPECT_EQ(told, 0);
    }
    connection.client.close();
    connection.context.run_for(100ms);
    EXPECT_EQ(told, 0);
}

}  // namespace
}  // namespace tavrel::http
