/*
 * Starts child processes, waits for or kills them, and captures their output. Every start goes
 * through spawnWithStreams, and then there are two paths. ChildProcess holds a pidfd, and
 * RunCombined builds on it: it makes a pipe, spawns the child and hands the read end to
 * CollectCombined, which reads to end of file and then reaps. RunWithStreams instead polls the
 * bare pid, so it needs no new descriptor. Failures to start or wait come back as errors inside
 * the results.
 */
#include "sandbox/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "utils/strings.hpp"

extern char** environ;

namespace tavrel::sandbox {

using utils::LowerFirst;

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // Compares with the room left before adding, because the sum itself would overflow. A timeout
    // of nanoseconds::max() therefore gives the clock's end, which CollectCombined treats as no
    // limit.
    if (timeout > Clock::time_point::max() - now) {
        return Clock::time_point::max();
    }
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

Result<void> WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Error{SystemErrorText(errno)};
        }
        // A write may take only part: if 4096 of 10000 bytes were taken, the next turn offers the
        // remaining 5904.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> WriteWithoutSignal(int fd, std::string_view data) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t before;
    // The SIGPIPE of a failed write goes to the writing thread, so blocking it in this thread is
    // enough and other threads keep their masks.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    auto written = WriteAll(fd, data);
    // If the caller had SIGPIPE blocked already, a pending one may be its own, so it is left
    // alone. Otherwise the signal is consumed here. The zero timeout means that the call returns
    // at once when none is pending.
    if (!written && sigismember(&before, SIGPIPE) == 0) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    // Must come after the signal was consumed: restoring the mask with SIGPIPE still pending would
    // deliver it.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return written;
}

Result<Pipe> Pipe::Make() {
    int fds[2];
    // The flag is set as the pipe is created, so a spawn in another thread cannot inherit the ends
    // in between.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return Error{"pipe2: " + SystemErrorText(errno)};
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

namespace {

// The regular-file check matters because a directory also passes access with X_OK.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string signalText(int sig) {
    // Null for a number that is no known signal, hence the fallback to the number itself.
    const char* description = sigdescr_np(sig);
    return LowerFirst(description == nullptr ? "signal " + std::to_string(sig) : description);
}

// A reaped child's end as waitid reports it.
Result<ProcessEnd> endOf(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED:
            return ProcessEnd{.code = info.si_status};
        case CLD_KILLED:
            return ProcessEnd{.code = std::nullopt, .signal = info.si_status};
        case CLD_DUMPED:
            return ProcessEnd{.code = std::nullopt, .signal = info.si_status, .coreDumped = true};
        default:
            return Error{"wait: unexpected child state " + std::to_string(info.si_code)};
    }
}

}  // namespace

std::string Describe(const ProcessEnd& end) {
    if (end.code) {
        return "exit status " + std::to_string(*end.code);
    }
    return "signal: " + signalText(end.signal) + (end.coreDumped ? " (core dumped)" : "");
}

namespace {

Result<void> statusOf(const Result<ProcessEnd>& end) {
    if (!end) {
        return end.error();
    }
    if (end.value().Succeeded()) {
        return {};
    }
    return Error{Describe(end.value())};
}

}  // namespace

Result<void> CombinedRun::Status() const {
    return statusOf(end);
}

Result<void> StreamsRun::Status() const {
    return statusOf(end);
}

Result<std::string> FindExecutable(const std::string& name) {
    // A name with a slash is not checked here; if it cannot be run, the spawn reports that.
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path == nullptr ? std::string_view{} : std::string_view{path};
    while (path != nullptr) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        // An empty entry in PATH means the current directory: "/usr/bin::/bin" tries "/usr/bin",
        // "." and "/bin", in that order.
        std::string candidate = (dir.empty() ? std::string{"."} : std::string{dir}) + "/" + name;
        if (isExecutableFile(candidate)) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        dirs.remove_prefix(colon + 1);
    }
    return Error{"no executable \"" + name + "\" found in PATH"};
}

