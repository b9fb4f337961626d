// Load and fault scenarios against the real service and real containers. Loopback only, bounded
// in count and time; each scenario prints its counts and exits non-zero when something was lost.
//
//   load_faults_bench [submitters|terminals|slow|hostile|terminal-memory|input-log|all]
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

namespace {

using namespace std::chrono_literals;
using tavrel::testing::HttpClient;
using tavrel::testing::ServerProcess;
using Clock = std::chrono::steady_clock;

std::optional<std::string> statusOf(std::uint16_t port, const std::string& id) {
    HttpClient client(port);
    auto reply = client.Request("GET", "/api/status/" + id);
    if (!reply || reply->status != 200) {
        return std::nullopt;
    }
    std::smatch match;
    if (!std::regex_search(reply->body, match, std::regex(R"~("status":"([a-z]+)")~"))) {
        return std::nullopt;
    }
    return match[1];
}

bool finalStatus(const std::string& status) {
    return status == "completed" || status == "failed";
}

// 1,000 submitters at once against a small queue; every accepted submission must reach a final
// status exactly once.
bool submitters() {
    constexpr int kSubmitters = 1000;
    auto service = ServerProcess::StartListening(
        {{"CONCURRENT_EXECUTIONS", "50"}, {"QUEUE_CAPACITY", "20"}, {"WRITE_TIMEOUT", "600"}});
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSubmitters; ++i) {
        threads.emplace_back([&, i] {
            // One in ten runs a real program; the rest fail at once (unsupported language).
            const std::string language = i % 10 == 0 ? "python" : "none";
            HttpClient client(service->port());
            const std::string body = R"({"id":"load-)" + std::to_string(i) + R"(","language":")" +
                                     language + R"~(","code":"print(1)"})~";
            // A submit waits while the queue is full: give the reply all the time it needs.
            client.Send("POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
            auto reply = client.Read(std::chrono::seconds(300));
            (reply && reply->status == 200 ? accepted : refused)++;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::map<std::string, int> outcomes;
    int lost = 0;
    const auto deadline = Clock::now() + 300s;
    for (int i = 0; i < kSubmitters; ++i) {
        const std::string id = "load-" + std::to_string(i);
        std::optional<std::string> status;
        while (Clock::now() < deadline) {
            status = statusOf(service->port(), id);
            if (status && finalStatus(*status)) {
                break;
            }
            std::this_thread::sleep_for(200ms);
        }
        if (status && finalStatus(*status)) {
            outcomes[*status]++;
        } else {
            lost++;
        }
    }
    // Each submission was queued once and processed by exactly one worker.
    std::map<std::string, int> processed;
    const std::regex processing("Worker \\d+ processing submission (load-\\d+) ");
    for (const auto& line : service->Lines()) {
        std::smatch match;
        if (std::regex_search(line, match, processing)) {
            processed[match[1]]++;
        }
    }
    int duplicated = 0;
    for (const auto& [id, count] : processed) {
        duplicated += count > 1 ? 1 : 0;
    }
    std::cout << "submitters: " << kSubmitters << " accepted " << accepted << ", refused "
              << refused << ", completed " << outcomes["completed"] << ", failed "
              << outcomes["failed"] << ", lost " << lost << ", duplicated " << duplicated << "\n";
    return accepted == kSubmitters && lost == 0 && duplicated == 0 &&
           outcomes["completed"] == kSubmitters / 10;
}

const std::string kHandshake =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// 1,000 terminals that attach to a printing program and vanish abruptly while it prints.
bool vanishingTerminals() {
    constexpr int kTerminals = 1000;
    // One client, one submission: past the bounds on terminals, which this scenario is not about.
    auto service = ServerProcess::StartListening(
        {{"MAX_TERMINALS_PER_SUBMISSION", "0"}, {"MAX_TERMINALS_PER_CLIENT", "0"}});
    {
        HttpClient client(service->port());
        client.Request(
            "POST", "/api/submit", "",
            R"({"id":"printer","language":"python","code":"import time\nfor i in range(300):\n    print('line', i, 'x' * 200, flush=True)\n    time.sleep(0.01)\n"})");
    }
    std::mt19937 random(7);
    std::vector<std::unique_ptr<HttpClient>> terminals;
    int opened = 0;
    for (int i = 0; i < kTerminals; ++i) {
        auto terminal = std::make_unique<HttpClient>(service->port());
        terminal->Send("GET /api/ws/terminal/printer HTTP/1.1\r\nHost: x\r\n" + kHandshake +
                       "\r\n");
        if (auto reply = terminal->Read(); reply && reply->status == 101) {
            opened++;
        }
        terminals.push_back(std::move(terminal));
        // Now and then drop a random one mid-stream, unread data and all.
        if (random() % 3 == 0) {
            terminals.erase(terminals.begin() + static_cast<long>(random() % terminals.size()));
        }
    }
    terminals.clear();
    std::optional<std::string> status;
    const auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline && !(status && finalStatus(*status))) {
        status = statusOf(service->port(), "printer");
        std::this_thread::sleep_for(200ms);
    }
    HttpClient health(service->port());
    const bool healthy = health.Request("GET", "/api/health").has_value();
    std::cout << "terminals: " << opened << " opened and dropped; program " << status.value_or("?")
              << "; service " << (healthy ? "answering" : "NOT answering") << "\n";
    return opened == kTerminals && status == "completed" && healthy;
}

