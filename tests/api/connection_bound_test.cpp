// The bound on open connections with terminals among them, over real sockets: an upgraded
// connection keeps its place for as long as the terminal is open.
#include <gtest/gtest.h>

#include <chrono>

#include "api_service.hpp"
#include "http_client.hpp"
#include "ws_client.hpp"

namespace tavrel::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiService;
using testing::HttpClient;
using testing::WsClient;

// Whether a new connection is served (true) or closed unanswered (false).
bool served(std::uint16_t port) {
    HttpClient client(port);
    return client.Request("GET", "/api/health", "", "").has_value();
}

TEST(ConnectionBound, OpenTerminalsHoldTheirPlacesUntilTheyClose) {
    ApiService service({.queueCapacity = 10, .adjust = [](config::Config& config) {
                            config.Server.MaxConnections = 2;
                        }});
    service.Store("sub");
    auto first = std::make_unique<WsClient>(service.port(), "/api/ws/terminal/sub");
    WsClient second(service.port(), "/api/ws/terminal/sub");
    // Both places are held by terminals: a request gets no answer, however often it is tried.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(served(service.port()));
    }
    EXPECT_FALSE(second.Ended());
    first->Drop();
    first.reset();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool room = false;
    while (!room && std::chrono::steady_clock::now() < deadline) {
        room = served(service.port());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(room);
}

}  // namespace
}  // namespace tavrel::api
