// Load and fault scenarios against the real service and real containers. Loopback only, bounded
// in count and time; each scenario prints its counts and exits non-zero when something was lost.
//
//   load_faults_bench [submitters|terminals|slow|hostile|stop-no-fds|killed-warm|compile-cpu|all]
#include <fcntl.h>
//   load_faults_bench [submitters|terminals|slow|hostile|terminal-memory|input-log|all]
//   load_faults_bench [submitters|terminals|slow|hostile|retention|gone-submitters|all]
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
//   load_faults_bench [submitters|terminals|slow|hostile|connections|replies|all]
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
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
#include <tuple>
#include <vector>

#include "api_service.hpp"
#include "engine/runners.hpp"
#include "engine/supervised_execution.hpp"
#include "http_client.hpp"
#include "sandbox/commands.hpp"
#include "sandbox/owner.hpp"
#include "sandbox/process.hpp"
#include "sandbox/warm_pool.hpp"
#include "sandbox/workspace.hpp"
#include "private_tmpdir.hpp"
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

// A host for runs without terminals: it calls `onOutput` at the first output push and notes when
// the time limit was pushed.
class QuietHost final : public tavrel::engine::ExecutionHost {
  public:
    void sendToTerminals(const std::string&, const tavrel::models::WebSocketMessage& m) override {
        if (m.Type == "output" && !outputSeen_.exchange(true) && onOutput) {
            onOutput();
        }
        if (m.Type == "error") {
            std::lock_guard lock(mutex_);
            limitAt_ = Clock::now();
        }
    }
    void RegisterInputChannel(const std::string&,
                              std::shared_ptr<tavrel::engine::InputQueue>) override {}
    void RemoveInputChannel(const std::string&,
                            const std::shared_ptr<tavrel::engine::InputQueue>& queue) override {
        queue->Close();
    }
    Clock::time_point limitAt() const {
        std::lock_guard lock(mutex_);
        return limitAt_;
    }
    std::function<void()> onOutput;

  private:
    std::atomic<bool> outputSeen_{false};
    mutable std::mutex mutex_;  // guards limitAt_
    Clock::time_point limitAt_{};
};

bool containerListed(const std::string& name) {
    auto listed = tavrel::sandbox::RunCombined(
        {"docker", "ps", "-a", "-q", "--filter", "name=^" + name + "$"}, 4096, 30s);
    return !listed.status || !listed.output.empty();
}

// A run at its time limit while this process has no descriptor left: seconds from the limit to
// its container's removal, which docker ps then confirms.
bool stopWithoutDescriptors() {
    auto workspace = tavrel::sandbox::Workspace::Create("python", "bench");
    auto name = tavrel::sandbox::NewContainerName();
    if (!workspace || !name) {
        return false;
    }
    const std::string path = workspace.value().Path() + "/code.py";
    std::ofstream(path) << "import time\nprint('started', flush=True)\ntime.sleep(300)\n";
    ::chmod(path.c_str(), 0644);
    const auto command = tavrel::sandbox::RunCommandLine(
        {workspace.value().Path(), name.value(), tavrel::sandbox::ThisProcess().value().Tag(), ""},
        tavrel::config::getLanguageConfigs().at("python"), "");
    rlimit before{};
    getrlimit(RLIMIT_NOFILE, &before);
    std::vector<tavrel::sandbox::UniqueFd> hoard;
    QuietHost host;
    host.onOutput = [&] {
        rlimit low = before;
        low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 4096);
        setrlimit(RLIMIT_NOFILE, &low);
        for (tavrel::sandbox::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); fd.valid();
             fd = tavrel::sandbox::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))) {
            hoard.push_back(std::move(fd));
        }
    };
    tavrel::store::Submission submission(tavrel::models::CodeSubmission{.ID = "no-fds"});
    auto aftercare = tavrel::engine::executeWithIO(command, submission, 8s, host);
    const auto stopped = Clock::now();
    const std::size_t held = hoard.size();
    hoard.clear();
    setrlimit(RLIMIT_NOFILE, &before);
    if (aftercare) {
        aftercare();
    }
    const bool gone = !containerListed(name.value());
    if (!gone) {
        (void)tavrel::sandbox::RunCombined({"docker", "rm", "-f", name.value()}, 4096, 30s);
    }
    const double seconds = std::chrono::duration<double>(stopped - host.limitAt()).count();
    std::cout << "stop without descriptors: " << held << " descriptors held by the load; "
              << "container " << (gone ? "gone" : "STILL THERE") << ", removed " << seconds
              << " s after the time limit\n";
    return held > 0 && gone;
}

