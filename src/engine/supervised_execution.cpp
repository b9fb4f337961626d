#include "engine/supervised_execution.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>

#include "engine/duration_text.hpp"
#include "sandbox/containers.hpp"
#include "sandbox/process.hpp"
#include "utils/log_quote.hpp"
#include "utils/logger.hpp"

namespace tavrel::engine {
using sandbox::ChildProcess;
using sandbox::Pipe;
using sandbox::RemoveContainer;
using sandbox::RunCommand;
using sandbox::SystemErrorText;
using sandbox::UniqueFd;
using store::Submission;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 1024;
// Once the run is over, how long the readers may take to see their streams end. The docker
// client holds the only other ends, so they end with it; the grace covers a program that handed
// its streams to a process of its own.
constexpr auto kDrainGrace = 2s;

// A readable eventfd that tells readers blocked in poll to stop.
class StopSignal {
  public:
    static Result<StopSignal> Make() {
        UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!fd.valid()) {
            return Error{"eventfd: " + SystemErrorText(errno)};
        }
        return StopSignal(std::move(fd));
    }
    void Raise() const {
        const std::uint64_t one = 1;
        (void)!::write(fd_.get(), &one, sizeof one);
    }
    int Fd() const { return fd_.get(); }

  private:
    explicit StopSignal(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// One write to the program's standard input, described as the logs expect.
Result<void> writeToProgram(int fd, std::string_view data) {
    if (auto written = sandbox::WriteAll(fd, data); !written) {
        return Error{written.error().message};
    }
    return {};
}

template <class Fn>
void runGuarded(const char* what, Fn&& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        LOG_INFO("Execution {} failed: {}", what, e.what());
    } catch (...) {
        LOG_INFO("Execution {} failed", what);
    }
}

// A run whose container engine stopped ends like a killed program (the client exits with 137, or
// 125 for its own errors). Only then is the engine asked whether it is still there, so that the
// output says why instead of looking like the program's own failure.
std::string engineLossNote(const std::string& exitText) {
    if (exitText != "exit status 137" && exitText != "exit status 125") {
        return {};
    }
    if (sandbox::EngineAnswers()) {
        return {};
    }
    return "\nContainer engine unavailable: the run was stopped";
}

// One started run step and its four threads: the stdout and stderr readers, the stdin writer and
// the process waiter. Destruction cancels the deadline, unregisters and closes the input queue,
// makes sure the process is gone, and joins every thread.
class Execution {
  public:
    enum class End { Exited, TimedOut, OutputLimit };

    Execution(ExecutionHost& host, std::string id, std::string containerName,
              std::shared_ptr<InputQueue> queue, StopSignal stop, bool closeInput,
              sandbox::ContainerStop containerStop)
        : host_(host),
          id_(std::move(id)),
          containerName_(std::move(containerName)),
          queue_(std::move(queue)),
          stop_(std::move(stop)),
          closeInput_(closeInput),
          containerStop_(std::move(containerStop)) {}
    Execution(const Execution&) = delete;
    Execution& operator=(const Execution&) = delete;
    ~Execution();

    // Starts the deadline and the four threads. `initialInput` is written by the stdin writer
    // before any queue item, under the deadline, so a program that never reads it cannot hold
    // the worker past the limit; with closeInput, standard input is closed right after it.
    Result<void> start(std::unique_ptr<ChildProcess> child, UniqueFd in, UniqueFd out, UniqueFd err,
                       std::string initialInput, config::Duration timeout);

    // Waits for the process to end, the deadline or the output limit, whichever comes first.
    // After an exit it lets the readers finish (within the deadline) so that the output is whole.
    End await();

    std::string output() const {
        std::lock_guard lock(state_.mutex);
        return state_.output;
    }
    Result<void> exitResult() const {
        std::lock_guard lock(state_.mutex);
        return state_.exit.value_or(Error{"wait: no result"});
    }
    bool exited() const {
        std::lock_guard lock(state_.mutex);
        return state_.exit.has_value();
    }
    // Ends a run cut short: the client first, then its container, which outlives a killed
    // client, with what was opened for it ahead.
    void stopContainer();

