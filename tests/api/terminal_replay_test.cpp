// Terminals that ask for a replay (?replay=1): what they missed, then the live messages, with
// real containers and real sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api_calls.hpp"
#include "api_service.hpp"
#include "http_client.hpp"
#include "models/json_writer.hpp"
#include "terminal_output.hpp"
#include "ws_client.hpp"

namespace tavrel::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiService;
using testing::HttpClient;
using testing::SilentWsClient;
using testing::WsClient;

bool waitFor(const std::function<bool()>& condition,
             std::chrono::steady_clock::duration limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string encoded(const models::WebSocketMessage& message) {
    return models::EncodeJSON(message);
}

// A program printing 10,000 numbered lines, waiting for a line of input after the 3,000th:
// replaying terminals attached before it began, while it waits, and while the rest pours out.
// Each sees every line once, in order: the run's status first, then what it missed, then the
// rest.
TEST(TerminalReplay, TerminalsAttachedMidRunSeeEveryLineExactlyOnceInOrder) {
    ApiService service({.queueCapacity = 10, .timeouts = 60s, .workers = 1});
    const std::string id = testing::SubmittedId(
        service.port(),
        R"({"language":"python","code":"for i in range(1, 3001):\n    print(i)\ninput()\n)"
        R"(for i in range(3001, 10001):\n    print(i)\n"})");
    const std::string target = "/api/ws/terminal/" + id + "?replay=1";
    std::vector<std::unique_ptr<WsClient>> late;
    late.push_back(std::make_unique<WsClient>(service.port(), target));
    std::vector<std::string> first;
    std::string seen;
    ASSERT_TRUE(waitFor([&] {
        while (auto message = late.front()->Next(10ms)) {
            first.push_back(*message);
            seen += testing::JoinedOutput({*message});
        }
        return seen == testing::NumberedLines(1, 3000);
    }));
    late.push_back(std::make_unique<WsClient>(service.port(), target));
    // Registered, with its replay queued, before the program is let go.
    const auto second = late.back()->Next();
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(late.front()->Send(R"({"type":"input","content":"go"})"));
    for (auto pause : {0ms, 2ms, 5ms, 10ms, 20ms, 40ms}) {
        std::this_thread::sleep_for(pause);
        late.push_back(std::make_unique<WsClient>(service.port(), target));
    }

    const std::string running = encoded(models::NewStatusMessage("running", "", ""));
    const std::string completed = encoded(models::NewStatusMessage("completed", "", ""));
    for (std::size_t i = 0; i < late.size(); ++i) {
        SCOPED_TRACE(i);
        auto messages = testing::UntilClosingMessage(*late[i]);
        if (i == 0) {
            messages.insert(messages.begin(), first.begin(), first.end());
            // Attached at once, it may have found the submission still queued.
            if (messages.front() == encoded(models::NewStatusMessage("queued", "", ""))) {
                messages.erase(messages.begin());
            }
        } else if (i == 1) {
            messages.insert(messages.begin(), *second);
        }
        ASSERT_GE(messages.size(), 4u);
        EXPECT_EQ(messages.front(), running);
        EXPECT_TRUE(testing::JoinedOutput(messages) == testing::NumberedLines(1, 10000))
            << testing::JoinedOutput(messages).size();
        EXPECT_EQ(messages[messages.size() - 2], completed);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), running), 1);
    }
}

// A finished submission replays its recorded output and final status, then the closing notice,
// and closes; a queued one its status, then what is pushed.
TEST(TerminalReplay, FinishedAndQueuedSubmissionsReplayWhatTheStoreHolds) {
    ApiService service({.queueCapacity = 10, .timeouts = 30s, .workers = 1});
    const std::string id = testing::SubmittedId(
        service.port(),
        R"({"language":"python","code":"import sys, time\nprint('out', flush=True)\ntime.sleep(0.3)\n)"
        R"(print('err', file=sys.stderr)\n"})");
    // Its terminals told of its end: the run's own transcript is gone, the record holds it all.
    WsClient watcher(service.port(), "/api/ws/terminal/" + id);
    const auto watched = testing::UntilClosingMessage(watcher);
    ASSERT_FALSE(watched.empty());
    ASSERT_NE(watched.back().find("Connection will close"), std::string::npos);
    WsClient finished(service.port(), "/api/ws/terminal/" + id + "?replay=1");
    std::vector<std::string> messages;
    while (auto message = finished.Next(15s)) {
        messages.push_back(*message);
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  encoded(models::NewOutputMessage("out\nerr\n", false)),
                  encoded(models::NewStatusMessage("completed", "", "")),
                  encoded(models::NewSystemMessage("Connection will close in 5 seconds"))}));
    EXPECT_TRUE(finished.Ended());

    ApiService idle;
    idle.Store("waiting");
    WsClient queued(idle.port(), "/api/ws/terminal/waiting?replay=1");
    EXPECT_EQ(queued.Next(), encoded(models::NewStatusMessage("queued", "", "")));
    const auto pushed = models::NewOutputMessage("later", false);
    idle.executor().Terminals().sendToTerminals("waiting", pushed);
    EXPECT_EQ(queued.Next(), encoded(pushed));
}

// A client that never reads its replay is closed within the terminal write bound, and the run
// goes on for the terminal that does read, without waiting for that bound. The replay's text
// (control bytes, six bytes each in JSON) is more than the sockets' buffers take.
TEST(TerminalReplay, AClientThatNeverReadsItsReplayIsClosedWithoutHoldingTheRun) {
    ApiService service({.queueCapacity = 10, .timeouts = 60s, .workers = 1, .runTimeoutSec = 60});
    const std::string id = testing::SubmittedId(
        service.port(),
        R"({"language":"python","code":"import sys\nsys.stdout.write(chr(1) * 1000000 + chr(10))\n)"
        R"(sys.stdout.flush()\ninput()\nprint('a', flush=True)\nimport time\ntime.sleep(0.5)\n)"
        R"(print('done')\n"})");
    WsClient watcher(service.port(), "/api/ws/terminal/" + id);
    std::size_t seen = 0;
    ASSERT_TRUE(waitFor([&] {
        while (auto message = watcher.Next(10ms)) {
            seen += message->size();
        }
        return seen > 6000000;
    }));
    SilentWsClient silent(service.port(), "/api/ws/terminal/" + id + "?replay=1");
    // Unregistered once the server closed it: the write bound and a margin, while the program
    // still waits for its line.
    ASSERT_TRUE(waitFor([&] { return service.executor().Terminals().OpenTerminals() == 2; }));
    ASSERT_TRUE(watcher.Send(R"({"type":"input","content":"go"})"));
    const auto sentAt = std::chrono::steady_clock::now();
    std::vector<std::string> messages;
    while (testing::JoinedOutput(messages) != "a\\ndone\\n") {
        auto message = watcher.Next(30s);
        ASSERT_TRUE(message.has_value()) << testing::JoinedOutput(messages);
        messages.push_back(*message);
    }
    // Did not wait for the silent one's write bound (10 s).
    EXPECT_LT(std::chrono::steady_clock::now() - sentAt, 5s);
    EXPECT_TRUE(waitFor([&] { return service.executor().Terminals().OpenTerminals() <= 1; }, 25s));
    EXPECT_TRUE(silent.ClosedByServer(5s));
    const auto rest = testing::UntilClosingMessage(watcher);
    ASSERT_FALSE(rest.empty());
    EXPECT_NE(rest.back().find("Connection will close"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::api
