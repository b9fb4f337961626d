/*
 * Starts the service as a child process and follows it through its standard error and its exit
 * status. The constructor builds the environment, spawns the binary with a pipe as its standard
 * error and starts a thread that splits the pipe's text into lines. WaitForLog sleeps until that
 * thread adds a matching line. WaitExit reaps the child and stores its status, which tells the
 * destructor that nothing is left to kill.
 */
#include "server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "http_client.hpp"

extern char** environ;

namespace tavrel::testing {

std::uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("bind to port 0 failed");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port is free for others from here on, so a caller has to be ready for the bind to fail.
    close(fd);
    return ntohs(addr.sin_port);
}

ServerProcess::ServerProcess(std::map<std::string, std::optional<std::string>> env,
                             std::string binary) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        merged[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    // An entry of std::nullopt counts as present too: the default is then not set, and the loop
    // below removes any inherited value.
    if (!env.contains("LANGUAGES_FILE")) {
        merged["LANGUAGES_FILE"] = TAVREL_TEST_LANGUAGES_FILE;
    }
    for (auto& [key, value] : env) {
        if (value) {
            merged[key] = *value;
        } else {
            merged.erase(key);
        }
    }
    // Read from the merged map, so a PORT inherited from the test's environment counts as well.
    // Text that is not a number gives 0.
    if (auto it = merged.find("PORT"); it != merged.end()) {
        try {
            port_ = static_cast<std::uint16_t>(std::stoi(it->second));
        } catch (...) {
            port_ = 0;
        }
    }
    std::vector<std::string> entries;
    for (auto& [key, value] : merged) {
        entries.push_back(key + "=" + value);
    }
    // Pointers are taken only once `entries` is complete, since a growing vector moves its strings
    // and would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps the pipe out of other children, where an open write end would hold off
    // the end of the log. The copy made onto descriptor 2 does not inherit the flag, so the
    // service keeps that one.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // Signals blocked in the test's threads must not stay blocked in the child.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    char* argv[] = {binary.data(), nullptr};
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's write end must go, or the reader would never see the end of the pipe.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
    }
    reader_ = std::thread([this, fd = fds[0]] { readLog(fd); });
}

ServerProcess::~ServerProcess() {
    // A stored status means the child is already reaped, and its pid may since belong to another
    // process.
    if (!exitStatus_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

std::unique_ptr<ServerProcess> ServerProcess::StartListening(
    std::map<std::string, std::optional<std::string>> env) {
    // A port free a moment ago can be taken by another process (any outgoing connection on this
    // host draws its local port from the same range) before the service binds it: the service
    // then ends with its listen error, and another free port is tried.
    const bool portChosen = env.count("PORT") != 0;
    std::string lastLog;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!portChosen) {
            env["PORT"] = std::to_string(FreePort());
        }
        auto process = std::make_unique<ServerProcess>(env);
        // Start-up removes what earlier runs left on the engine first, which takes its time
        // under a busy engine.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        if (!process->WaitForLog("Server listening on port", std::chrono::seconds(30))) {
            throw std::runtime_error("service did not start");
        }
        bool failed = false;
        while (!failed && std::chrono::steady_clock::now() < deadline) {
            if (HttpClient::CanConnect(process->port())) {
                return process;
            }
            // Doubles as the pause between connection attempts.
            failed = process->WaitForLog("Error starting server", std::chrono::milliseconds(10));
        }
        lastLog.clear();
        for (const auto& line : process->Lines()) {
            lastLog += line + "\n";
        }
        // Only a listen error on a port picked here is worth another try. A time-out, or a port
        // the caller set, ends the loop.
        if (!failed || portChosen) {
            break;
        }
    }
    throw std::runtime_error("service does not accept connections; its log:\n" + lastLog);
}

void ServerProcess::readLog(int fd) {
    std::string pending;
    char buf[4096];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        // A read can end in mid-line, so the rest waits in `pending`: "ab\ncd" and then "e\n" give
        // the lines "ab" and "cde".
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            lines_.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            changed_.notify_all();
        }
    }
    close(fd);
}

// Searches the whole log on each wake-up, so a line written before the call counts too. If the
// process ends without the text, the call still waits out `limit`.
bool ServerProcess::WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

void ServerProcess::Signal(int signal) const {
    kill(pid_, signal);
}

// Polls without blocking, every 10 ms. After a time-out the process is still running and can be
// waited for again; the destructor kills it if it never exits.
std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds limit) {
    if (exitStatus_) {
        return exitStatus_;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A death by signal is reported as shells do, so SIGKILL (9) gives 137.
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Joining here means Lines() holds the log up to its end once a status is returned.
            // The join lasts until every write end of the pipe is closed.
            if (reader_.joinable()) {
                reader_.join();
            }
            return exitStatus_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::string> ServerProcess::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> ServerProcess::Messages() const {
    std::vector<std::string> messages;
    for (const auto& line : Lines()) {
        // "YYYY/MM/DD HH:MM:SS.ffffff file.cpp:NN: message"
        auto colon = line.find(": ", 27);
        // The search starts at 27, just past the date and time. A line without the separator, or a
        // shorter one, is kept whole.
        messages.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    return messages;
}

long ProcStatusNumber(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The colon makes the whole name match, not just its start.
        if (line.rfind(field + ":", 0) == 0) {
            // stol skips the blanks before the number and stops at the unit: "VmRSS:   2048 kB"
            // gives 2048. A field that holds text makes it throw.
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

}  // namespace tavrel::testing