  private:
    template <class Fn>
    void spawn(Fn body) {
        threads_.emplace_back(std::move(body));
    }
    void startReader(int fd, bool isError);
    void readStream(int fd, bool isError);
    void writeInput(const std::string& initialInput);
    void endInput();
    void waitForExit();

    ExecutionHost& host_;
    const std::string id_;
    const std::string containerName_;
    const std::shared_ptr<InputQueue> queue_;
    const StopSignal stop_;
    const bool closeInput_;
    const sandbox::ContainerStop containerStop_;
    bool containerStopped_ = false;  // by the supervising thread, which also destroys this
    std::unique_ptr<ChildProcess> child_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    Clock::time_point deadline_{};
    std::atomic<bool> cancelled_{false};  // the deadline's cancel

    struct State {
        mutable std::mutex mutex;         // guards the fields below
        std::condition_variable changed;  // any of them changed
        std::string output;               // both streams, in the order appended
        bool limitReached = false;
        std::optional<Result<void>> exit;  // the waiter's hand-off; room for its one result
        int openStreams = 0;               // readers still running
    };
    State state_;
    std::vector<std::thread> threads_;
};

Execution::~Execution() {
    cancelled_.store(true);
    host_.RemoveInputChannel(id_, queue_);  // also wakes the stdin writer
    if (child_ && !child_->Reaped() && !containerStopped_) {
        stopContainer();  // only on a path that could not supervise the run
    }
    {
        std::unique_lock lock(state_.mutex);
        state_.changed.wait_for(lock, kDrainGrace, [&] { return state_.openStreams == 0; });
    }
    stop_.Raise();
    for (auto& thread : threads_) {
        thread.join();
    }
}

Result<void> Execution::start(std::unique_ptr<ChildProcess> child, UniqueFd in, UniqueFd out,
                              UniqueFd err, std::string initialInput, config::Duration timeout) {
    child_ = std::move(child);
    stdin_ = std::move(in);
    stdout_ = std::move(out);
    stderr_ = std::move(err);
    deadline_ = sandbox::DeadlineAfter(timeout);
    try {
        threads_.reserve(4);
        startReader(stdout_.get(), false);
        startReader(stderr_.get(), true);
        spawn([this, initialInput = std::move(initialInput)] {
            runGuarded("stdin writer", [&] { writeInput(initialInput); });
        });
        spawn([this] { waitForExit(); });
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
    return {};
}

void Execution::startReader(int fd, bool isError) {
    {
        std::lock_guard lock(state_.mutex);
        ++state_.openStreams;
    }
    try {
        spawn([this, fd, isError] {
            runGuarded("reader", [&] { readStream(fd, isError); });
            {
                std::lock_guard lock(state_.mutex);
                --state_.openStreams;
            }
            state_.changed.notify_all();
        });
    } catch (...) {
        std::lock_guard lock(state_.mutex);
        --state_.openStreams;
        throw;
    }
}

Execution::End Execution::await() {
    std::unique_lock lock(state_.mutex);
    const bool decided = state_.changed.wait_until(
        lock, deadline_, [&] { return state_.limitReached || state_.exit.has_value(); });
    if (state_.limitReached) {
        return End::OutputLimit;
    }
    if (!decided) {
        return End::TimedOut;
    }
    state_.changed.wait_until(lock, deadline_,
                              [&] { return state_.limitReached || state_.openStreams == 0; });
    return state_.limitReached ? End::OutputLimit : End::Exited;
}

void Execution::readStream(int fd, bool isError) {
    std::array<char, kReadChunk> area;
    while (true) {
        std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
        } else if (fds[1].revents != 0) {
            return;
        }
        const ssize_t n = ::read(fd, area.data(), area.size());
        if (n == 0) {
            return;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            const std::string error = SystemErrorText(errno);
            if (isError) {
                LOG_INFO("Stderr read error: {}", error);
            } else {
                LOG_INFO("Stdout read error: {}", error);
            }
            return;
        }
        std::size_t kept = 0;
        bool full = false;
        {
            std::lock_guard lock(state_.mutex);
            kept = std::min(static_cast<std::size_t>(n), kOutputLimitBytes - state_.output.size());
            state_.output.append(area.data(), kept);
            full = kept < static_cast<std::size_t>(n);
            state_.limitReached = state_.limitReached || full;
        }
        if (full) {
            state_.changed.notify_all();
        }
        if (kept > 0) {
            host_.sendToTerminals(
                id_, models::NewOutputMessage(std::string(area.data(), kept), isError));
        }
        if (full) {
            return;
        }
    }
}

void Execution::writeInput(const std::string& initialInput) {
    // A write to a pipe whose reader has gone raises SIGPIPE at this thread. Blocked, it stays
    // pending here and dies with the thread, and the write reports EPIPE instead.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    if (!initialInput.empty()) {
        (void)writeToProgram(stdin_.get(), initialInput);  // its outcome is not looked at
    }
    if (closeInput_) {
        endInput();
    }
    while (!cancelled_.load()) {
        const auto now = Clock::now();
        if (now >= deadline_) {
            return;
        }
        // Bounded so that a far deadline cannot overflow the wait.
        auto item = queue_->TakeFor(std::min<Clock::duration>(deadline_ - now, 1h));
        if (!item) {
            if (queue_->IsClosed()) {
                return;
            }
            continue;
        }
        if (cancelled_.load()) {
            return;
        }
        if (!stdin_.valid()) {
            LOG_INFO("Input after the end of input for submission {}", id_);
            host_.sendToTerminals(id_, models::NewErrorMessage("input_error", "Input is closed"));
            continue;
        }
        if (item->endOfInput) {
            endInput();
            continue;
        }
        LOG_INFO("Received input from WebSocket: {}", utils::QuoteForLog(item->text));
        if (auto written = writeToProgram(stdin_.get(), item->text + "\n"); !written) {
            LOG_INFO("Error writing to stdin: {}", written.error().message);
            host_.sendToTerminals(
                id_, models::NewErrorMessage("input_error", "Failed to send input to process"));
        }
    }
}

