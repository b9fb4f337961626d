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

TEST(Service, RefusesSettingsThatCanNeverRunWork) {
    const std::pair<std::map<std::string, std::optional<std::string>>, std::string> cases[] = {
        {{{"CONCURRENT_EXECUTIONS", "0"}},
         "Invalid CONCURRENT_EXECUTIONS: 0 (at least one worker is required)"},
        {{{"CONCURRENT_EXECUTIONS", "-4"}},
         "Invalid CONCURRENT_EXECUTIONS: -4 (at least one worker is required)"},
        {{{"QUEUE_CAPACITY", "-1"}}, "Invalid QUEUE_CAPACITY: -1 (must be zero or more)"},
        {{{"PORT", "no-such-service"}}, "Error starting server: unknown port no-such-service: "},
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
