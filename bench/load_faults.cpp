// Load and fault scenarios against the real service and real containers. Loopback only, bounded
// in count and time; each scenario prints its counts and exits non-zero when something was lost.
//
//   load_faults_bench [submitters|terminals|slow|hostile|retention|gone-submitters|all]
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

// Other users' finished results while one client floods the store with submissions of 60 MiB
// (near the body bound) against the default budget of 256 MiB: the results stay readable, and
// the flood gets 503 once it would need one of them forgotten.
bool resultRetention() {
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
        auto status = statusOf(service->port(), "user-" + std::to_string(finished));
        if (status && finalStatus(*status)) {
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
bool goneSubmitters() {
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
        while (statusOf(service->port(), id) != wanted && Clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        return statusOf(service->port(), id) == wanted;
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
    if (which == "retention" || which == "all") {
        ok = resultRetention() && ok;
    }
    if (which == "gone-submitters" || which == "all") {
        ok = goneSubmitters() && ok;
    }
    std::cout << (ok ? "all scenarios held" : "A SCENARIO FAILED") << "\n";
    return ok ? 0 : 1;
}