// The program sees the end of its input once the client does: the pipe's only write end is this.
void Execution::endInput() {
    stdin_.reset();
    LOG_INFO("Standard input closed for submission {}", id_);
}

void Execution::waitForExit() {
    Result<void> result = Error{"wait: failed"};
    runGuarded("waiter", [&] { result = child_->Wait(); });
    {
        std::lock_guard lock(state_.mutex);
        state_.exit = std::move(result);
    }
    state_.changed.notify_all();
}

void Execution::stopContainer() {
    containerStopped_ = true;
    if (auto killed = child_->Kill(); !killed) {
        LOG_INFO("Failed to kill process: {}", killed.error().message);
    }
    (void)containerStop_.Remove(containerName_);
}

// Removes what a run leaves behind once it is over: its container, unless it was removed when
// the run was cut short, then its control group, which can go only after the container.
Aftercare leftovers(const RunCommand& cmd, const sandbox::UsageMeter& meter, bool withContainer) {
    return [container = withContainer ? cmd.containerName : std::string(),
            parent = cmd.cgroupParent, meter] {
        RemoveContainer(container);
        meter.Release(parent);
    };
}

models::RunFigures figuresOf(std::optional<int> exitCode, const sandbox::ResourceUse& use) {
    return {exitCode, use.cpuSeconds, use.peakBytes};
}

// How a run step that exited ended, as far as the engine can tell.
struct ExitReport {
    std::optional<int> exitCode{};  // the program's own, when one ended with it
    bool outOfMemory = false;
    std::string note{};         // appended to the output
    bool engineFailed = false;  // the engine, or its client, ended the run
};