// Every waiting sandbox's container killed, then as many runs at once: each result is the cold
// run's, and how long the runs took.
bool killedWarmPool() {
    tavrel::config::Config config;
    config.Languages = tavrel::config::getLanguageConfigs();
    const std::string tag = tavrel::sandbox::ThisProcess().value().Tag();
    tavrel::sandbox::WarmPool pool(
        tavrel::sandbox::WarmPool::Settings{{{"python", 8}, {"c", 2}}, config.Languages, {}, tag});
    pool.Start();
    const auto giveUp = Clock::now() + 120s;
    while (pool.ReadyContainers().size() < 12 && Clock::now() < giveUp) {
        std::this_thread::sleep_for(50ms);
    }
    std::vector<std::string> kill = {"docker", "kill"};
    for (auto& container : pool.ReadyContainers()) {
        kill.push_back(container);
    }
    (void)tavrel::sandbox::RunCombined(kill, 1 << 16, 60s);
    const std::map<std::string, std::string> programs = {
        {"python", "print('hello')\n"},
        {"c", "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n"}};
    const auto runOnce = [&](const std::string& id, const std::string& language,
                             tavrel::sandbox::WarmPool* warm) {
        tavrel::store::Submission submission(tavrel::models::CodeSubmission{
            .ID = id, .Code = programs.at(language), .Language = language});
        QuietHost host;
        const auto began = Clock::now();
        auto aftercare = tavrel::engine::executeCode(config, submission, host, {}, warm);
        const double took = std::chrono::duration<double>(Clock::now() - began).count();
        if (aftercare) {
            aftercare();
        }
        const auto record = submission.Snapshot();
        return std::tuple{record.Status, record.Output, record.ExitCode, took};
    };
    std::vector<std::string> languages(8, "python");
    languages.insert(languages.end(), {"c", "c"});
    std::vector<std::thread> threads;
    std::vector<std::tuple<std::string, std::string, std::optional<std::int64_t>, double>> warm(
        languages.size());
    for (std::size_t i = 0; i < languages.size(); ++i) {
        threads.emplace_back(
            [&, i] { warm[i] = runOnce("killed-" + std::to_string(i), languages[i], &pool); });
    }
    for (auto& t : threads) {
        t.join();
    }
    pool.Stop();
    std::map<std::string, std::tuple<std::string, std::string, std::optional<std::int64_t>, double>>
        cold;
    for (const auto* language : {"python", "c"}) {
        cold[language] = runOnce(std::string("cold-") + language, language, nullptr);
    }
    int equal = 0;
    double slowest = 0;
    for (std::size_t i = 0; i < languages.size(); ++i) {
        const auto& [status, output, exitCode, took] = warm[i];
        const auto& [coldStatus, coldOutput, coldExit, coldTook] = cold[languages[i]];
        equal += status == coldStatus && output == coldOutput && exitCode == coldExit ? 1 : 0;
        slowest = std::max(slowest, took);
    }
    std::cout << "killed warm pool: " << equal << "/" << languages.size()
              << " results equal to the cold run's; slowest run " << slowest
              << " s (cold alone: Python " << std::get<3>(cold["python"]) << " s, C "
              << std::get<3>(cold["c"]) << " s)\n";
    return equal == static_cast<int>(languages.size());
}

// A compile step's CPU use, sampled from its container's control group (cgroup v1, engine
// driver cgroupfs) while it runs: the most cores it held over a second, and on average.
struct CpuShare {
    double peak = 0;
    double mean = 0;
    double seconds = 0;
};

