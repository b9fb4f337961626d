// The shared database store against the in-memory one, on this host, all over real sockets:
// (1) accepted submits per second and (2) status requests per second, 16 keep-alive clients for
// 5 s each, one instance with each store (the submissions name no language, so each fails at
// once in its worker and no container is started); (3) completed Python runs per second with
// one and with three instances sharing one database, 4 workers each. The three instances share
// this host's one Docker engine, so (3) shows what coordinating through the database costs,
// not how the service grows with hosts (docs/cluster.md says that).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <regex>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "pg_cluster.hpp"
#include "server_process.hpp"

namespace {

using namespace std::chrono_literals;
using tavrel::testing::HttpClient;
using tavrel::testing::ServerProcess;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr int kClients = 16;
constexpr auto kSpell = 5s;

std::unique_ptr<ServerProcess> start(Env env) {
    env["QUEUE_CAPACITY"] = "1000000";
    env["MAX_RECORD_MEMORY_MB"] = "4096";
    env.try_emplace("CONCURRENT_EXECUTIONS", "1");
    return ServerProcess::StartListening(env);
}

// Requests per second that `kClients` clients, each on one connection, get answered with 200.
template <class MakeRequest>
double perSecond(std::uint16_t port, MakeRequest make) {
    std::atomic<long> answered{0};
    std::vector<std::thread> clients;
    const auto until = Clock::now() + kSpell;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            HttpClient client(port);
            for (long i = 0; Clock::now() < until; ++i) {
                auto [method, target, body] = make(c, i);
                auto reply = client.Request(method, target, "", body);
                if (!reply || reply->status != 200) {
                    std::cerr << "refused: " << (reply ? reply->body : "no reply") << "\n";
                    return;
                }
                ++answered;
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    return static_cast<double>(answered.load()) / std::chrono::duration<double>(kSpell).count();
}

struct Rates {
    double submits;
    double statuses;
};

Rates measure(const Env& env) {
    auto service = start(env);
    const double submits = perSecond(service->port(), [](int c, long i) {
        return std::tuple<std::string, std::string, std::string>{
            "POST", "/api/submit",
            R"({"id":"s-)" + std::to_string(c) + "-" + std::to_string(i) +
                R"~(","language":"none","code":"print(1)"})~"};
    });
    // Each client asks for its own first submission, which is there whatever the rate was.
    const double statuses = perSecond(service->port(), [](int c, long) {
        return std::tuple<std::string, std::string, std::string>{
            "GET", "/api/status/s-" + std::to_string(c) + "-0", ""};
    });
    service->Signal(SIGTERM);
    service->WaitExit();
    return {submits, statuses};
}

// Seconds until `count` Python runs submitted round-robin over `instances` have all completed.
double runAll(const std::vector<std::unique_ptr<ServerProcess>>& instances, int count) {
    std::vector<std::string> ids;
    const auto began = Clock::now();
    for (int i = 0; i < count; ++i) {
        HttpClient client(instances[i % instances.size()]->port());
        auto reply = client.Request("POST", "/api/submit", "",
                                    R"({"language":"python","code":"print('hello')\n"})");
        std::smatch match;
        if (!reply || !std::regex_search(reply->body, match, std::regex(R"~("id":"([^"]+)")~"))) {
            std::cerr << "submit failed\n";
            std::exit(1);
        }
        ids.push_back(match[1]);
    }
    for (const auto& id : ids) {
        HttpClient client(instances[0]->port());
        while (true) {
            auto reply = client.Request("GET", "/api/status/" + id, "", "");
            if (reply && reply->body.find("completed") != std::string::npos) {
                break;
            }
            if (reply && reply->body.find("failed") != std::string::npos) {
                std::cerr << "run failed: " << id << "\n";
                std::exit(1);
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    return std::chrono::duration<double>(Clock::now() - began).count();
}

}  // namespace

int main() {
    tavrel::testing::PgCluster cluster;
    std::cerr << "measuring the in-memory store" << std::endl;
    const Rates memory = measure({{"DATABASE_URL", std::nullopt}});
    std::cerr << "measuring the database store" << std::endl;
    const Rates shared = measure({{"DATABASE_URL", cluster.Url()}});
    // The database's targets on this machine: thousands of submits a second, so that the
    // service is bound by its Docker hosts, not its database.
    constexpr double kSubmitTarget = 5000;
    constexpr double kStatusTarget = 50000;
    std::cout << "submits/s: memory " << memory.submits << ", database " << shared.submits
              << ", ratio " << shared.submits / memory.submits << ", against the target "
              << kSubmitTarget << ": " << shared.submits / kSubmitTarget << "\n";
    std::cout << "status/s: memory " << memory.statuses << ", database " << shared.statuses
              << ", ratio " << shared.statuses / memory.statuses << ", against the target "
              << kStatusTarget << ": " << shared.statuses / kStatusTarget << std::endl;

    std::cerr << "runs" << std::endl;
    constexpr int kRuns = 24;
    // A database of their own: the submissions above are still queued in the first.
    cluster.Sql("CREATE DATABASE runs");
    const Env runners{{"DATABASE_URL", cluster.Url("runs")}, {"CONCURRENT_EXECUTIONS", "4"}};
    double one = 0;
    {
        std::vector<std::unique_ptr<ServerProcess>> instances;
        instances.push_back(start(runners));
        one = runAll(instances, kRuns);
    }
    double three = 0;
    {
        std::vector<std::unique_ptr<ServerProcess>> instances;
        for (int i = 0; i < 3; ++i) {
            instances.push_back(start(runners));
        }
        three = runAll(instances, kRuns);
    }
    std::cout << "completed runs/s (" << kRuns << " Python runs, 4 workers each): one instance "
              << kRuns / one << ", three instances " << kRuns / three << ", ratio " << one / three
              << " (one Docker engine for all)\n";
    return 0;
}