// The docker client relays its container's exit status, except for its own failures (125) and
// a program killed (137), which may be the engine's doing: only these ask the engine. 137 with
// the out-of-memory killer's mark is the memory limit; a program's own kill -9 or the time
// limit's kill gives 137 without it.
ExitReport reportExit(const RunCommand& cmd, const Result<void>& waited) {
    ExitReport report{sandbox::ExitStatus(waited)};
    if (report.exitCode != 137 && report.exitCode != 125) {
        return report;
    }
    std::optional<sandbox::ContainerEnd> end;
    if (!cmd.containerName.empty()) {
        end = sandbox::InspectContainerEnd(cmd.containerName);
    }
    if (!end) {
        report.note = engineLossNote(waited.error().message);
        report.engineFailed = !report.note.empty() || report.exitCode == 125;
        if (!report.note.empty() || !cmd.containerName.empty()) {
            report.exitCode.reset();
        }
        return report;
    }
    report.outOfMemory = report.exitCode == 137 && end->oomKilled;
    if (end->state != "exited" || end->exitCode != *report.exitCode) {
        report.engineFailed = report.exitCode == 125;
        report.exitCode.reset();  // the client's failure, not the program's end
    }
    return report;
}

// Supervises the started step to its end (executeWithIO says how), `firstInput` written first.
Aftercare supervise(Execution& run, const RunCommand& cmd, Submission& submission,
                    config::Duration timeout, ExecutionHost& host, const sandbox::UsageMeter& meter,
                    sandbox::StartedStep started, std::string firstInput);

}  // namespace

Aftercare executeWithIO(const RunCommand& cmd, Submission& submission, config::Duration timeout,
                        ExecutionHost& host, const sandbox::UsageMeter& meter) {
    auto [id, input, closeInput] = submission.Read([](const models::CodeSubmission& s) {
        return std::tuple{s.ID, s.Input, s.CloseInput};
    });
    const auto failed = models::kStatusFailed;

    auto stdinPipe = Pipe::Make();
    if (!stdinPipe) {
        submission.SetResult(failed, "Failed to create stdin pipe: " + stdinPipe.error().message);
        return {};
    }
    auto stdoutPipe = Pipe::Make();
    if (!stdoutPipe) {
        submission.SetResult(failed, "Failed to create stdout pipe: " + stdoutPipe.error().message);
        return {};
    }
    auto stderrPipe = Pipe::Make();
    if (!stderrPipe) {
        submission.SetResult(failed, "Failed to create stderr pipe: " + stderrPipe.error().message);
        return {};
    }
    auto stop = StopSignal::Make();
    if (!stop) {
        submission.SetResult(failed, "Failed to start process: " + stop.error().message);
        return {};
    }
    auto containerStop = sandbox::ContainerStop::Prepare();
    if (!containerStop) {
        submission.SetResult(failed, "Failed to start process: " + containerStop.error().message);
        return {};
    }

    auto queue = std::make_shared<InputQueue>(InputQueue::kDefaultCapacity);
    host.RegisterInputChannel(id, queue);
    // From here every way out runs the cleanup in Execution's destructor.
    Execution run(host, id, cmd.containerName, queue, std::move(stop).value(), closeInput,
                  std::move(containerStop).value());

    auto child =
        ChildProcess::Spawn(cmd.args, {stdinPipe.value().read.get(), stdoutPipe.value().write.get(),
                                       stderrPipe.value().write.get()});
    // Only the child keeps these ends, so its streams end when it does.
    stdinPipe.value().read.reset();
    stdoutPipe.value().write.reset();
    stderrPipe.value().write.reset();
    if (!child) {
        submission.NoteEngineFailure();  // the engine's client could not be started
        submission.SetResult(failed, "Failed to start process: " + child.error().message);
        return {};
    }
    return supervise(
        run, cmd, submission, timeout, host, meter,
        {std::move(child).value(), std::move(stdinPipe.value().write),
         std::move(stdoutPipe.value().read), std::move(stderrPipe.value().read), cmd.containerName},
        input.empty() ? std::string{} : input + "\n");
}

