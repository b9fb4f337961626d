// Other users' results under one client's flood, and a stop with submitters whose clients left.
#include "load_faults/scenarios.hpp"

#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "private_tmpdir.hpp"
#include "server_process.hpp"

namespace tavrel::bench {

// Other users' finished results while one client floods the store with submissions of 60 MiB
// (near the body bound) against the default budget of 256 MiB: the results stay readable, and
// the flood gets 503 once it would need one of them forgotten.
bool ResultRetention() {
    constexpr int kUsers = 20;
    constexpr int kFlood = 8;
    auto service =
        ServerProcess::StartListening({{"READ_TIMEOUT", "600"}, {"WRITE_TIMEOUT", "600"}});
    for (int i = 0; i < kUsers; ++i) {
        HttpClient client(service->port());
        client.Request("POST", "/api/submit", "",
                       R"({"id":"user-)" + std::to_string(i) +
                           R"~(","language":"python","code":"print(1)"})~");
    }
    int finished = 0;
    const auto deadline = Clock::now() + 120s;
    while (finished < kUsers && Clock::now() < deadline) {
        auto status = StatusOf(service->port(), "user-" + std::to_string(finished));
        if (status && FinalStatus(*status)) {
            finished++;
        } else {
            std::this_thread::sleep_for(100ms);
        }
    }
    // An unknown language: each flood record fails at once and stays as a finished result.
    const std::string code(60 << 20, '#');
    std::map<int, int> replies;
    const auto floodStarted = Clock::now();
    HttpClient flood(service->port(), "127.0.0.2");
    for (int i = 0; i < kFlood; ++i) {
        auto reply = flood.Request("POST", "/api/submit", "",
                                   R"({"id":"flood-)" + std::to_string(i) +
                                       R"(","language":"none","code":")" + code + R"("})");
        replies[reply ? reply->status : 0]++;
    }
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStarted).count();
    int readable = 0;
    for (int i = 0; i < kUsers; ++i) {
        HttpClient client(service->port());
        auto reply = client.Request("GET", "/api/result/user-" + std::to_string(i));
        readable += reply && reply->status == 200 ? 1 : 0;
    }
    std::cout << "retention: " << readable << "/" << kUsers
              << " other users' results readable after a flood of " << kFlood << " x 60 MiB in "
              << floodSeconds << " s (" << replies[200] << " accepted, " << replies[503]
              << " refused with 503)\n";
    return finished == kUsers && readable == kUsers && replies[200] + replies[503] == kFlood;
}

// Submitters waiting for room in a full queue whose clients leave, then SIGTERM: how long the
// stop takes and what it ends with (a connected waiter would hold it up to 30 s).
bool GoneSubmitters() {
    constexpr int kGone = 20;
    tavrel::testing::PrivateTmpDir tmp("bench-gone-submitters");
    auto service = ServerProcess::StartListening(
        {{"CONCURRENT_EXECUTIONS", "1"}, {"QUEUE_CAPACITY", "1"}, {"WRITE_TIMEOUT", "0"}});
    const pid_t pid = service->pid();
    auto submit = [&](HttpClient& client, const std::string& id, const std::string& code) {
        const std::string body =
            R"({"id":")" + id + R"(","language":"python","code":")" + code + R"("})";
        client.Send("POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    auto waitFor = [&](const std::string& id, const std::string& wanted) {
        const auto deadline = Clock::now() + 60s;
        while (StatusOf(service->port(), id) != wanted && Clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        return StatusOf(service->port(), id) == wanted;
    };
    {
        HttpClient client(service->port());
        submit(client, "sleeper", "import time\\ntime.sleep(60)\\n");
        client.Read();
    }
    bool ready = waitFor("sleeper", "running");
    {
        HttpClient client(service->port());
        submit(client, "queued", "print(1)");
        ready = client.Read().has_value() && ready;
    }
    {
        std::vector<std::unique_ptr<HttpClient>> waiting;
        for (int i = 0; i < kGone; ++i) {
            waiting.push_back(std::make_unique<HttpClient>(service->port()));
            submit(*waiting.back(), "gone-" + std::to_string(i), "print(2)");
        }
        for (int i = 0; i < kGone; ++i) {
            ready = waitFor("gone-" + std::to_string(i), "queued") && ready;
        }
    }  // every waiting client leaves
    const auto signalled = Clock::now();
    service->Signal(SIGTERM);
    const auto exitStatus = service->WaitExit(60s);
    const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    int withdrawn = 0;
    for (const auto& line : service->Lines()) {
        withdrawn += line.find("Submission withdrawn: gone-") != std::string::npos ? 1 : 0;
    }
    // The sleeper's container outlives the service: remove it and its workspace's mount.
    const std::string list =
        "docker ps -aq --filter label=tavrel.instance | xargs -r docker inspect "
        "--format '{{.ID}} {{index .Config.Labels \"tavrel.instance\"}}'";
    if (FILE* pipe = ::popen(list.c_str(), "r")) {
        char id[128];
        char tag[512];
        while (std::fscanf(pipe, "%127s %511s", id, tag) == 2) {
            if (std::string(tag).find("." + std::to_string(pid) + ".") != std::string::npos) {
                std::system(("docker rm -f " + std::string(id) + " >/dev/null").c_str());
            }
        }
        ::pclose(pipe);
    }
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
        ::umount2((entry.path() / "code").c_str(), MNT_DETACH);
    }
    std::cout << "gone submitters: " << kGone << " waiting submitters left, SIGTERM to exit "
              << (exitStatus ? std::to_string(*exitStatus) : std::string("none")) << " in "
              << seconds << " s, " << withdrawn << " withdrawn\n";
    return ready && exitStatus == 0 && withdrawn == kGone && seconds < 10;
}

}  // namespace tavrel::bench