namespace {

// posix_spawn with exactly `stdio` as the child's streams, or with `terminal` (a terminal
// device's path) as all three and as its controlling terminal; the pid, or the error. Opens no
// descriptor in this process.
Result<pid_t> spawnWithStreams(const std::vector<std::string>& argv, ChildProcess::Stdio stdio,
                               const char* terminal = nullptr) {
    // The path is resolved before the spawn, because posix_spawn does not search PATH. An empty
    // argv throws from at(0).
    auto program = FindExecutable(argv.at(0));
    if (!program) {
        return program.error();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (terminal != nullptr) {
        // The child leads a session of its own (set before the file actions run), so opening the
        // terminal without O_NOCTTY makes it the session's controlling terminal: its size changes
        // then reach the child as SIGWINCH.
        flags |= POSIX_SPAWN_SETSID;
        // File actions run in the order added: the terminal has to be open as 0 before it can be
        // copied to 1 and 2.
        posix_spawn_file_actions_addopen(&actions, 0, terminal, O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
    } else {
        posix_spawn_file_actions_adddup2(&actions, stdio.in, 0);
        posix_spawn_file_actions_adddup2(&actions, stdio.out, 1);
        posix_spawn_file_actions_adddup2(&actions, stdio.err, 2);
    }
    // Exactly the three streams: whatever else is open here (sockets of the service's clients,
    // its listener, other runs' pipes) must not live on in a child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The service may block signals in its threads; the program must start with a clean mask.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, flags);

    // The pointers borrow the strings in `argv`, which outlive the call, and posix_spawn does not
    // modify them. The child still sees argv[0] as the caller wrote it, not the resolved path.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc =
        posix_spawn(&pid, program.value().c_str(), &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno, so `rc` is what gets
    // described.
    if (rc != 0) {
        return Error{"cannot start " + program.value() + ": " + SystemErrorText(rc)};
    }
    return pid;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::vector<std::string>& argv,
                                                          Stdio stdio) {
    return started(spawnWithStreams(argv, stdio));
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::SpawnOnTerminal(
    const std::vector<std::string>& argv, const std::string& terminalPath) {
    return started(spawnWithStreams(argv, {-1, -1, -1}, terminalPath.c_str()));
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::started(Result<pid_t> spawned) {
    if (!spawned) {
        return spawned.error();
    }
    const pid_t pid = spawned.value();
    // The child has not been waited for yet, so even if it has already ended its pid still names
    // it and cannot have been reused.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Saved first, because the kill and waitpid that follow may overwrite errno. They make
        // sure that a child without a pidfd is not left running or unreaped.
        const int err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return Error{"pidfd_open: " + SystemErrorText(err)};
    }
    return std::make_unique<ChildProcess>(pid, UniqueFd(pidfd));
}

ChildProcess::~ChildProcess() {
    if (!reaped_.load()) {
        (void)Kill();
        (void)Wait();
    }
}

Result<ProcessEnd> ChildProcess::Wait() {
    siginfo_t info{};
    // Waits through the pidfd and repeats when a signal interrupts. WEXITED covers normal exits
    // and deaths by signal, but not stops.
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0) {
        if (errno != EINTR) {
            const int err = errno;
            reaped_.store(true);  // nothing left that could be waited for or killed
            return Error{"wait: " + SystemErrorText(err)};
        }
    }
    // Set only after the reaping, so until then Kill from another thread still sends its signal.
    reaped_.store(true);
    return endOf(info);
}

bool ChildProcess::Ended() const {
    if (reaped_.load()) {
        return true;
    }
    pollfd ended{pidfd_.get(), POLLIN, 0};  // a pidfd is readable once its process has ended
    // The zero timeout makes this a mere look. The child is not reaped by it, so Wait is still
    // needed.
    return ::poll(&ended, 1, 0) > 0;
}

Result<void> ChildProcess::Kill() {
    if (reaped_.load()) {
        return Error{"the process has already ended"};
    }
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0) {
        const int err = errno;
        // The child can be reaped by Wait in another thread between the check above and this call.
        // The pidfd then gives ESRCH, which is reported in the same words as the early check.
        if (err == ESRCH) {
            return Error{"the process has already ended"};
        }
        return Error{"kill: " + SystemErrorText(err)};
    }
    return {};
}

// Unlike in RunCombined, a zero timeout is no exemption from the limit: the child gets one check
// and is then killed if it has not ended.
StreamsRun RunWithStreams(const std::vector<std::string>& argv, ChildProcess::Stdio stdio,
                          std::chrono::nanoseconds timeout) {
    StreamsRun run;
    auto spawned = spawnWithStreams(argv, stdio);
    if (!spawned) {
        run.end = spawned.error();
        return run;
    }
    const pid_t pid = spawned.value();
    const auto deadline = DeadlineAfter(timeout);
    // Short first pauses: a healthy engine answers within a fraction of a second.
    auto pause = std::chrono::milliseconds(1);
    siginfo_t info{};
    while (true) {
        // With WNOHANG, waitid also returns 0 when the child is still running. Clearing si_pid
        // beforehand is what tells that case from a real end.
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
            if (errno == EINTR) {
                continue;
            }
            run.end = Error{"wait: " + SystemErrorText(errno)};
            return run;
        }
        if (info.si_pid == pid) {
            run.end = endOf(info);
            return run;
        }
        // Checked after waitid, so a child already found ended reports its real end even if the
        // deadline has passed.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);  // not reaped yet, so the pid is still the child's
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
            }
            run.timedOut = true;
            run.end = ProcessEnd{.code = std::nullopt, .signal = SIGKILL};
            return run;
        }
        std::this_thread::sleep_for(pause);
        // The pauses grow as 1, 2, 4, 8, 16 and then 20 ms, so a long command costs little polling
        // and its end is noticed soon.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

CombinedRun RunCombined(const std::vector<std::string>& argv, std::size_t outputCap,
                        std::chrono::nanoseconds timeout) {
    CombinedRun run;
    UniqueFd nullInput(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!nullInput.valid()) {
        run.end = Error{"open /dev/null: " + SystemErrorText(errno)};
        return run;
    }
    auto pipe = Pipe::Make();
    if (!pipe) {
        run.end = pipe.error();
        return run;
    }
    // Both output streams get the same write end, which is what keeps their text in the order
    // produced.
    auto child = ChildProcess::Spawn(
        argv, {nullInput.get(), pipe.value().write.get(), pipe.value().write.get()});
    pipe.value().write.reset();  // EOF comes once the child and its children have closed theirs
    if (!child) {
        run.end = child.error();
        return run;
    }
    // The read end moves into the call and is closed when it returns. The child object stays here
    // and outlives the collection.
    return CollectCombined(*child.value(), std::move(pipe.value().read), outputCap, timeout);
}

CombinedRun CollectCombined(ChildProcess& child, UniqueFd output, std::size_t outputCap,
                            std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    CombinedRun run;
    run.started = true;
    const auto deadline = timeout > std::chrono::nanoseconds::zero() ? DeadlineAfter(timeout)
                                                                     : Clock::time_point::max();
    const int fd = output.get();
    char buffer[4096];
    // Reading comes before waiting, because a child that fills the pipe would block and never end
    // if nobody emptied it.
    while (true) {
        int wait = -1;
        if (deadline != Clock::time_point::max()) {
            // Rounded up, so that with 0.4 ms left poll sleeps for 1 ms instead of being called
            // with 0 over and over.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                run.timedOut = true;
                (void)child.Kill();
                break;
            }
            // The 60 second ceiling keeps the value within an int. A longer limit just takes
            // several turns, since a poll that times out goes back to the deadline check.
            wait = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, wait);
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled == 0) {
            continue;  // the deadline is checked at the top
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is end of file, when the last write end has closed. A read error ends the
        // collection too, and what was read so far is kept.
        if (n <= 0) {
            break;
        }
        // With a cap of 10000 and 8192 bytes held, the room is 1808: of a 4096-byte read, 1808 are
        // kept and `truncated` is set. Reading goes on past the cap so that the child does not
        // stall on a full pipe.
        const std::size_t room = outputCap - std::min(outputCap, run.output.size());
        const std::size_t kept = std::min(room, static_cast<std::size_t>(n));
        run.output.append(buffer, kept);
        run.truncated = run.truncated || kept < static_cast<std::size_t>(n);
    }
    // Reached after end of file, a read error or the kill at the deadline; each way the child is
    // reaped here and its end recorded.
    run.end = child.Wait();
    return run;
}

}  // namespace tavrel::sandbox
