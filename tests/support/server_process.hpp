#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::testing {

// A port that was free a moment ago (bound to 0 and released).
std::uint16_t FreePort();

// The service binary run as a child process with a chosen environment; its standard error is
// collected line by line.
class ServerProcess {
  public:
    // `env` entries replace or add to the test's environment; a value of std::nullopt removes
    // the variable. Without a LANGUAGES_FILE entry the service serves the shipped table's six
    // original rows (probed in a fraction of the whole table's time); std::nullopt gives it the
    // whole shipped table.
    explicit ServerProcess(std::map<std::string, std::optional<std::string>> env,
                           std::string binary = TAVREL_SERVER_BINARY);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits until a log line contains `text`; true when it did within `limit`.
    bool WaitForLog(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Starts the process with PORT set to a free port and waits until it accepts connections.
    static std::unique_ptr<ServerProcess> StartListening(
        std::map<std::string, std::optional<std::string>> env = {});

    void Signal(int signal) const;
    // The exit status, or nullopt if the process did not exit within `limit` (it is then killed).
    std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));

    std::vector<std::string> Lines() const;
    // The message part of each line (after "file.cpp:NN: ").
    std::vector<std::string> Messages() const;
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

  private:
    void readLog(int fd);

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::optional<int> exitStatus_;
    std::thread reader_;
    mutable std::mutex mutex_;  // guards lines_
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A number field of /proc/PID/status ("VmRSS" and "VmHWM" in KiB, "Threads"), or -1 when
// unreadable.
long ProcStatusNumber(pid_t pid, const std::string& field);

}  // namespace tavrel::testing
