#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <thread>

#include "executor/code_executor.hpp"
#include "log_capture.hpp"
#include "models/json_writer.hpp"
#include "terminals/terminal_connection.hpp"
#include "ws_client.hpp"

namespace tavrel::terminals {
using executor::CodeExecutor;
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
        int* fd = nullptr,
        SafeWebSocketConn::Clock::duration writeLimit = kDefaultTerminalWriteLimit) {
        auto accepted = accept(fd, writeLimit);
        auto client = std::make_unique<testing::WsClient>(acceptor_.local_endpoint().port(), "/");
        return {std::move(client), accepted.get()};
    }

    // A client that never reads, and the server side with a small send buffer.
    std::pair<std::unique_ptr<testing::SilentWsClient>, std::shared_ptr<SafeWebSocketConn>>
    MakeSilent(SafeWebSocketConn::Clock::duration writeLimit) {
        int fd = -1;
        auto accepted = accept(&fd, writeLimit);
        auto client =
            std::make_unique<testing::SilentWsClient>(acceptor_.local_endpoint().port(), "/");
        auto connection = accepted.get();
        const int bytes = 8192;
        EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
        return {std::move(client), std::move(connection)};
    }

  private:
    std::future<std::shared_ptr<SafeWebSocketConn>> accept(
        int* fd, SafeWebSocketConn::Clock::duration writeLimit) {
        auto accepted = std::make_shared<std::promise<std::shared_ptr<SafeWebSocketConn>>>();
        auto future = accepted->get_future();
        acceptor_.async_accept([accepted, fd, writeLimit](beast::error_code, tcp::socket socket) {
            auto ws = std::make_shared<SafeWebSocketConn::Stream>(
                http::UpgradeStream(beast::tcp_stream(std::move(socket))));
            ws->async_accept([accepted, fd, writeLimit, ws](beast::error_code) {
                if (fd != nullptr) {
                    *fd = ws->next_layer().inner().socket().native_handle();
                }
                accepted->set_value(
                    std::make_shared<SafeWebSocketConn>(std::move(*ws), writeLimit));
            });
        });
        return future;
    }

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
        executor->Terminals().sendToTerminals("s", message);
    }
    for (auto* client : {first.get(), last.get()}) {
        for (const auto& message : messages) {
            EXPECT_EQ(client->Next(), models::EncodeJSON(message));
        }
    }
    EXPECT_EQ(log.Count("WebSocket write error: "), 2u);
    EXPECT_EQ(log.Count("WebSocket connection unregistered"), 0u);

    // Unregistering a connection that is not registered changes nothing but is logged.
    executor->Terminals().UnregisterTerminalConnection("s", nullptr);
    executor->Terminals().UnregisterTerminalConnection("other", firstConn.get());
    EXPECT_EQ(log.Count("WebSocket connection unregistered for submission "), 2u);
    executor->Terminals().sendToTerminals("s", messages.front());
    EXPECT_EQ(first->Next(), models::EncodeJSON(messages.front()));

    // A push for a submission without terminals does nothing and logs nothing.
    const auto before = log.Messages().size();
    executor->Terminals().sendToTerminals("nobody", messages.front());
    EXPECT_EQ(log.Messages().size(), before);
}

// A terminal that stops reading is closed once a message has waited for it past the write limit;
// pushes never wait longer than that, and the other terminals get every message whole.
TEST(Terminals, ATerminalThatStopsReadingIsClosedWithinTheWriteLimit) {
    testing::LogCapture log;
    auto executor = idleExecutor();
    TerminalFactory factory;
    constexpr auto kLimit = 1s;
    auto [silent, silentConn] = factory.MakeSilent(kLimit);
    auto [reader, readerConn] = factory.Make(nullptr, kLimit);
    executor->RegisterTerminalConnection("s", silentConn);
    executor->RegisterTerminalConnection("s", readerConn);

    // Far more than the two small buffers between the service and the silent client hold.
    std::vector<models::WebSocketMessage> messages;
    for (char c : std::string("abcdef")) {
        messages.push_back(models::NewOutputMessage(std::string(512 << 10, c), false));
    }
    const auto began = std::chrono::steady_clock::now();
    for (const auto& message : messages) {
        const auto pushed = std::chrono::steady_clock::now();
        executor->Terminals().sendToTerminals("s", message);
        EXPECT_LT(std::chrono::steady_clock::now() - pushed, kLimit + 1500ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, kLimit + 3s);
    for (const auto& message : messages) {
        EXPECT_EQ(reader->Next(), models::EncodeJSON(message));
    }
    EXPECT_TRUE(silent->ClosedByServer(5s));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (log.Count("WebSocket connection unregistered for submission s") == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(log.Count("WebSocket connection unregistered for submission s"), 1u);
    EXPECT_EQ(log.Count("Closing a terminal that did not take a message within 1 seconds"), 1u);

    // The reader alone is left, and is served at once.
    const auto after = std::chrono::steady_clock::now();
    executor->Terminals().sendToTerminals("s", messages.front());
    EXPECT_EQ(reader->Next(), models::EncodeJSON(messages.front()));
    EXPECT_LT(std::chrono::steady_clock::now() - after, kLimit);
}

// A replaying terminal gets its snapshot first, its output cut into pieces between characters,
// then the relayed pushes made at or past the snapshot's end, whether they came while it was
// held or after; those made before its end are dropped.
TEST(Terminals, AReplayComesFirstAndPushesItHoldsAreDropped) {
    auto executor = idleExecutor();
    TerminalFactory factory;
    auto [client, connection] = factory.Make();
    auto& registry = executor->Terminals();
    EXPECT_FALSE(registry.RegisterReplayingTerminal("s", connection).has_value());
    auto relay = [&](const std::string& text, std::uint64_t printedBefore) {
        const std::string encoded = models::EncodeJSON(models::NewOutputMessage(text, false));
        registry.Forward("s", std::make_shared<const std::string>(encoded), printedBefore);
        return encoded;
    };
    std::string euros;
    for (int i = 0; i < 6000; ++i) {
        euros += "\u20ac";  // three bytes: the piece bound falls inside one
    }
    auto status = std::make_shared<const std::string>(
        models::EncodeJSON(models::NewStatusMessage("running", "", "")));
    relay("in the replay", 100);
    const std::string held = relay("held", euros.size());
    registry.CompleteReplay("s", connection.get(), {status, {{false, euros}}, euros.size(), false});
    relay("late, in the replay", 200);
    const std::string live = relay("live", euros.size() + 4);

    const std::size_t cut = TerminalRegistry::kReplayPieceBytes - 1;
    const std::vector<std::string> expected{
        *status, models::EncodeJSON(models::NewOutputMessage(euros.substr(0, cut), false)),
        models::EncodeJSON(models::NewOutputMessage(euros.substr(cut), false)), held, live};
    for (const auto& message : expected) {
        EXPECT_EQ(client->Next(), message);
    }
    EXPECT_FALSE(client->Next(300ms).has_value());
}

}  // namespace
}  // namespace tavrel::terminals