// Slow and silent clients are cut off by the timeouts while others are served.
bool slowClients() {
    auto service = ServerProcess::StartListening({{"READ_TIMEOUT", "2"}, {"IDLE_TIMEOUT", "2"}});
    std::vector<std::unique_ptr<HttpClient>> silent;
    std::vector<std::unique_ptr<HttpClient>> slow;
    for (int i = 0; i < 200; ++i) {
        silent.push_back(std::make_unique<HttpClient>(service->port()));
        slow.push_back(std::make_unique<HttpClient>(service->port()));
        slow.back()->Send("GET /api/health HTTP/1.1\r\n");
    }
    Clock::duration worst{};
    int served = 0;
    for (int i = 0; i < 100; ++i) {
        for (auto& client : slow) {
            client->Send("X");  // a header that never ends
        }
        const auto started = Clock::now();
        HttpClient client(service->port());
        if (client.Request("GET", "/api/health")) {
            served++;
        }
        worst = std::max(worst, Clock::now() - started);
        std::this_thread::sleep_for(30ms);
    }
    int cut = 0;
    for (auto* list : {&silent, &slow}) {
        for (auto& client : *list) {
            cut += client->ClosedWithin(1s) ? 1 : 0;
        }
    }
    const auto worstMs = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
    std::cout << "slow clients: 400 slow or silent, " << cut << " cut off by the timeouts; "
              << served << "/100 other requests served, slowest " << worstMs << " ms\n";
    return cut == 400 && served == 100;
}

// Hostile programs under a short limit: each ends with its outcome and the service goes on.
bool hostilePrograms() {
    tavrel::api::ApiService service(100, tavrel::utils::NewUUID, {"*"}, 30s, 4, 5);
    const std::vector<std::pair<std::string, std::string>> programs{
        // The child stops itself, so its parent waits for ever: only the limit ends it.
        {"sigstop",
         "import subprocess\\nprint('stopping', flush=True)\\nsubprocess.run(['sh', '-c', 'kill "
         "-STOP $$'])\\n"},
        {"forkbomb",
         "import os\\nwhile True:\\n    try:\\n        os.fork()\\n    except OSError:\\n        "
         "pass\\n"},
        {"membomb", "x = []\\nwhile True:\\n    x.append(' ' * 10**7)\\n"},
        {"diskfill", "f = open('/code/fill', 'w')\\nwhile True:\\n    f.write('x' * 10**6)\\n"},
    };
    for (const auto& [id, code] : programs) {
        HttpClient client(service.port());
        client.Request("POST", "/api/submit", "",
                       R"({"id":")" + id + R"(","language":"python","code":")" + code + "\"}");
    }
    bool ok = true;
    for (const auto& [id, code] : programs) {
        std::optional<std::string> status;
        const auto deadline = Clock::now() + 120s;
        while (Clock::now() < deadline && !(status && finalStatus(*status))) {
            status = statusOf(service.port(), id);
            std::this_thread::sleep_for(200ms);
        }
        auto record = service.executor().GetSubmission(id).first->Snapshot();
        std::string tail =
            record.Output.substr(record.Output.size() > 80 ? record.Output.size() - 80 : 0);
        std::replace(tail.begin(), tail.end(), '\n', ' ');
        std::cout << "hostile " << id << ": " << status.value_or("not finished") << " after "
                  << record.ExecutionTime << " s; output ends: " << tail << "\n";
        ok = ok && status == "failed";
    }
    HttpClient health(service.port());
    return ok && health.Request("GET", "/api/health").has_value();
}

// A figure of /proc/PID/status in MiB ("VmRSS", "VmHWM"); 0 when unreadable.
double mebibytesOf(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return static_cast<double>(std::stoll(line.substr(field.size() + 1))) / 1024;
        }
    }
    return 0;
}

void submitPython(std::uint16_t port, const std::string& id, const std::string& code) {
    HttpClient client(port);
    client.Request("POST", "/api/submit", "",
                   R"({"id":")" + id + R"(","language":"python","code":")" + code + "\"}");
}

