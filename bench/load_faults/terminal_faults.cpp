// Terminals that send without end and input nobody reads: memory and log under hostile terminals.
#include "load_faults/scenarios.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_service.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

namespace tavrel::bench {
namespace {

// `code` is pasted into the JSON unescaped: callers write a newline as `\\n` and keep to single
// quotes. The reply is dropped, so a refused submission shows only when the awaited output never
// comes.
void submitPython(std::uint16_t port, const std::string& id, const std::string& code) {
    HttpClient client(port);
    client.Request("POST", "/api/submit", "",
                   R"({"id":")" + id + R"(","language":"python","code":")" + code + "\"}");
}

// Reads terminal messages until one holds `text`; false when none does within the limit.
bool awaitMessage(tavrel::testing::WsClient& terminal, const std::string& text) {
    // Each call gets a fresh 60 s, so a stream of other messages extends the wait. Messages passed
    // over are consumed.
    while (auto message = terminal.Next(60s)) {
        if (message->find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

// 20 terminals each sending 60 MiB of a text message whose last fragment never comes, then 12
// input lines of 900 KiB to a program that does not read: the service's memory meanwhile.
bool TerminalMemory() {
    constexpr int kTerminals = 20;
    constexpr std::size_t kFrame = 64 * 1024;
    constexpr std::size_t kSent = std::size_t{60} << 20;
    // 32 leaves room for the 20 flooding terminals and the one opened after them.
    auto service = ServerProcess::StartListening({{"MAX_TERMINALS_PER_SUBMISSION", "32"}});
    submitPython(service->port(), "sleeper",
                 "import time\\nprint('ready', flush=True)\\ntime.sleep(60)\\n");
    std::vector<std::unique_ptr<HttpClient>> terminals;
    for (int i = 0; i < kTerminals; ++i) {
        terminals.push_back(std::make_unique<HttpClient>(service->port()));
        // The last CRLF ends the header block. Reading the reply here leaves only frames for
        // ReadCloseFrame later.
        terminals.back()->Send("GET /api/ws/terminal/sleeper HTTP/1.1\r\nHost: x\r\n" + kHandshake +
                               "\r\n");
        (void)terminals.back()->Read();
    }
    // Taken with the terminals already open, so the growth measured is that of their messages;
    // /proc gives KiB, hence the division.
    const double before = ProcStatusNumber(service->pid(), "VmRSS") / 1024.0;
    std::atomic<int> cut{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kTerminals; ++i) {
        senders.emplace_back([&, i] {
            // Masked continuation frames (zero key) of 64 KiB; the first is a text frame.
            std::string frame{'\x00', static_cast<char>(0x80 | 127)};
            // Length code 127 announces eight length bytes, highest first: 65536 becomes 00 00 00
            // 00 00 01 00 00.
            for (int shift = 56; shift >= 0; shift -= 8) {
                frame += static_cast<char>((kFrame >> shift) & 0xff);
            }
            // Masking is an XOR, so under a zero key the payload travels unchanged.
            frame += std::string(4, '\0') + std::string(kFrame, 'x');
            std::string first = frame;
            // Opcode 1 without the FIN bit opens a text message, and no later frame sets FIN, so
            // it never completes.
            first[0] = '\x01';
            bool open = terminals[i]->Send(first);
            // The first frame is already counted, leaving 959 of the 960 that make 60 MiB. A
            // failed send ends the loop early, as happens once the service has hung up.
            for (std::size_t sent = kFrame; open && sent < kSent; sent += kFrame) {
                open = terminals[i]->Send(frame);
            }
            // A close frame with a two-byte payload: 0x03f1 is 1009, message too big.
            if (terminals[i]->ReadCloseFrame() == std::string("\x88\x02\x03\xf1", 4)) {
                cut++;
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    // VmHWM is the kernel's high-water mark, so it catches a peak that had passed before the
    // senders were joined.
    const double peak = ProcStatusNumber(service->pid(), "VmHWM") / 1024.0;
    std::cout << "terminal memory: " << kTerminals << " unending messages of 60 MiB, " << cut
              << " closed with 1009; resident " << before << " MiB before, peak " << peak
              << " MiB\n";

    tavrel::testing::WsClient terminal(service->port(), "/api/ws/terminal/sleeper");
    const bool ready = awaitMessage(terminal, "ready");
    // A second baseline keeps what the flood left resident out of the input figure.
    const double idle = ProcStatusNumber(service->pid(), "VmRSS") / 1024.0;
    int refused = 0;
    for (int i = 0; i < 12; ++i) {
        terminal.Send(R"({"type":"input","content":")" + std::string(900 * 1024, 'b') + "\"}");
    }
    // Ends after 3 s without a message.
    while (auto message = terminal.Next(3s)) {
        refused += message->find("\"input_error\"") != std::string::npos ? 1 : 0;
    }
    const double fed = ProcStatusNumber(service->pid(), "VmRSS") / 1024.0;
    std::cout << "terminal memory: 12 lines of 900 KiB to a program that does not read, " << refused
              << " refused; resident " << idle << " MiB before, " << fed << " MiB after\n";
    // The flood offers 1200 MiB and may add under 96; of the 12 lines at most two may go
    // unrefused.
    return cut == kTerminals && peak - before < 96 && ready && refused >= 10 && fed - idle < 32;
}

// A program that reads and echoes lines: bytes of log per byte of input typed.
bool InputLog() {
    constexpr int kLines = 20;
    constexpr std::size_t kLine = 900 * 1024;
    auto service = ServerProcess::StartListening();
    // Printing the length rather than the line keeps the output small, so log growth points to the
    // input.
    submitPython(service->port(), "echo",
                 "import sys\\nprint('ready', flush=True)\\nfor line in sys.stdin:\\n    "
                 "print(len(line), flush=True)\\n");
    tavrel::testing::WsClient terminal(service->port(), "/api/ws/terminal/echo");
    bool ok = awaitMessage(terminal, "ready");
    const auto logBytes = [&] {
        std::size_t bytes = 0;
        for (const auto& line : service->Lines()) {
            bytes += line.size() + 1;
        }
        return bytes;
    };
    // Counted after "ready", which leaves startup and submission lines out.
    const std::size_t before = logBytes();
    for (int i = 0; ok && i < kLines; ++i) {
        // Waiting for each answer proves the line arrived whole before the next is sent: 921600
        // characters plus the newline that Python counts make 921601.
        ok = terminal.Send(R"({"type":"input","content":")" + std::string(kLine, 'a') + "\"}") &&
             awaitMessage(terminal, std::to_string(kLine + 1));
    }
    const std::size_t added = logBytes() - before;
    const double input = static_cast<double>(kLines) * kLine;
    std::cout << "input log: " << kLines << " lines of " << kLine << " bytes echoed "
              << (ok ? "" : "NOT ") << "in full; " << added << " bytes of log added, "
              << static_cast<double>(added) / input << " bytes of log per input byte\n";
    // 20 lines are 18432000 bytes, so 64 KiB allows about 0.0036 bytes of log per byte typed.
    return ok && added < 64 * 1024;
}

}  // namespace tavrel::bench
