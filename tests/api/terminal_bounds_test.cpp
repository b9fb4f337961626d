// The bounds on what terminal clients send, measured on the service as it runs: its resident
// memory under messages that never end, and its log and memory under long input lines to a
// real program in a real container.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "http_client.hpp"
#include "models/json_writer.hpp"
#include "sanitizers.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

namespace tavrel::api {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::ProcStatusNumber;
using testing::ServerProcess;
using testing::WsClient;

const std::string kUpgrade =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Head of a masked client frame (zero key) with a 64-bit length.
std::string frameHead(unsigned char opcode, std::uint64_t length) {
    std::string head{static_cast<char>(opcode), static_cast<char>(0x80 | 127)};
    for (int shift = 56; shift >= 0; shift -= 8) {
        head += static_cast<char>((length >> shift) & 0xff);
    }
    return head + std::string(4, '\0');
}

void submit(std::uint16_t port, const std::string& id, const std::string& code) {
    HttpClient client(port);
    auto reply =
        client.Request("POST", "/api/submit", "",
                       R"({"id":")" + id + R"(","language":"python","code":")" + code + "\"}");
    ASSERT_TRUE(reply && reply->status == 200);
}

// 20 terminals each sending 16 MiB of one text message whose last fragment never comes: each is
// closed with 1009 once past 1 MiB, and the service's resident memory, at its peak, grows by
// less than 96 MiB (without the bound each held its 16 MiB and more: over 320 MiB).
TEST(TerminalMemory, MessagesThatNeverEndAreCutAndMemoryStaysBounded) {
    constexpr int kTerminals = 20;
    constexpr std::size_t kFrame = 64 * 1024;
    constexpr std::size_t kSent = std::size_t{16} << 20;
    auto service = ServerProcess::StartListening({{"MAX_TERMINALS_PER_SUBMISSION", "32"}});
    submit(service->port(), "sleeper", "import time\\ntime.sleep(60)\\n");
    std::vector<std::unique_ptr<HttpClient>> terminals;
    for (int i = 0; i < kTerminals; ++i) {
        terminals.push_back(std::make_unique<HttpClient>(service->port()));
        terminals.back()->Send("GET /api/ws/terminal/sleeper HTTP/1.1\r\nHost: x\r\n" + kUpgrade +
                               "\r\n");
        auto reply = terminals.back()->Read();
        ASSERT_TRUE(reply && reply->status == 101);
    }
    ASSERT_TRUE(service->WaitForLog("(total: 20)"));
    const std::int64_t before = std::int64_t{ProcStatusNumber(service->pid(), "VmRSS")} * 1024;
    ASSERT_GT(before, 0);

    std::vector<std::string> closes(kTerminals);
    std::vector<std::thread> senders;
    for (int i = 0; i < kTerminals; ++i) {
        senders.emplace_back([&, i] {
            const std::string frame = frameHead(0x0, kFrame) + std::string(kFrame, 'x');
            std::string first = frame;
            first[0] = '\x01';  // text, not the final fragment; the rest continue it
            bool open = terminals[i]->Send(first);
            for (std::size_t sent = kFrame; open && sent < kSent; sent += kFrame) {
                open = terminals[i]->Send(frame);
            }
            closes[i] = terminals[i]->ReadCloseFrame();
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    const std::int64_t peak = std::int64_t{ProcStatusNumber(service->pid(), "VmHWM")} * 1024;
    for (int i = 0; i < kTerminals; ++i) {
        EXPECT_EQ(closes[i], std::string("\x88\x02\x03\xf1", 4)) << "terminal " << i;
    }
    if (testing::kMemoryFiguresHold) {
        EXPECT_LT(peak - before, std::int64_t{96} << 20)
            << "before " << before << ", peak " << peak;
    }
}

// A program that reads one long line and then no more: the line reaches it, the log quotes its
// first bytes and its length only, and the lines after it wait within the bound (1 MiB by
// default); each one past it is refused, and its terminal told.
TEST(TerminalInput, LongLinesAreLoggedShortAndWaitWithinTheBound) {
    auto service = ServerProcess::StartListening();
    submit(service->port(), "reader",
           "import sys, time\\nprint('ready', flush=True)\\nline = sys.stdin.readline()\\n"
           "print(len(line), flush=True)\\ntime.sleep(60)\\n");
    WsClient terminal(service->port(), "/api/ws/terminal/reader");
    const auto waitFor = [&](const std::string& text) {
        while (auto message = terminal.Next(60s)) {
            if (message->find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(waitFor("ready"));
    const std::size_t kLine = 900 * 1024;
    const auto line = [&](char c) {
        return R"({"type":"input","content":")" + std::string(kLine, c) + R"("})";
    };
    ASSERT_TRUE(terminal.Send(line('a')));
    ASSERT_TRUE(waitFor(std::to_string(kLine + 1)));  // the program got the whole line

    const std::int64_t before = std::int64_t{ProcStatusNumber(service->pid(), "VmRSS")} * 1024;
    constexpr int kLines = 12;
    for (int i = 0; i < kLines; ++i) {
        ASSERT_TRUE(terminal.Send(line('b')));
    }
    int refused = 0;
    while (auto message = terminal.Next(3s)) {
        refused += message->find("\"input_error\"") != std::string::npos ? 1 : 0;
    }
    const std::int64_t after = std::int64_t{ProcStatusNumber(service->pid(), "VmRSS")} * 1024;
    // One line may be on its way into the program's pipe and one more fits the bound.
    EXPECT_GE(refused, kLines - 2);
    if (testing::kMemoryFiguresHold) {
        EXPECT_LT(after - before, std::int64_t{32} << 20)
            << "before " << before << ", after " << after;
    }

    std::size_t logBytes = 0;
    std::size_t quoted = 0;
    const std::string prefix = "\"" + std::string(64, 'a') + "\"... (921600 bytes)";
    for (const auto& message : service->Messages()) {
        logBytes += message.size() + 1;
        quoted += message.find(prefix) != std::string::npos ? 1 : 0;
    }
    // "Input sent to process" and "Received input from WebSocket", each with the prefix.
    EXPECT_EQ(quoted, 2u);
    // 13 lines of 900 KiB went in; the log holds a few hundred bytes for each.
    EXPECT_LT(logBytes, 64u * 1024) << logBytes;
}

}  // namespace
}  // namespace tavrel::api