// Reads terminal messages until one holds `text`; false when none does within the limit.
bool awaitMessage(tavrel::testing::WsClient& terminal, const std::string& text) {
    while (auto message = terminal.Next(60s)) {
        if (message->find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The close frame the server sends, after any data messages; "none" when none comes.
std::string closeFrame(HttpClient& client) {
    while (auto head = client.ReadBytes(2, 10s)) {
        const std::size_t length = static_cast<unsigned char>((*head)[1]) & 0x7f;
        const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
        std::size_t payload = length;
        if (extended > 0) {
            auto bytes = client.ReadBytes(extended, 10s);
            if (!bytes) {
                break;
            }
            payload = 0;
            for (const char c : *bytes) {
                payload = (payload << 8) | static_cast<unsigned char>(c);
            }
        }
        auto body = client.ReadBytes(payload, 10s);
        if (!body) {
            break;
        }
        if ((static_cast<unsigned char>((*head)[0]) & 0x0f) == 0x8) {
            return *head + *body;
        }
    }
    return "none";
}

// 20 terminals each sending 60 MiB of a text message whose last fragment never comes, then 12
// input lines of 900 KiB to a program that does not read: the service's memory meanwhile.
bool terminalMemory() {
    constexpr int kTerminals = 20;
    constexpr std::size_t kFrame = 64 * 1024;
    constexpr std::size_t kSent = std::size_t{60} << 20;
    auto service = ServerProcess::StartListening({{"MAX_TERMINALS_PER_SUBMISSION", "32"}});
    submitPython(service->port(), "sleeper",
                 "import time\\nprint('ready', flush=True)\\ntime.sleep(60)\\n");
    std::vector<std::unique_ptr<HttpClient>> terminals;
    for (int i = 0; i < kTerminals; ++i) {
        terminals.push_back(std::make_unique<HttpClient>(service->port()));
        terminals.back()->Send("GET /api/ws/terminal/sleeper HTTP/1.1\r\nHost: x\r\n" + kHandshake +
                               "\r\n");
        (void)terminals.back()->Read();
    }
    const double before = mebibytesOf(service->pid(), "VmRSS");
    std::atomic<int> cut{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kTerminals; ++i) {
        senders.emplace_back([&, i] {
            // Masked continuation frames (zero key) of 64 KiB; the first is a text frame.
            std::string frame{'\x00', static_cast<char>(0x80 | 127)};
            for (int shift = 56; shift >= 0; shift -= 8) {
                frame += static_cast<char>((kFrame >> shift) & 0xff);
            }
            frame += std::string(4, '\0') + std::string(kFrame, 'x');
            std::string first = frame;
            first[0] = '\x01';
            bool open = terminals[i]->Send(first);
            for (std::size_t sent = kFrame; open && sent < kSent; sent += kFrame) {
                open = terminals[i]->Send(frame);
            }
            if (closeFrame(*terminals[i]) == std::string("\x88\x02\x03\xf1", 4)) {
                cut++;
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    const double peak = mebibytesOf(service->pid(), "VmHWM");
    std::cout << "terminal memory: " << kTerminals << " unending messages of 60 MiB, " << cut
              << " closed with 1009; resident " << before << " MiB before, peak " << peak
              << " MiB\n";

    tavrel::testing::WsClient terminal(service->port(), "/api/ws/terminal/sleeper");
    const bool ready = awaitMessage(terminal, "ready");
    const double idle = mebibytesOf(service->pid(), "VmRSS");
    int refused = 0;
    for (int i = 0; i < 12; ++i) {
        terminal.Send(R"({"type":"input","content":")" + std::string(900 * 1024, 'b') + "\"}");
    }
    while (auto message = terminal.Next(3s)) {
        refused += message->find("\"input_error\"") != std::string::npos ? 1 : 0;
    }
    const double fed = mebibytesOf(service->pid(), "VmRSS");
    std::cout << "terminal memory: 12 lines of 900 KiB to a program that does not read, " << refused
              << " refused; resident " << idle << " MiB before, " << fed << " MiB after\n";
    return cut == kTerminals && peak - before < 96 && ready && refused >= 10 && fed - idle < 32;
}

// A program that reads and echoes lines: bytes of log per byte of input typed.
bool inputLog() {
    constexpr int kLines = 20;
    constexpr std::size_t kLine = 900 * 1024;
    auto service = ServerProcess::StartListening();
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
    const std::size_t before = logBytes();
    for (int i = 0; ok && i < kLines; ++i) {
        ok = terminal.Send(R"({"type":"input","content":")" + std::string(kLine, 'a') + "\"}") &&
             awaitMessage(terminal, std::to_string(kLine + 1));
    }
    const std::size_t added = logBytes() - before;
    const double input = static_cast<double>(kLines) * kLine;
    std::cout << "input log: " << kLines << " lines of " << kLine << " bytes echoed "
              << (ok ? "" : "NOT ") << "in full; " << added << " bytes of log added, "
              << static_cast<double>(added) / input << " bytes of log per input byte\n";
    return ok && added < 64 * 1024;
}

}  // namespace

int main(int argc, char** argv) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const std::string which = argc > 1 ? argv[1] : "all";
    bool ok = true;
    if (which == "submitters" || which == "all") {
        ok = submitters() && ok;
    }
    if (which == "terminals" || which == "all") {
        ok = vanishingTerminals() && ok;
    }
    if (which == "slow" || which == "all") {
        ok = slowClients() && ok;
    }
    if (which == "hostile" || which == "all") {
        ok = hostilePrograms() && ok;
    }
    if (which == "terminal-memory" || which == "all") {
        ok = terminalMemory() && ok;
    }
    if (which == "input-log" || which == "all") {
        ok = inputLog() && ok;
    }
    std::cout << (ok ? "all scenarios held" : "A SCENARIO FAILED") << "\n";
    return ok ? 0 : 1;
}
