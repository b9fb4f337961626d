// The service binary as a whole: start-up, banner, signals and shutdown, start-up failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "private_tmpdir.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::ServerProcess;

constexpr std::string_view kBanner = "Tavrel Code Execution Server v1.0.0";

// The messages that `process` logged that are among `wanted`, in log order.
std::vector<std::string> among(const ServerProcess& process, std::vector<std::string> wanted) {
    std::vector<std::string> seen;
    for (const auto& message : process.Messages()) {
        for (const auto& w : wanted) {
            if (message.rfind(w, 0) == 0) {
                seen.push_back(message);
            }
        }
    }
    return seen;
}

// What a shell command printed; for test set-up and clean-up only.
std::string commandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
            output.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return output;
}

// Whether a terminal on submission `id` hears `text` within 30 s: its program runs.
bool terminalHears(std::uint16_t port, const std::string& id, const std::string& text) {
    testing::WsClient terminal(port, "/api/ws/terminal/" + id);
    while (auto message = terminal.Next(30s)) {
        if (message->find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Removes the containers that the service process `pid` left running, and unmounts their
// workspaces under `tmp`; returns how many containers there were.
int removeLeftovers(pid_t pid, const testing::PrivateTmpDir& tmp) {
    std::istringstream lines(
        commandOutput("docker ps -a --format '{{.ID}} {{.Label \"tavrel.instance\"}}'"));
    int removed = 0;
    for (std::string id, tag; lines >> id >> tag;) {
        if (tag.find("." + std::to_string(pid) + ".") != std::string::npos) {
            commandOutput("docker rm -f " + id);
            ++removed;
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
        ::umount2((entry.path() / "code").c_str(), MNT_DETACH);
    }
    return removed;
}

TEST(Service, BannerForEveryMethod) {
    auto service = ServerProcess::StartListening();
    for (std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        SCOPED_TRACE(method);
        HttpClient client(service->port());
        auto response = client.Request(method, "/");
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, kBanner);
        EXPECT_EQ(response->Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(response->Get("Content-Length"), "35");
    }
    HttpClient client(service->port());
    auto head = client.Request("HEAD", "/");
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Get("Content-Length"), "35");
    EXPECT_EQ(head->body, "");
    // Nothing follows the header block of the HEAD reply: the next reply parses cleanly.
    auto next = client.Request("GET", "/");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, kBanner);

    HttpClient other(service->port());
    auto below = other.Request("GET", "/anything");
    ASSERT_TRUE(below.has_value());
    EXPECT_EQ(below->status, 404);
    EXPECT_EQ(below->body, "404 page not found\n");
}

TEST(Service, StartUpLinesAndGracefulStopOnSigterm) {
    auto service =
        ServerProcess::StartListening({{"CONCURRENT_EXECUTIONS", "7"}, {"QUEUE_CAPACITY", "0"}});
    service->Signal(SIGTERM);
    EXPECT_EQ(service->WaitExit(), 0);
    const std::string port = std::to_string(service->port());
    EXPECT_EQ(among(*service, {"Starting", "Loaded", "Server", "Shutting"}),
              (std::vector<std::string>{"Starting Tavrel Code Execution Server...",
                                        "Loaded configuration (max workers: 7, queue capacity: 0)",
                                        "Server listening on port " + port,
                                        "Shutting down server...", "Server stopped gracefully"}));
    // The line format: local date and time with microseconds, file and line, message.
    const auto lines = service->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(
        lines.front(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} main\.cpp:\d+: )"
                                  R"(Starting Tavrel Code Execution Server\.\.\.)")))
        << lines.front();
}

