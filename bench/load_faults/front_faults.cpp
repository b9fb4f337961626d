// Connections and replies past the front's bounds: clients that stay and clients that never read.
#include "load_faults/scenarios.hpp"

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
#include "non_reading_client.hpp"
#include "server_process.hpp"

namespace tavrel::bench {
namespace {

using tavrel::testing::NonReadingClient;

// Counts the entries of the process's fd directory in /proc. The error code keeps a process that
// is gone or unreadable from throwing; the result is then -1.
long openDescriptors(pid_t pid) {
    std::error_code ec;
    auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
    return ec ? -1 : std::distance(begin(entries), end(entries));
}

}  // namespace

// 2,000 clients that connect and stay against MAX_CONNECTIONS=500: those past the bound are
// closed at once instead of waiting in the backlog, and room made by closing is served again.
bool ConnectionBound() {
    constexpr int kBound = 500;
    constexpr int kClients = 2000;
    auto service = ServerProcess::StartListening({{"MAX_CONNECTIONS", std::to_string(kBound)}});
    // Taken before any client connects, as the base for the count at full load.
    const long idleDescriptors = openDescriptors(service->pid());
    std::vector<std::unique_ptr<HttpClient>> held;
    int served = 0;
    int closed = 0;
    Clock::duration slowestClose{};
    for (int i = 0; i < kClients; ++i) {
        auto client = std::make_unique<HttpClient>(service->port());
        const auto started = Clock::now();
        // Any reply counts as served, and the client is then kept in `held` so that its connection
        // goes on taking up room. Without a reply the client is destroyed at the end of the round.
        if (client->Request("GET", "/")) {
            served++;
            held.push_back(std::move(client));
        } else {
            closed++;
            // The clock starts once the client object exists, so this is the time from sending the
            // request to learning that no reply will come.
            slowestClose = std::max(slowestClose, Clock::now() - started);
        }
    }
    const long fullDescriptors = openDescriptors(service->pid());
    // Destroying these clients closes their connections, which makes room for 100 new ones.
    held.erase(held.begin(), held.begin() + 100);
    int servedAfter = 0;
    const auto deadline = Clock::now() + 10s;
    // The service may need a moment to notice the closed connections, so a client turned away is
    // replaced by another until 10 s are over. Those served are held, so each of the 100 takes a
    // place of its own.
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

// 300 GETs that never read a result of 1,000,000 control characters (a reply of 6 MB), under
// the reply budget `budgetMiB`: resident memory before and once every reply is decided, and how
// long a reading client then waits for the whole reply.
bool NonReadingGets(const std::string& budgetMiB) {
    constexpr int kClients = 300;
    // The write timeout of 15 s is well inside the 60 s for which the reading client below keeps
    // trying.
    auto service = ServerProcess::StartListening({{"MAX_REPLY_MEMORY_MB", budgetMiB},
                                                  {"WRITE_TIMEOUT", "15"},
                                                  {"CONCURRENT_EXECUTIONS", "1"}});
    {
        HttpClient client(service->port());
        client.Request(
            "POST", "/api/submit", "",
            R"~({"id":"controls","language":"python","code":"import sys\nsys.stdout.write(chr(1) * 1000000)"})~");
    }
    // Zero stands for "not completed yet". The size found here is later the measure of a whole
    // reply.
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
    const long before = ProcStatusNumber(service->pid(), "VmRSS");
    const std::string request = "GET /api/result/controls HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<NonReadingClient>> stalled;
    for (int i = 0; i < kClients; ++i) {
        // Kept in the vector until the function ends, so the clients stay connected while memory
        // and the reader are measured.
        stalled.push_back(std::make_unique<NonReadingClient>(service->port(), request));
    }
    int written = 0;
    int refused = 0;
    const auto decided = Clock::now() + 60s;
    while (written + refused < kClients && Clock::now() < decided) {
        // Each pass counts all the clients afresh; without the reset, those already decided would
        // be added again and the loop would end early.
        written = 0;
        refused = 0;
        for (const auto& client : stalled) {
            written += client->status() == 200 ? 1 : 0;
            refused += client->status() == 503 ? 1 : 0;
        }
        std::this_thread::sleep_for(50ms);
    }
    // Read while the clients are still connected. /proc gives VmRSS in kB, so dividing by 1024
    // prints MiB.
    const long during = ProcStatusNumber(service->pid(), "VmRSS");
    const auto started = Clock::now();
    std::optional<tavrel::testing::HttpResponse> reply;
    HttpClient reader(service->port());
    while (Clock::now() < started + 60s) {
        reply = reader.Request("GET", "/api/result/controls");
        // Only a 503 is worth another try; a missing reply or another status ends the wait and is
        // judged below.
        if (!reply || reply->status != 503) {
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    // The size is compared too, so a reply cut short does not pass as read.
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
    // Every client must have got a 200 or a 503. The memory figures are printed but not checked.
    return read && written + refused == kClients;
}

}  // namespace tavrel::bench