Aftercare executeWithIO(sandbox::StartedStep step, const RunCommand& cmd, Submission& submission,
                        config::Duration timeout, ExecutionHost& host,
                        const sandbox::UsageMeter& meter) {
    auto [id, input, closeInput] = submission.Read([](const models::CodeSubmission& s) {
        return std::tuple{s.ID, s.Input, s.CloseInput};
    });
    auto stop = StopSignal::Make();
    auto containerStop = sandbox::ContainerStop::Prepare();
    if (!stop || !containerStop) {
        submission.SetResult(
            models::kStatusFailed,
            "Failed to start process: " + (stop ? containerStop.error() : stop.error()).message);
        return leftovers(cmd, meter, true);
    }
    auto queue = std::make_shared<InputQueue>(InputQueue::kDefaultCapacity);
    host.RegisterInputChannel(id, queue);
    Execution run(host, id, cmd.containerName, queue, std::move(stop).value(), closeInput,
                  std::move(containerStop).value());
    return supervise(run, cmd, submission, timeout, host, meter, std::move(step),
                     input.empty() ? std::string{} : input + "\n");
}

namespace {

Aftercare supervise(Execution& run, const RunCommand& cmd, Submission& submission,
                    config::Duration timeout, ExecutionHost& host, const sandbox::UsageMeter& meter,
                    sandbox::StartedStep started, std::string firstInput) {
    const auto failed = models::kStatusFailed;
    const std::string id = submission.Read([](const models::CodeSubmission& s) { return s.ID; });
    if (auto begun =
            run.start(std::move(started.client), std::move(started.in), std::move(started.out),
                      std::move(started.err), std::move(firstInput), timeout);
        !begun) {
        submission.SetResult(failed, "Failed to start process: " + begun.error().message);
        return leftovers(cmd, meter, false);  // the destructor removes the container
    }

    switch (run.await()) {
        case Execution::End::Exited: {
            const auto waited = run.exitResult();
            const ExitReport report = reportExit(cmd, waited);
            if (report.engineFailed) {
                submission.NoteEngineFailure();
            }
            std::string output = run.output() + report.note;
            if (report.outOfMemory) {
                output += "\nMemory limit exceeded";
            }
            if (!waited) {
                LOG_INFO("Process error: {}", waited.error().message);
            }
            // Recorded first, as at the other limits; the container goes after the pushes.
            submission.SetResult(waited ? models::kStatusCompleted : failed, std::move(output),
                                 figuresOf(report.exitCode, meter.Read(cmd.cgroupParent)));
            if (report.outOfMemory) {
                LOG_INFO("Memory limit exceeded for submission {}", id);
                host.sendToTerminals(
                    id, models::NewErrorMessage("memory_limit", "Memory limit exceeded"));
            }
            return leftovers(cmd, meter, true);
        }
        case Execution::End::TimedOut: {
            LOG_INFO("Process timed out for submission {}", id);
            const std::string message = "Execution timed out after " + DurationText(timeout);
            // Recorded first: a client that fetches the result on hearing of the limit must find
            // it final. The container's removal comes after.
            submission.SetResult(failed, run.output() + "\n" + message,
                                 figuresOf(std::nullopt, meter.Read(cmd.cgroupParent)));
            host.sendToTerminals(id, models::NewErrorMessage("timeout", message));
            run.stopContainer();
            return leftovers(cmd, meter, false);
        }
        case Execution::End::OutputLimit: {
            LOG_INFO("Output limit exceeded for submission {}", id);
            const bool exited = run.exited();
            const auto exitCode = exited ? sandbox::ExitStatus(run.exitResult()) : std::nullopt;
            submission.SetResult(failed, run.output() + "\nOutput limit exceeded",
                                 figuresOf(exitCode, meter.Read(cmd.cgroupParent)));
            host.sendToTerminals(id,
                                 models::NewErrorMessage("output_limit", "Output limit exceeded"));
            if (!exited) {
                run.stopContainer();
            }
            return leftovers(cmd, meter, exited);
        }
    }
    return {};
}

}  // namespace

}  // namespace tavrel::engine