TEST(Service, RequestInProgressIsWaitedForAndASecondSignalIsAbsorbed) {
    auto service = ServerProcess::StartListening({{"READ_TIMEOUT", "0"}});
    HttpClient busy(service->port());
    // Headers read, body still arriving: the request is in progress.
    busy.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
    std::this_thread::sleep_for(200ms);
    service->Signal(SIGTERM);
    ASSERT_TRUE(service->WaitForLog("Shutting down server..."));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(HttpClient::CanConnect(service->port()));
    service->Signal(SIGINT);
    EXPECT_FALSE(service->WaitExit(1s).has_value());
    busy.Send("cd");
    auto response = busy.Read();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, kBanner);
    EXPECT_EQ(service->WaitExit(), 0);
    EXPECT_TRUE(service->WaitForLog("Server stopped gracefully", 0ms));
}

TEST(Service, RequestInProgressPastThirtySecondsFailsTheShutdown) {
    auto service = ServerProcess::StartListening({{"READ_TIMEOUT", "0"}});
    HttpClient busy(service->port());
    busy.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
    std::this_thread::sleep_for(200ms);
    const auto signalled = std::chrono::steady_clock::now();
    service->Signal(SIGTERM);
    EXPECT_EQ(service->WaitExit(40s), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, 29s);
    const auto messages = service->Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Server shutdown error: context deadline exceeded");
}

// A directory holding a fake `docker` that exits with `status`.
std::filesystem::path fakeDockerDir(int status) {
    auto dir = std::filesystem::temp_directory_path() /
               ("tavrel-fake-docker-" + std::to_string(getpid()) + "-" + std::to_string(status));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "docker") << "#!/bin/sh\nexit " << status << "\n";
    std::filesystem::permissions(dir / "docker", std::filesystem::perms::owner_all);
    return dir;
}

TEST(Service, DockerUnavailableStopsStartUp) {
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {"/nonexistent", "no executable \"docker\" found in PATH"},
        {fakeDockerDir(3).string(), "exit status 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ServerProcess service({{"PATH", c.path}, {"PORT", std::to_string(testing::FreePort())}});
        EXPECT_EQ(service.WaitExit(), 1);
        EXPECT_EQ(service.Messages(), (std::vector<std::string>{
                                          "Starting Tavrel Code Execution Server...",
                                          "Docker not available: " + c.reason,
                                          "Docker is required but not available on this system"}));
        EXPECT_FALSE(HttpClient::CanConnect(service.port()));
    }
}

TEST(Service, PortTakenStopsWithTheListenError) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    ServerProcess service({{"PORT", port}});
    EXPECT_EQ(service.WaitExit(), 1);
    close(holder);
    // Workers log their start on their own threads, so only these two lines keep their order.
    EXPECT_EQ(among(service, {"Server listening", "Error starting"}),
              (std::vector<std::string>{
                  "Server listening on port " + port,
                  "Error starting server: cannot bind port " + port + ": address already in use"}));
}

// A language file of `rows` (JSON objects) in a directory of the test's own.
class LanguageFile {
  public:
    explicit LanguageFile(const std::vector<std::string>& rows) : dir_("language-file") {
        std::ofstream file(path());
        file << "{\"languages\": [";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            file << (i == 0 ? "" : ",\n") << rows[i];
        }
        file << "]}\n";
    }
    std::string path() const { return dir_.path() + "/languages.json"; }

  private:
    testing::PrivateTmpDir dir_;
};

// A row of the language file running in the local Python image; `probe` is its versionProbe.
std::string pythonRow(const std::string& key, const std::string& image, const std::string& probe) {
    return R"({"key": ")" + key + R"(", "name": "Py )" + key + R"(", "image": ")" + image +
           R"(", "versionProbe": )" + probe +
           R"(, "fileExtension": ".py", "timeoutSeconds": 10, "memoryLimit": "100m", )"
           R"("runCommand": ["python", "-u", "/code/code.py"], "editorMode": "python", )"
           R"("sample": "print(input())\n"})";
}

