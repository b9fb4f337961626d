// Resident memory of the service per stored submission: 100,000 small submissions over a few
// keep-alive connections, RSS before and after, printed as bytes per record beyond its code.
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "server_process.hpp"

namespace {}  // namespace

int main() {
    using tavrel::testing::HttpClient;
    using tavrel::testing::ProcStatusNumber;
    constexpr int kRecords = 100000;
    constexpr int kConnections = 8;
    const std::string code = "print(1)";

    // One worker at most takes one record; every other one stays queued and stored.
    auto service = tavrel::testing::ServerProcess::StartListening(
        {{"QUEUE_CAPACITY", std::to_string(kRecords + 1000)}, {"CONCURRENT_EXECUTIONS", "1"}});
    // Warm up the paths (allocator arenas, thread stacks) before the baseline.
    {
        HttpClient client(service->port());
        for (int i = 0; i < 100; ++i) {
            client.Request("POST", "/api/submit", "",
                           R"({"id":"warm)" + std::to_string(i) + R"(","code":")" + code +
                               R"(","language":"python"})");
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = ProcStatusNumber(service->pid(), "VmRSS") * 1024;

    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
        threads.emplace_back([&, c] {
            HttpClient client(service->port());
            for (int i = c; i < kRecords; i += kConnections) {
                auto reply = client.Request("POST", "/api/submit", "",
                                            R"({"code":")" + code + R"(","language":"python"})");
                if (!reply || reply->status != 200) {
                    std::cerr << "submit failed: " << (reply ? reply->status : -1) << " "
                              << (reply ? reply->body : "") << "\n";
                    std::exit(1);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = ProcStatusNumber(service->pid(), "VmRSS") * 1024;
    const double perRecord = static_cast<double>(after - before) / kRecords;
    std::cout << "records: " << kRecords << "\n"
              << "rss before: " << before << " bytes, after: " << after << " bytes\n"
              << "bytes per record: " << perRecord << " (code " << code.size() << " bytes)\n"
              << "bytes per record beyond its code: " << perRecord - code.size()
              << " (target < 1024)\n";
    return 0;
}