std::optional<CpuShare> compileShare(const std::vector<std::string>& args,
                                     const std::string& container) {
    std::atomic<bool> done{false};
    std::thread compile([&] {
        (void)tavrel::sandbox::RunCombined(args, 1 << 20, 300s);
        done.store(true);
    });
    std::vector<std::pair<double, double>> samples;  // seconds, CPU seconds
    std::string usageFile;
    const auto began = Clock::now();
    while (!done.load()) {
        if (usageFile.empty()) {
            auto id = tavrel::sandbox::RunCombined(
                {"docker", "inspect", "--format", "{{.Id}}", container}, 256, 10s);
            if (id.status && id.output.size() > 1) {
                usageFile = "/sys/fs/cgroup/cpuacct/docker/" +
                            id.output.substr(0, id.output.size() - 1) + "/cpuacct.usage";
            }
        } else if (std::ifstream in(usageFile); in) {
            double nanos = 0;
            if (in >> nanos) {
                samples.emplace_back(std::chrono::duration<double>(Clock::now() - began).count(),
                                     nanos / 1e9);
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    compile.join();
    (void)tavrel::sandbox::RunCombined({"docker", "rm", "-f", container}, 4096, 30s);
    if (samples.size() < 2) {
        return std::nullopt;
    }
    CpuShare share;
    share.seconds = samples.back().first - samples.front().first;
    share.mean = (samples.back().second - samples.front().second) / share.seconds;
    for (std::size_t from = 0, to = 0; to < samples.size(); ++to) {
        while (samples[to].first - samples[from].first > 1.0) {
            ++from;
        }
        if (samples[to].first - samples[from].first >= 0.9) {
            share.peak = std::max(share.peak, (samples[to].second - samples[from].second) /
                                                  (samples[to].first - samples[from].first));
        }
    }
    return share;
}

// Java (javac's threads) and C++ compiles with the service's compile command line, and the same
// line without its CPU quota: a compile holds at most one core.
bool compileCpu() {
    const auto languages = tavrel::config::getLanguageConfigs();
    std::string java = "public class Big {\n";
    for (int i = 0; i < 3000; ++i) {
        java += "  static int m" + std::to_string(i) + "(int x) { return x * " + std::to_string(i) +
                " + java.util.Arrays.asList(x, " + std::to_string(i) + ").size(); }\n";
    }
    java += "  public static void main(String[] a) {}\n}\n";
    const std::string cpp =
        "#include <bits/stdc++.h>\nint main() { std::map<std::string, std::vector<int>> m; "
        "std::regex r(\"a+b\"); return m.size(); }\n";
    const struct {
        const char* language;
        std::string className;
        std::string file;
        std::string code;
    } cases[] = {{"java", "Big", "Big.java", java}, {"cpp", "", "code.cpp", cpp}};
    bool ok = true;
    for (const auto& c : cases) {
        for (const bool bounded : {true, false}) {
            auto workspace = tavrel::sandbox::Workspace::Create(c.language, "bench");
            auto name = tavrel::sandbox::NewContainerName();
            if (!workspace || !name) {
                return false;
            }
            const std::string path = workspace.value().Path() + "/" + c.file;
            std::ofstream(path) << c.code;
            ::chmod(path.c_str(), 0644);
            const tavrel::sandbox::ExecutionEnvironment env{
                workspace.value().Path(), "unused", tavrel::sandbox::ThisProcess().value().Tag(),
                name.value()};
            auto args =
                tavrel::sandbox::CompileCommandLine(env, languages.at(c.language), c.className);
            if (!bounded) {
                std::erase(args,
                           "--cpu-quota=" + std::to_string(tavrel::sandbox::kCompileCpuQuota));
            }
            const auto share = compileShare(args, name.value());
            if (!share) {
                std::cout << "compile cpu: " << c.language << " not measured (cgroup v1 only)\n";
                continue;
            }
            std::cout << "compile cpu: " << c.language << (bounded ? " bounded" : " unbounded")
                      << ": " << share->peak << " cores at most over 1 s, " << share->mean
                      << " on average, over " << share->seconds << " s\n";
            ok = ok && (!bounded || share->peak <= 1.1);
        }
    }
    return ok;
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
    if (which == "stop-no-fds" || which == "all") {
        ok = stopWithoutDescriptors() && ok;
    }
    if (which == "killed-warm" || which == "all") {
        ok = killedWarmPool() && ok;
    }
    if (which == "compile-cpu" || which == "all") {
        ok = compileCpu() && ok;
    }
    if (which == "terminal-memory" || which == "all") {
        ok = terminalMemory() && ok;
    }
    if (which == "input-log" || which == "all") {
        ok = inputLog() && ok;
    }
    if (which == "connections" || which == "all") {
        ok = connectionBound() && ok;
    }
    if (which == "replies" || which == "all") {
        ok = nonReadingGets("256") && ok;
        ok = nonReadingGets("32") && ok;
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