// The service's table is its file's rows whose images the engine has, each with the version its
// probe found, or a version that says the probe failed.
TEST(Service, LanguagesAreTheFilesRowsWithProbedVersions) {
    const std::string versionProbe =
        R"~({"command": ["python", "--version"], "pattern": "Python (\\d+\\.\\d+)", )~"
        R"~("text": "CPython {version}"})~";
    const std::string failingProbe =
        R"~({"command": ["python", "-c", "import sys; sys.exit(3)"], "pattern": "(.)", )~"
        R"~("text": "{version}"})~";
    const std::string unmatchedProbe =
        R"~({"command": ["python", "--version"], "pattern": "Ruby (\\d+)", )~"
        R"~("text": "{version}"})~";
    const std::string absent = "tavrel-test/no-such-image:1";
    const LanguageFile file({pythonRow("py", "python:3.9-slim", versionProbe),
                             pythonRow("ghost", absent, versionProbe),
                             pythonRow("broken", "python:3.9-slim", failingProbe),
                             pythonRow("unmatched", "python:3.9-slim", unmatchedProbe)});
    // What the image itself says, read apart from the service.
    std::smatch version;
    const std::string banner = commandOutput("docker run --rm python:3.9-slim python --version");
    ASSERT_TRUE(std::regex_search(banner, version, std::regex(R"(Python (\d+\.\d+))"))) << banner;

    const auto started = std::chrono::steady_clock::now();
    auto service = ServerProcess::StartListening({{"LANGUAGES_FILE", file.path()}});
    const auto startUp = std::chrono::steady_clock::now() - started;
    EXPECT_LT(startUp, 20s);
    EXPECT_EQ(among(*service, {"Read", "Language ", "Version probe"}),
              (std::vector<std::string>{
                  "Read 4 languages from " + file.path(),
                  "Language ghost left out: the container engine has no image " + absent,
                  "Version probe of language broken failed (python -c import sys; sys.exit(3) in "
                  "python:3.9-slim): exit status 3; output: ",
                  "Version probe of language unmatched failed (python --version in "
                  "python:3.9-slim): its output does not match the pattern; output: " +
                      banner.substr(0, banner.find('\n')),
              }));
    const std::string failed = "unknown (version probe failed)";
    HttpClient client(service->port());
    auto plain = client.Request("GET", "/api/languages");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->body, R"([{"id":"py","name":"Py py","version":"CPython )" + version[1].str() +
                               R"("},{"id":"broken","name":"Py broken","version":")" + failed +
                               R"("},{"id":"unmatched","name":"Py unmatched","version":")" +
                               failed + "\"}]\n");
    auto detailed = client.Request("GET", "/api/languages?details=1");
    ASSERT_TRUE(detailed.has_value());
    const std::string more = R"(,"editorMode":"python","sample":"print(input())\n"})";
    EXPECT_EQ(detailed->body,
              R"([{"id":"py","name":"Py py","version":"CPython )" + version[1].str() + "\"" + more +
                  R"(,{"id":"broken","name":"Py broken","version":")" + failed + "\"" + more +
                  R"(,{"id":"unmatched","name":"Py unmatched","version":")" + failed + "\"" + more +
                  "]\n");
    // A run in a language that was left out is one the service does not know.
    const std::string body = R"~({"id":"ghost-run","language":"ghost","code":"print(1)"})~";
    auto submitted =
        client.Request("POST", "/api/submit", "Content-Type: application/json\r\n", body);
    ASSERT_TRUE(submitted.has_value());
    EXPECT_EQ(submitted->status, 200);
    std::string result;
    for (const auto giveUp = std::chrono::steady_clock::now() + 10s;
         result.find(R"("status":"failed")") == std::string::npos &&
         std::chrono::steady_clock::now() < giveUp;
         std::this_thread::sleep_for(50ms)) {
        auto reply = client.Request("GET", "/api/result/ghost-run");
        result = reply ? reply->body : "";
    }
    EXPECT_NE(result.find(R"("output":"Unsupported language: ghost")"), std::string::npos)
        << result;
    service->Signal(SIGTERM);
    EXPECT_EQ(service->WaitExit(), 0);
}

