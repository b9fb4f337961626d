#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <thread>

#include "executor/executor.hpp"
#include "executor/terminal_connection.hpp"
#include "log_capture.hpp"
#include "models/json_writer.hpp"
#include "ws_client.hpp"

namespace tavrel::executor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Server-side terminals made here rather than by the endpoint, so a test can break one of them.
class TerminalFactory {
  public:
    TerminalFactory() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] {
            auto guard = asio::make_work_guard(ioc_);
            ioc_.run();
        });
    }
    ~TerminalFactory() {
        ioc_.stop();
        thread_.join();
    }

    // A connected pair: the client, and the server side with its raw descriptor.
    std::pair<std::unique_ptr<testing::WsClient>, std::shared_ptr<SafeWebSocketConn>> Make(
        int* fd = nullptr) {
        std::promise<std::shared_ptr<SafeWebSocketConn>> accepted;
        acceptor_.async_accept([&](beast::error_code, tcp::socket socket) {
            auto ws = std::make_shared<SafeWebSocketConn::Stream>(
                http::UpgradeStream(beast::tcp_stream(std::move(socket))));
            ws->async_accept([&, ws](beast::error_code) {
                if (fd != nullptr) {
                    *fd = ws->next_layer().inner().socket().native_handle();
                }
                accepted.set_value(std::make_shared<SafeWebSocketConn>(std::move(*ws)));
            });
        });
        auto client = std::make_unique<testing::WsClient>(acceptor_.local_endpoint().port(), "/");
        return {std::move(client), accepted.get_future().get()};
    }

  private:
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

std::shared_ptr<CodeExecutor> idleExecutor() {
    auto config = std::make_shared<config::Config>();
    config->Executor.ConcurrentExecutions = 0;
    config->Executor.QueueCapacity = 10;
    return CodeExecutor::NewCodeExecutor(config);
}

TEST(Terminals, AFailingWriteMidListDoesNotStopDeliveryToTheRest) {
    testing::LogCapture log;
    // The registry holds terminals weakly and their readers hold the executor weakly, so either
    // may go first.
    auto executor = idleExecutor();
    TerminalFactory factory;
    int brokenFd = -1;
    auto [first, firstConn] = factory.Make();
    auto [broken, brokenConn] = factory.Make(&brokenFd);
    auto [last, lastConn] = factory.Make();
    executor->RegisterTerminalConnection("s", firstConn);
    executor->RegisterTerminalConnection("s", brokenConn);
    executor->RegisterTerminalConnection("s", lastConn);
    EXPECT_EQ(log.Count("WebSocket connection registered for submission s (total: 3)"), 1u);
    // Writes on the middle terminal now fail while its read stays pending: it stays registered.
    ASSERT_EQ(::shutdown(brokenFd, SHUT_WR), 0);

    const std::vector<models::WebSocketMessage> messages{
        models::NewStatusMessage("running", "", ""), models::NewOutputMessage("out", true)};
    for (const auto& message : messages) {
        executor->sendToTerminals("s", message);
    }
    for (auto* client : {first.get(), last.get()}) {
        for (const auto& message : messages) {
            EXPECT_EQ(client->Next(), models::EncodeJSON(message));
        }
    }
    EXPECT_EQ(log.Count("WebSocket write error: "), 2u);
    EXPECT_EQ(log.Count("WebSocket connection unregistered"), 0u);

    // Unregistering a connection that is not registered changes nothing but is logged.
    executor->UnregisterTerminalConnection("s", nullptr);
    executor->UnregisterTerminalConnection("other", firstConn.get());
    EXPECT_EQ(log.Count("WebSocket connection unregistered for submission "), 2u);
    executor->sendToTerminals("s", messages.front());
    EXPECT_EQ(first->Next(), models::EncodeJSON(messages.front()));

    // A push for a submission without terminals does nothing and logs nothing.
    const auto before = log.Messages().size();
    executor->sendToTerminals("nobody", messages.front());
    EXPECT_EQ(log.Messages().size(), before);
}

}  // namespace
}  // namespace tavrel::executor
