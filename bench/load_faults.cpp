// Load and fault scenarios against the real service and real containers. Loopback only, bounded
// in count and time; each scenario prints its counts and exits non-zero when something was lost.
//
//   load_faults_bench [submitters|terminals|slow|hostile|connections|replies|all]
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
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
    auto service = ServerProcess::StartListening();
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

// Resident memory of process `pid` in KiB (VmRSS), or -1.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

long openDescriptors(pid_t pid) {
    std::error_code ec;
    auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
    return ec ? -1 : std::distance(begin(entries), end(entries));
}

// 2,000 clients that connect and stay against MAX_CONNECTIONS=500: those past the bound are
// closed at once instead of waiting in the backlog, and room made by closing is served again.
bool connectionBound() {
    constexpr int kBound = 500;
    constexpr int kClients = 2000;
    auto service = ServerProcess::StartListening({{"MAX_CONNECTIONS", std::to_string(kBound)}});
    const long idleDescriptors = openDescriptors(service->pid());
    std::vector<std::unique_ptr<HttpClient>> held;
    int served = 0;
    int closed = 0;
    Clock::duration slowestClose{};
    for (int i = 0; i < kClients; ++i) {
        auto client = std::make_unique<HttpClient>(service->port());
        const auto started = Clock::now();
        if (client->Request("GET", "/")) {
            served++;
            held.push_back(std::move(client));
        } else {
            closed++;
            slowestClose = std::max(slowestClose, Clock::now() - started);
        }
    }
    const long fullDescriptors = openDescriptors(service->pid());
    held.erase(held.begin(), held.begin() + 100);
    int servedAfter = 0;
    const auto deadline = Clock::now() + 10s;
    while (servedAfter < 100 && Clock::now() < deadline) {
        auto client = std::make_unique<HttpClient>(service->port());
        if (client->Request("GET", "/")) {
            servedAfter++;
            held.push_back(std::move(client));
        }
    }
    const auto slowestMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowestClose);
    std::cout << "connections: bound " << kBound << "; " << kClients << " clients: " << served
              << " served, " << closed << " closed at once (slowest " << slowestMs.count()
              << " ms); after 100 left, " << servedAfter << "/100 new ones served; service "
              << "descriptors " << idleDescriptors << " idle, " << fullDescriptors << " full\n";
    return served == kBound && closed == kClients - kBound && servedAfter == 100;
}

// A client with a receive buffer of a few KiB that sends one request and never reads.
class NonReadingClient {
  public:
    NonReadingClient(std::uint16_t port, const std::string& request) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
        }
    }
    ~NonReadingClient() { ::close(fd_); }
    NonReadingClient(const NonReadingClient&) = delete;
    NonReadingClient& operator=(const NonReadingClient&) = delete;

    // The status of the reply that has begun to arrive (looked at, not read), or 0.
    int status() const {
        char head[12];
        if (::recv(fd_, head, sizeof head, MSG_PEEK | MSG_DONTWAIT) != sizeof head) {
            return 0;
        }
        return std::atoi(std::string(head + 9, 3).c_str());
    }

  private:
    int fd_ = -1;
};

// 300 GETs that never read a result of 1,000,000 control characters (a reply of 6 MB), under
// the reply budget `budgetMiB`: resident memory before and once every reply is decided, and how
// long a reading client then waits for the whole reply.
bool nonReadingGets(const std::string& budgetMiB) {
    constexpr int kClients = 300;
    auto service = ServerProcess::StartListening({{"MAX_REPLY_MEMORY_MB", budgetMiB},
                                                  {"WRITE_TIMEOUT", "15"},
                                                  {"CONCURRENT_EXECUTIONS", "1"}});
    {
        HttpClient client(service->port());
        client.Request(
            "POST", "/api/submit", "",
            R"~({"id":"controls","language":"python","code":"import sys\nsys.stdout.write(chr(1) * 1000000)"})~");
    }
    std::size_t replySize = 0;
    const auto finished = Clock::now() + 120s;
    while (replySize == 0 && Clock::now() < finished) {
        HttpClient client(service->port());
        auto result = client.Request("GET", "/api/result/controls");
        if (result && result->body.find(R"("status":"completed")") != std::string::npos) {
            replySize = result->body.size();
        }
        std::this_thread::sleep_for(200ms);
    }
    const long before = residentKiB(service->pid());
    const std::string request = "GET /api/result/controls HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<NonReadingClient>> stalled;
    for (int i = 0; i < kClients; ++i) {
        stalled.push_back(std::make_unique<NonReadingClient>(service->port(), request));
    }
    int written = 0;
    int refused = 0;
    const auto decided = Clock::now() + 60s;
    while (written + refused < kClients && Clock::now() < decided) {
        written = 0;
        refused = 0;
        for (const auto& client : stalled) {
            written += client->status() == 200 ? 1 : 0;
            refused += client->status() == 503 ? 1 : 0;
        }
        std::this_thread::sleep_for(50ms);
    }
    const long during = residentKiB(service->pid());
    const auto started = Clock::now();
    std::optional<tavrel::testing::HttpResponse> reply;
    HttpClient reader(service->port());
    while (Clock::now() < started + 60s) {
        reply = reader.Request("GET", "/api/result/controls");
        if (!reply || reply->status != 503) {
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    const bool read = reply && reply->status == 200 && reply->body.size() == replySize;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    std::cout << "replies (MAX_REPLY_MEMORY_MB=" << budgetMiB << "): " << kClients
              << " non-reading GETs of a " << replySize / 1000 << " kB reply: " << written
              << " written, " << refused << " refused with 503; VmRSS " << before / 1024
              << " MiB before, " << during / 1024 << " MiB held; a reading client "
              << (read ? "got the whole reply after " + std::to_string(waited.count()) + " ms"
                       : std::string("did NOT get its reply"))
              << "\n";
    return read && written + refused == kClients;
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
    if (which == "connections" || which == "all") {
        ok = connectionBound() && ok;
    }
    if (which == "replies" || which == "all") {
        ok = nonReadingGets("256") && ok;
        ok = nonReadingGets("32") && ok;
    }
    std::cout << (ok ? "all scenarios held" : "A SCENARIO FAILED") << "\n";
    return ok ? 0 : 1;
}
