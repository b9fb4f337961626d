// The service binary under the bounds of its front, over real sockets: the descriptor limit it
// raises at start-up, and the memory of replies that clients do not read.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "config/config.hpp"
#include "http_client.hpp"
#include "non_reading_client.hpp"
#include "private_tmpdir.hpp"
#include "sanitizers.hpp"
#include "server_process.hpp"

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;

// The soft and hard "Max open files" of /proc/PID/limits.
std::pair<std::string, std::string> openFilesLimits(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(std::string("Max open files").size()));
            std::string soft, hard;
            fields >> soft >> hard;
            return {soft, hard};
        }
    }
    return {};
}

// How many escaped U+0001 characters `body` holds.
std::size_t escapedControls(const std::string& body) {
    std::size_t count = 0;
    for (auto at = body.find("\\u0001"); at != std::string::npos;
         at = body.find("\\u0001", at + 6)) {
        ++count;
    }
    return count;
}

bool anyLogContains(const ServerProcess& process, const std::string& text) {
    for (const auto& message : process.Messages()) {
        if (message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The service started under `ulimit` with `limits` (e.g. "-Sn 256") by a shell that then
// becomes the service, so that its pid is the service's.
std::unique_ptr<ServerProcess> startUnderLimit(
    const PrivateTmpDir& dir, const std::string& limits,
    std::map<std::string, std::optional<std::string>> env) {
    const std::string wrapper = dir.path() + "/limited.sh";
    {
        std::ofstream script(wrapper);
        script << "#!/bin/sh\nulimit " << limits << " || exit 99\nexec '" << TAVREL_SERVER_BINARY
               << "'\n";
    }
    if (chmod(wrapper.c_str(), 0755) != 0) {
        return nullptr;
    }
    env["PORT"] = std::to_string(FreePort());
    auto service = std::make_unique<ServerProcess>(std::move(env), wrapper);
    if (!service->WaitForLog("Server listening on port")) {
        return nullptr;
    }
    // The line comes just before the listener opens.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!HttpClient::CanConnect(service->port())) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return nullptr;
        }
        std::this_thread::sleep_for(10ms);
    }
    return service;
}

// The status of submission `id` as its JSON says it, or "".
std::string statusOf(std::uint16_t port, const std::string& id) {
    HttpClient client(port);
    auto reply = client.Request("GET", "/api/status/" + id);
    std::smatch match;
    if (!reply || !std::regex_search(reply->body, match, std::regex(R"~("status":"([a-z]+)")~"))) {
        return "";
    }
    return match[1];
}

TEST(ServiceLimits, StartsWithTheDescriptorLimitRaisedToItsHardLimit) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 1024) {
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    }
    // Started under a soft limit of 256.
    PrivateTmpDir dir("limits");
    auto started = startUnderLimit(dir, "-Sn 256", {});
    ASSERT_NE(started, nullptr);
    ServerProcess& service = *started;

    const auto [soft, hard] = openFilesLimits(service.pid());
    EXPECT_EQ(soft, hard);
    const std::string hardText =
        own.rlim_max == RLIM_INFINITY ? hard : std::to_string(own.rlim_max);
    EXPECT_EQ(hard, hardText);
    EXPECT_TRUE(anyLogContains(service, "Descriptor limit: " + hardText +
                                            " (raised from 256; hard "
                                            "limit " +
                                            hardText + ")"));
    // The default bound on connections follows from the raised limit and the 100 workers.
    const std::int64_t bound = config::DefaultMaxConnections(std::stoll(hardText), 100);
    EXPECT_TRUE(anyLogContains(service, "Connections bounded at " + std::to_string(bound) + ","));

    // More connections open at once than the limit it started with, each one served.
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < 400; ++i) {
        clients.push_back(std::make_unique<HttpClient>(service.port()));
        auto reply = clients.back()->Request("GET", "/");
        ASSERT_TRUE(reply.has_value()) << "connection " << i;
        ASSERT_EQ(reply->status, 200);
    }
}

