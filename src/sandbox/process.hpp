#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.hpp"
#include "utils/system_error.hpp"
#include "utils/unique_fd.hpp"

namespace tavrel::sandbox {

using utils::SystemErrorText;
using utils::UniqueFd;

// Writes all of `data` to `fd`, going on after partial writes and interruptions; the error is
// the system's description.
Result<void> WriteAll(int fd, std::string_view data);

// WriteAll for a thread that does not block SIGPIPE: a reader that has gone gives EPIPE, and
// the signal is taken back before it can end the process.
Result<void> WriteWithoutSignal(int fd, std::string_view data);

// Both ends of a pipe, close-on-exec so that no other child inherits them.
struct Pipe {
    UniqueFd read;
    UniqueFd write;

    static Result<Pipe> Make();
};

// The program named by argv[0]: taken as it is when it holds a slash, otherwise searched on PATH.
// Fails with "no executable \"NAME\" found in PATH".
Result<std::string> FindExecutable(const std::string& name);

// How a reaped child ended: with an exit code, or killed by a signal.
struct ProcessEnd {
    std::optional<int> code;  // its exit code, when it exited
    int signal = 0;           // else the signal that ended it
    bool coreDumped = false;

    bool Succeeded() const { return code == 0; }
    bool operator==(const ProcessEnd&) const = default;
};

// `end` in the words of the logs: "exit status N", or "signal: " and the signal's description
// ("signal: killed"), followed by " (core dumped)" where it dumped.
std::string Describe(const ProcessEnd& end);

// A started child process. Wait and Kill may be called from different threads; the process is
// addressed through a pidfd, so a kill can never reach a recycled pid.
class ChildProcess {
  public:
    // Descriptors that become the child's standard input, output and error.
    struct Stdio {
        int in;
        int out;
        int err;
    };

    // Starts argv (no shell) with the service's environment and working directory.
    static Result<std::unique_ptr<ChildProcess>> Spawn(const std::vector<std::string>& argv,
                                                       Stdio stdio);
    // Starts argv as Spawn does, as the leader of a session of its own whose controlling
    // terminal and standard streams are the terminal device at `terminalPath`.
    static Result<std::unique_ptr<ChildProcess>> SpawnOnTerminal(
        const std::vector<std::string>& argv, const std::string& terminalPath);

    ChildProcess(int pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still unreaped here is killed and reaped, so none is left behind.
    ~ChildProcess();

    // Waits for the end and reaps; call once. An error only when waiting itself failed.
    Result<ProcessEnd> Wait();

    // SIGKILL. Fails with "the process has already ended" once the child has been reaped.
    Result<void> Kill();

    bool Reaped() const { return reaped_.load(); }
    int Pid() const { return pid_; }
    // True once the child has ended (reaped or not); never waits.
    bool Ended() const;
    // A descriptor that polls readable once the child has ended, for waiting on it beside others.
    int EndFd() const { return pidfd_.get(); }

  private:
    // The child of a spawn that gave `spawned`, with its pidfd.
    static Result<std::unique_ptr<ChildProcess>> started(Result<int> spawned);

    int pid_;
    UniqueFd pidfd_;
    std::atomic<bool> reaped_{false};
};

// The outcome of a command run to its end with standard output and error captured together.
struct CombinedRun {
    // How it ended; the error says why it could not be started or waited for.
    Result<ProcessEnd> end = Error{"not run"};
    std::string output;      // at most the cap given to RunCombined; the rest is read and dropped
    bool started = false;    // the child was started (status then is its end)
    bool truncated = false;  // output went past the cap
    bool timedOut = false;   // the time limit came first and the child was killed

    bool Succeeded() const { return end && end.value().Succeeded(); }
    // Nothing when it succeeded, else its end in the words of the logs (or why it has none).
    Result<void> Status() const;
};

// Runs argv with empty standard input, collecting both output streams into one text in the order
// produced, and waits for it for at most `timeout` (zero or less: no limit); at the limit the
// child is killed and reaped. A start failure gives empty output.
CombinedRun RunCombined(const std::vector<std::string>& argv, std::size_t outputCap,
                        std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero());

// RunCombined's collection for a child started elsewhere, whose standard output and error both
// write to `output`, the only other end of which the child holds.
CombinedRun CollectCombined(ChildProcess& child, UniqueFd output, std::size_t outputCap,
                            std::chrono::nanoseconds timeout);

// The end of a command run by RunWithStreams.
struct StreamsRun {
    Result<ProcessEnd> end = Error{"not run"};
    bool timedOut = false;  // the time limit came first and the child was killed

    Result<void> Status() const;  // as CombinedRun's
};

// Runs argv to its end with `stdio` (descriptors opened ahead) as its standard streams, opening
// no descriptor in this process, neither pipe nor pidfd: for what must work when the process
// has none left. The child is waited for by its pid, which only this call reaps (so it cannot be
// reused meanwhile), by polling its end, and is killed and reaped at `timeout`.
StreamsRun RunWithStreams(const std::vector<std::string>& argv, ChildProcess::Stdio stdio,
                          std::chrono::nanoseconds timeout);

// Now plus `timeout` on the monotonic clock, or its end of time when that would overflow.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout);

}  // namespace tavrel::sandbox