// The shipped table as set-up leaves it: every row has its image and a version its image told.
TEST(Service, TheShippedTableListsEveryRowWithAProbedVersion) {
    auto service = ServerProcess::StartListening({{"LANGUAGES_FILE", std::nullopt}});
    HttpClient client(service->port());
    auto plain = client.Request("GET", "/api/languages");
    ASSERT_TRUE(plain.has_value());
    std::size_t rows = 0;
    for (auto at = plain->body.find(R"("id":)"); at != std::string::npos;
         at = plain->body.find(R"("id":)", at + 1)) {
        ++rows;
    }
    EXPECT_GE(rows, 30u) << plain->body;
    EXPECT_EQ(plain->body.find("unknown ("), std::string::npos) << plain->body;
    EXPECT_EQ(plain->body.find(R"("version":"")"), std::string::npos) << plain->body;
    EXPECT_TRUE(among(*service, {"Language ", "Version probe"}).empty());
    service->Signal(SIGTERM);
    EXPECT_EQ(service->WaitExit(), 0);
}

TEST(Service, RefusesSettingsThatCanNeverRunWork) {
    const LanguageFile loose({pythonRow(
        "py", "python:3.9-slim",
        R"~({"command": ["python", "--version"], "pattern": "(.)", "text": "{version}"})~")});
    std::string looseText;
    {
        std::ifstream in(loose.path());
        looseText.assign(std::istreambuf_iterator<char>(in), {});
    }
    looseText.replace(looseText.find(R"("runCommand")"), 0, R"("runFlags": ["--privileged"], )");
    std::ofstream(loose.path()) << looseText;
    const LanguageFile absent({pythonRow(
        "py", "tavrel-test/no-such-image:1",
        R"~({"command": ["python", "--version"], "pattern": "(.)", "text": "{version}"})~")});
    // One row for the settings' cases: the whole shipped table's probes take seconds on a loaded
    // machine, before a bad port is found.
    const LanguageFile one({pythonRow(
        "py", "python:3.9-slim",
        R"~({"command": ["python", "--version"], "pattern": "(.)", "text": "{version}"})~")});
    const std::pair<std::map<std::string, std::optional<std::string>>, std::string> cases[] = {
        {{{"LANGUAGES_FILE", "/nonexistent/languages.json"}},
         "Language table not loaded: /nonexistent/languages.json: cannot be read: no such file "
         "or directory"},
        {{{"LANGUAGES_FILE", loose.path()}},
         "Language table not loaded: " + loose.path() +
             ": row 0 (\"py\"): member \"runFlags\" holds \"--privileged\", which is not one of "
             "-e NAME=VALUE, --env=NAME=VALUE, -w /DIR"},
        {{{"LANGUAGES_FILE", absent.path()}},
         "No language of " + absent.path() + " has its image on the container engine"},
        {{{"CONCURRENT_EXECUTIONS", "0"}, {"LANGUAGES_FILE", one.path()}},
         "Invalid CONCURRENT_EXECUTIONS: 0 (at least one worker is required)"},
        {{{"CONCURRENT_EXECUTIONS", "-4"}, {"LANGUAGES_FILE", one.path()}},
         "Invalid CONCURRENT_EXECUTIONS: -4 (at least one worker is required)"},
        {{{"QUEUE_CAPACITY", "-1"}, {"LANGUAGES_FILE", one.path()}},
         "Invalid QUEUE_CAPACITY: -1 (must be zero or more)"},
        {{{"PORT", "no-such-service"}, {"LANGUAGES_FILE", one.path()}},
         "Error starting server: unknown port no-such-service: "},
    };
    for (const auto& [env, message] : cases) {
        SCOPED_TRACE(message);
        ServerProcess service(env);
        EXPECT_EQ(service.WaitExit(), 1);
        const auto fatal = among(service, {message});
        ASSERT_EQ(fatal.size(), 1u);
        EXPECT_EQ(fatal.front().rfind(message, 0), 0u);
    }
}