// Under a limit of 512 descriptors, clients that connect and stay get the connections the bound
// leaves them (512 less 16 for each of 4 workers and 256: 192) and no more: the rest are closed
// at once, and a run still has the descriptors it needs and completes.
TEST(ServiceLimits, ConnectionsLeaveTheRunsTheirDescriptors) {
    PrivateTmpDir dir("connections");
    auto service = startUnderLimit(dir, "-n 512", {{"CONCURRENT_EXECUTIONS", "4"}});
    ASSERT_NE(service, nullptr);
    const std::int64_t bound = config::DefaultMaxConnections(512, 4);
    ASSERT_EQ(bound, 192);
    EXPECT_TRUE(anyLogContains(*service, "Connections bounded at 192,"));

    std::vector<std::unique_ptr<HttpClient>> held;
    for (int i = 0; i < 400; ++i) {
        auto client = std::make_unique<HttpClient>(service->port());
        client->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        if (i < bound) {
            auto reply = client->Read(5s);
            ASSERT_TRUE(reply.has_value()) << "connection " << i;
            held.push_back(std::move(client));
        } else {
            ASSERT_TRUE(client->ClosedWithin(2s)) << "connection " << i;
        }
    }
    EXPECT_TRUE(anyLogContains(*service,
                               "Closed 1 new connections at once: the bound of 192 open "
                               "connections is reached"));

    // One leaves; its place carries the submit, then each status check.
    held.pop_back();
    std::optional<HttpResponse> submitted;
    const auto room = std::chrono::steady_clock::now() + 5s;
    while (!submitted && std::chrono::steady_clock::now() < room) {
        HttpClient client(service->port());
        submitted = client.Request("POST", "/api/submit", "",
                                   R"~({"id":"runs","language":"python","code":"print('ran')"})~");
    }
    ASSERT_TRUE(submitted.has_value());
    ASSERT_EQ(submitted->status, 200);
    std::string status;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (status != "completed" && status != "failed" &&
           std::chrono::steady_clock::now() < deadline) {
        status = statusOf(service->port(), "runs");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, "completed");
    HttpClient client(service->port());
    auto result = client.Request("GET", "/api/result/runs");
    ASSERT_TRUE(result.has_value());
    EXPECT_NE(result->body.find(R"("output":"ran\n")"), std::string::npos) << result->body;
}

// A result of 1,000,000 control characters is a reply of about 6 MB (each one escaped). With a
// budget of 16 MiB for replies being written, 100 clients that ask for it and never read hold
// at most two such replies; the rest are refused at once and let go of their bodies, so the
// service's resident memory grows by less than 64 MiB instead of 600 MB. A client that reads gets
// the whole reply, once the stalled ones have met their write timeout.
TEST(ServiceLimits, RepliesThatNobodyReadsStayWithinTheirBudget) {
    PrivateTmpDir dir("replies");
    auto service = ServerProcess::StartListening(
        {{"MAX_REPLY_MEMORY_MB", "16"}, {"WRITE_TIMEOUT", "10"}, {"CONCURRENT_EXECUTIONS", "1"}});
    {
        HttpClient client(service->port());
        auto submitted = client.Request(
            "POST", "/api/submit", "",
            R"~({"id":"controls","language":"python","code":"import sys\nsys.stdout.write(chr(1) * 1000000)"})~");
        ASSERT_TRUE(submitted.has_value());
        ASSERT_EQ(submitted->status, 200);
    }
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    std::size_t replySize = 0;  // of the first complete reply
    while (std::chrono::steady_clock::now() < deadline) {
        HttpClient client(service->port());
        auto result = client.Request("GET", "/api/result/controls");
        ASSERT_TRUE(result.has_value());
        if (result->body.find(R"("status":"completed")") != std::string::npos) {
            replySize = result->body.size();
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_GT(replySize, 6'000'000u);
    const long before = ProcStatusNumber(service->pid(), "VmRSS");

    const std::string request = "GET /api/result/controls HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<NonReadingClient>> stalled;
    for (int i = 0; i < 100; ++i) {
        stalled.push_back(std::make_unique<NonReadingClient>(service->port(), request));
    }
    // Every reply has been decided once its status line has arrived.
    int written = 0;
    int refused = 0;
    const auto decided = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < decided) {
        written = 0;
        refused = 0;
        for (const auto& client : stalled) {
            const int status = client->status();
            written += status == 200 ? 1 : 0;
            refused += status == 503 ? 1 : 0;
        }
        if (written + refused == 100) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    const long during = ProcStatusNumber(service->pid(), "VmRSS");
    // 16 MiB hold two replies, and the first always passes, even alone past the budget.
    EXPECT_EQ(written + refused, 100) << written << " written, " << refused << " refused";
    EXPECT_GE(written, 1);
    EXPECT_LE(written, 2);
    // The replies held stay within the budget, and what the I/O threads built for the refused
    // ones has been given back: 64 MiB leaves room for both (without the budget: 600 MB and
    // more).
    if (kMemoryFiguresHold) {
        EXPECT_LT(during - before, 64 * 1024) << "VmRSS " << before << " KiB, then " << during;
    }

    HttpClient reader(service->port());
    auto busy = reader.Request("GET", "/api/result/controls");
    ASSERT_TRUE(busy.has_value());
    if (busy->status == 503) {
        EXPECT_EQ(busy->body, "Server is busy: too many replies are being sent; try again later\n");
    }
    std::optional<HttpResponse> result;
    const auto readDeadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < readDeadline) {
        result = reader.Request("GET", "/api/result/controls");
        if (!result || result->status != 503) {
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 200);
    // The whole output, each character escaped (the record's other members may have changed).
    EXPECT_EQ(escapedControls(result->body), 1'000'000u);
}

}  // namespace
}  // namespace tavrel::testing