// A fatal setting stops the start-up before the version probes, which may take their 60 s.
TEST(Service, AFatalSettingDoesNotWaitForTheProbes) {
    const LanguageFile hanging(
        {pythonRow("py", "python:3.9-slim",
                   R"~({"command": ["sleep", "60"], "pattern": "(.)", "text": "{version}"})~")});
    const auto started = std::chrono::steady_clock::now();
    ServerProcess service({{"LANGUAGES_FILE", hanging.path()}, {"CONCURRENT_EXECUTIONS", "0"}});
    EXPECT_EQ(service.WaitExit(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(among(service, {"Invalid", "Probed", "Version probe"}),
              (std::vector<std::string>{
                  "Invalid CONCURRENT_EXECUTIONS: 0 (at least one worker is required)"}));
}

// The service's sockets are not handed to the programs' docker clients: once the process has
// exited, its port refuses connections even while a program it started still runs.
TEST(Service, PortIsRefusedAfterExitWhileAProgramStillRuns) {
    testing::PrivateTmpDir tmp("service-exit");
    auto service = ServerProcess::StartListening({{"CONCURRENT_EXECUTIONS", "1"}});
    const pid_t pid = service->pid();
    HttpClient idle(service->port());  // a kept-alive client connection as well
    auto submitted = idle.Request(
        "POST", "/api/submit", "",
        R"({"id":"lingering","language":"python","code":"import time\nprint('started', flush=True)\ntime.sleep(60)\n"})");
    ASSERT_TRUE(submitted.has_value());
    ASSERT_EQ(submitted->status, 200);
    ASSERT_TRUE(terminalHears(service->port(), "lingering", "started")) << "the program never ran";
    service->Signal(SIGTERM);
    ASSERT_EQ(service->WaitExit(), 0);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(service->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(fd);
    EXPECT_EQ(connected, -1);
    EXPECT_EQ(error, ECONNREFUSED);

    // The program's container outlives the service (the next start-up would remove it).
    EXPECT_EQ(removeLeftovers(pid, tmp), 1);
}

// The names of the containers that the service process `pid` started, running or not.
std::vector<std::string> containersOf(pid_t pid) {
    std::istringstream lines(
        commandOutput("docker ps -a --format '{{.Names}} {{.Label \"tavrel.instance\"}}'"));
    std::vector<std::string> names;
    for (std::string name, tag; lines >> name >> tag;) {
        if (tag.find("." + std::to_string(pid) + ".") != std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

// The parent control groups made for the run container `name`, in every hierarchy of this host.
std::vector<std::filesystem::path> controlGroupsOf(const std::string& name) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& hierarchy : std::filesystem::directory_iterator("/sys/fs/cgroup", error)) {
        for (const auto& entry :
             std::filesystem::directory_iterator(hierarchy.path() / "tavrel", error)) {
            if (entry.path().filename().string().starts_with(name)) {
                found.push_back(entry.path());
            }
        }
    }
    return found;
}

// A service killed with SIGKILL while it runs a submission leaves the run's container, its
// workspace and the container's parent control groups; the next start-up removes them all.
TEST(Service, WhatAKilledServiceLeftIsRemovedAtTheNextStart) {
    if (commandOutput("docker info --format '{{.CgroupDriver}}'") != "cgroupfs\n") {
        GTEST_SKIP() << "runs get no control group of their own with this engine";
    }
    testing::PrivateTmpDir tmp("killed-service");
    auto killed = ServerProcess::StartListening({{"CONCURRENT_EXECUTIONS", "1"}});
    HttpClient client(killed->port());
    auto submitted = client.Request(
        "POST", "/api/submit", "",
        R"({"id":"left","language":"python","code":"import time\nprint('started', flush=True)\ntime.sleep(60)\n"})");
    ASSERT_TRUE(submitted && submitted->status == 200);
    ASSERT_TRUE(terminalHears(killed->port(), "left", "started")) << "the program never ran";
    const auto containers = containersOf(killed->pid());
    ASSERT_EQ(containers.size(), 1u);
    const auto groups = controlGroupsOf(containers[0]);
    ASSERT_FALSE(groups.empty()) << "no control group for " << containers[0];
    killed->Signal(SIGKILL);
    killed->WaitExit();
    for (const auto& group : groups) {
        ASSERT_TRUE(std::filesystem::exists(group)) << group;  // the container runs on
    }
    ASSERT_FALSE(std::filesystem::is_empty(tmp.path()));

    // Start-up removes what ended instances left before it listens.
    auto next = ServerProcess::StartListening({{"CONCURRENT_EXECUTIONS", "1"}});
    for (const auto& group : groups) {
        EXPECT_FALSE(std::filesystem::exists(group)) << group;
    }
    EXPECT_EQ(commandOutput("docker ps -a -q --filter name=^" + containers[0] + "$"), "");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// A submit waiting for room in the queue whose client leaves is withdrawn at once: it never
// runs, its id is unknown, and it holds no shutdown (which would otherwise wait the full 30 s
// for it and fail).
TEST(Service, WaitingSubmitterWhoseClientLeftIsWithdrawnAndHoldsNoShutdown) {
    testing::PrivateTmpDir tmp("gone-submitter");
    auto service = ServerProcess::StartListening({{"CONCURRENT_EXECUTIONS", "1"},
                                                  {"QUEUE_CAPACITY", "1"},
                                                  {"READ_TIMEOUT", "0"},
                                                  {"WRITE_TIMEOUT", "0"}});
    const pid_t pid = service->pid();
    auto submit = [&](HttpClient& client, const std::string& id, const std::string& code) {
        const std::string body =
            R"({"id":")" + id + R"(","language":"python","code":")" + code + R"("})";
        return client.Send("POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    auto status = [&](const std::string& id) {
        HttpClient client(service->port());
        auto reply = client.Request("GET", "/api/status/" + id);
        return reply ? reply->status == 404 ? std::string("unknown") : reply->body : "no reply";
    };
    auto waitForStatus = [&](const std::string& id, const std::string& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (status(id).find(wanted) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        return status(id).find(wanted) != std::string::npos;
    };
    HttpClient first(service->port());
    ASSERT_TRUE(
        submit(first, "sleeper", "import time\\nprint('started', flush=True)\\ntime.sleep(60)\\n"));
    auto firstReply = first.Read();
    ASSERT_TRUE(firstReply && firstReply->status == 200);
    // The one worker is busy once its program runs, and so its container exists.
    ASSERT_TRUE(terminalHears(service->port(), "sleeper", "started")) << "the program never ran";
    HttpClient second(service->port());
    ASSERT_TRUE(submit(second, "queued", "print(1)"));
    auto secondReply = second.Read();
    ASSERT_TRUE(secondReply && secondReply->status == 200);  // the queue is full
    {
        HttpClient leaving(service->port());
        ASSERT_TRUE(submit(leaving, "left", "print(2)"));
        ASSERT_TRUE(waitForStatus("left", R"("queued")"));
        EXPECT_FALSE(leaving.Read(300ms).has_value());  // waiting for room
    }
    EXPECT_TRUE(waitForStatus("left", "unknown"));
    EXPECT_TRUE(service->WaitForLog("Submission withdrawn: left"));
    EXPECT_TRUE(waitForStatus("queued", R"("queued")"));

    service->Signal(SIGTERM);
    EXPECT_EQ(service->WaitExit(10s), 0);
    EXPECT_EQ(removeLeftovers(pid, tmp), 1);
}

}  // namespace
}  // namespace tavrel
