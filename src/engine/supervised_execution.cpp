#include "engine/supervised_execution.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/duration_text.hpp"
#include "sandbox/process.hpp"
#include "sandbox/pseudo_terminal.hpp"
#include "utils/event_fd.hpp"
#include "utils/log_quote.hpp"
#include "utils/logger.hpp"
#include "utils/mutex.hpp"

namespace tavrel::engine {
using sandbox::ChildProcess;
using sandbox::ProcessEnd;
using store::Submission;
using utils::SystemErrorText;
using utils::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 1024;
// The report pipe is read in blocks of kReportBlock; a report is a few dozen bytes, so once
// kMostBeforeReport have come without one, what writes there is not the shell (a program that
// reached the pipe), and the pipe is closed: its writers get EPIPE and the run's end is its
// client's and the engine's.
constexpr std::size_t kReportBlock = 64 * 1024;
constexpr std::size_t kMostBeforeReport = 4096;
// Once the run is over, how long the readers may take to see their streams end. The docker
// client holds the only other ends, so they end with it; the grace covers a program that handed
// its streams to a process of its own.
constexpr auto kDrainGrace = 2s;
// After a warm step's report, how long its container may take to end too. Its shell exits right
// after the report, so the container's control group empties within a few milliseconds; one still
// running then has a report that is not the shell's (a program that found the token can write
// one), and it is killed.
constexpr auto kReportGrace = 200ms;
// How often the control group is looked at meanwhile.
constexpr auto kOccupiedPoll = 1ms;

// The status of a report's "CODE OOM" fields: a status a process can exit with, then "-" or the
// memory group's count of kills, which sets `outOfMemory`. Nothing for anything else.
std::optional<int> reportedCode(std::string_view fields, std::optional<bool>& outOfMemory) {
    const char* const last = fields.data() + fields.size();
    int code = 0;
    const auto parsed = std::from_chars(fields.data(), last, code);
    if (parsed.ec != std::errc() || parsed.ptr == last || *parsed.ptr != ' ' || code < 0 ||
        code > 255) {
        return std::nullopt;
    }
    const std::string_view kills(parsed.ptr + 1, static_cast<std::size_t>(last - parsed.ptr - 1));
    if (kills == "-") {
        return code;
    }
    long count = 0;
    const auto counted = std::from_chars(kills.data(), last, count);
    if (kills.empty() || counted.ec != std::errc() || counted.ptr != last || count < 0) {
        return std::nullopt;
    }
    outOfMemory = count > 0;
    return code;
}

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

// One started run step and its threads: the stdout and stderr readers (and a warm step's client's),
// the stdin writer and the process waiter. Destruction cancels the deadline, unregisters and closes
// the input queue, makes sure the process is gone, and joins every thread.
class Execution {
  public:
    enum class End { kExited, kTimedOut, kOutputLimit };

    Execution(ExecutionHost& host, sandbox::Sandbox& sandbox, std::string id,
              std::string containerName, std::shared_ptr<InputQueue> queue, utils::EventFd stop,
              bool closeInput, bool onTerminal)
        : host_(host),
          sandbox_(sandbox),
          id_(std::move(id)),
          containerName_(std::move(containerName)),
          queue_(std::move(queue)),
          stop_(std::move(stop)),
          closeInput_(closeInput),
          onTerminal_(onTerminal) {}
    Execution(const Execution&) = delete;
    Execution& operator=(const Execution&) = delete;
    ~Execution();

    // Starts the deadline and the threads. `initialInput` is written by the stdin writer
    // before any queue item, under the deadline, so a program that never reads it cannot hold
    // the worker past the limit; with closeInput, standard input is closed right after it.
    // With `end` (a warm step's report pipe), the program's end is its report there, the line
    // that starts with `endToken`, and `out` and `err` are pipes that never end: once the report
    // is in, the readers take what they hold and stop. `clientErr` is then the client's own
    // standard error, read as the program's (in a cold run it is the same stream): the engine's
    // and the container's init's words.
    Result<void> Start(std::unique_ptr<ChildProcess> child, UniqueFd in, UniqueFd out, UniqueFd err,
                       std::string initialInput, config::Duration timeout, std::size_t outputLimit,
                       UniqueFd end = {}, std::string endToken = {}, UniqueFd clientErr = {});

    // Waits for the process to end, the deadline or the output limit, whichever comes first.
    // After an exit it lets the readers finish (within the deadline) so that the output is whole.
    End Await();

    std::string Output() const {
        utils::MutexLock lock(state_.mutex);
        return state_.output;
    }
    Result<ProcessEnd> ExitResult() const {
        utils::MutexLock lock(state_.mutex);
        return state_.exit.value_or(Error{"wait: no result"});
    }
    // For a reported 137, whether the memory group counted an out-of-memory kill; else nothing.
    std::optional<bool> OutOfMemory() const {
        utils::MutexLock lock(state_.mutex);
        return state_.outOfMemory;
    }
    bool Exited() const {
        utils::MutexLock lock(state_.mutex);
        return state_.exit.has_value();
    }
    // Ends a run cut short: the client first, then its container, which outlives a killed
    // client.
    void StopContainer();

  private:
    template <class Fn>
    void spawn(Fn body) {
        threads_.emplace_back(std::move(body));
    }
    void startReader(int fd, bool isError);
    void readStream(int fd, bool isError);
    void writeInput(const std::string& initialInput);
    // One queued item for a run on a terminal.
    void writeToTerminal(const InputItem& item);
    std::string withoutDetachKeys(std::string_view bytes);
    void endInput();
    void waitForExit();
    // The waiter of a step that reports its end; nothing when it was stopped first.
    std::optional<Result<ProcessEnd>> waitForReport();
    // After a report: true once its container has ended too (its control group is empty or its
    // client has ended), or the run is being stopped, within kReportGrace.
    bool endConfirmed();
    // Whether the report pipe holds more than the report that was read.
    bool moreReported();

    ExecutionHost& host_;
    sandbox::Sandbox& sandbox_;
    const std::string id_;
    const std::string containerName_;
    const std::shared_ptr<InputQueue> queue_;
    const utils::EventFd stop_;
    const bool closeInput_;
    // The step's streams are one terminal's primary side: `stdin_` takes keys, sizes and its
    // end-of-file character, and `stdout_` ends with EIO once the client has gone.
    const bool onTerminal_;
    bool containerStopped_ = false;  // by the supervising thread, which also destroys this
    int nulsWritten_ = 0;            // by the stdin writer: NULs last written in a row
    std::unique_ptr<ChildProcess> child_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    UniqueFd clientErr_;  // a warm step's client's own standard error
    Clock::time_point deadline_{};
    std::size_t outputLimit_ = kOutputLimitBytes;  // set by Start, before any reader runs
    std::atomic<bool> cancelled_{false};           // the deadline's cancel
    std::atomic<bool> firstOutputSeen_{false};     // for the timing line
    UniqueFd end_;                                 // the report pipe; invalid for a cold step
    std::string endToken_;
    std::optional<utils::EventFd> ended_;  // raised once the program has ended (with end_)
    // The report gave the end, and the client may still run: it is killed with child_, and its
    // container, which ends by itself, is removed afterwards.
    std::atomic<bool> reported_{false};

    struct State {
        mutable utils::Mutex mutex;            // guards the fields below
        std::condition_variable changed;       // any of them changed
        std::string output GUARDED_BY(mutex);  // both streams, in the order appended
        bool limitReached GUARDED_BY(mutex) = false;
        // The waiter's hand-off; room for its one result.
        std::optional<Result<ProcessEnd>> exit GUARDED_BY(mutex);
        int openStreams GUARDED_BY(mutex) = 0;  // readers still running
        // A reported 137: whether the container's memory group counted an out-of-memory kill.
        std::optional<bool> outOfMemory GUARDED_BY(mutex);
    };
    State state_;
    std::vector<std::thread> threads_;
};

Execution::~Execution() {
    cancelled_.store(true);
    host_.RemoveInputChannel(id_, queue_);  // also wakes the stdin writer
    if (child_ && !child_->Reaped() && !containerStopped_ && !reported_.load()) {
        StopContainer();  // only on a path that could not supervise the run
    }
    {
        utils::UniqueLock lock(state_.mutex);
        state_.changed.wait_for(lock.native(), kDrainGrace,
                                [&]() REQUIRES(state_.mutex) { return state_.openStreams == 0; });
    }
    stop_.Raise();
    for (auto& thread : threads_) {
        thread.join();
    }
}

Result<void> Execution::Start(std::unique_ptr<ChildProcess> child, UniqueFd in, UniqueFd out,
                              UniqueFd err, std::string initialInput, config::Duration timeout,
                              std::size_t outputLimit, UniqueFd end, std::string endToken,
                              UniqueFd clientErr) {
    child_ = std::move(child);
    outputLimit_ = outputLimit;
    end_ = std::move(end);
    endToken_ = std::move(endToken);
    if (end_.valid()) {
        auto ended = utils::EventFd::Make();
        if (!ended) {
            return ended.error();
        }
        ended_.emplace(std::move(ended).value());
    }
    stdin_ = std::move(in);
    stdout_ = std::move(out);
    stderr_ = std::move(err);
    clientErr_ = std::move(clientErr);
    // Drained like the pipes once the report is in: the client may still wait for the engine.
    if (clientErr_.valid() &&
        ::fcntl(clientErr_.get(), F_SETFL, ::fcntl(clientErr_.get(), F_GETFL) | O_NONBLOCK) != 0) {
        return Error{"fcntl: " + SystemErrorText(errno)};
    }
    deadline_ = sandbox::DeadlineAfter(timeout);
    try {
        threads_.reserve(5);
        startReader(stdout_.get(), false);
        if (stderr_.valid()) {
            startReader(stderr_.get(), true);
        }
        if (clientErr_.valid()) {
            startReader(clientErr_.get(), true);
        }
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
        utils::MutexLock lock(state_.mutex);
        ++state_.openStreams;
    }
    try {
        spawn([this, fd, isError] {
            runGuarded("reader", [&] { readStream(fd, isError); });
            {
                utils::MutexLock lock(state_.mutex);
                --state_.openStreams;
            }
            state_.changed.notify_all();
        });
    } catch (...) {
        utils::MutexLock lock(state_.mutex);
        --state_.openStreams;
        throw;
    }
}

Execution::End Execution::Await() {
    utils::UniqueLock lock(state_.mutex);
    const bool decided = state_.changed.wait_until(
        lock.native(), deadline_,
        [&]() REQUIRES(state_.mutex) { return state_.limitReached || state_.exit.has_value(); });
    if (state_.limitReached) {
        return End::kOutputLimit;
    }
    if (!decided) {
        return End::kTimedOut;
    }
    state_.changed.wait_until(lock.native(), deadline_, [&]() REQUIRES(state_.mutex) {
        return state_.limitReached || state_.openStreams == 0;
    });
    return state_.limitReached ? End::kOutputLimit : End::kExited;
}

// How many bytes at the end of `text` begin a UTF-8 character that is not whole yet (at most 3).
std::size_t incompleteTail(std::string_view text) {
    const std::size_t size = text.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, size); ++back) {
        const auto byte = static_cast<unsigned char>(text[size - back]);
        if ((byte & 0xC0) == 0x80) {
            continue;  // a continuation byte: its lead is further back
        }
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

void Execution::readStream(int fd, bool isError) {
    std::array<char, kReadChunk> area;
    // On a terminal the pieces are text for a screen: a character split between two reads
    // waits for its rest, so that each pushed piece is whole UTF-8. Pipes pass bytes as read.
    std::string carried;
    // Appends and pushes `piece`; false once the output limit is reached.
    auto take = [&](std::string_view piece) {
        std::size_t kept = 0;
        bool full = false;
        {
            utils::MutexLock lock(state_.mutex);
            kept = std::min(piece.size(), outputLimit_ - state_.output.size());
            if (onTerminal_ && kept < piece.size()) {
                while (kept > 0 && (static_cast<unsigned char>(piece[kept]) & 0xC0) == 0x80) {
                    --kept;  // not through a character
                }
            }
            state_.output.append(piece.data(), kept);
            full = kept < piece.size();
            state_.limitReached = state_.limitReached || full;
        }
        if (full) {
            state_.changed.notify_all();
        }
        if (kept > 0 && !firstOutputSeen_.exchange(true)) {
            LOG_DEBUG("Run {} first output", id_);
        }
        if (kept > 0) {
            host_.sendToTerminals(
                id_, models::NewOutputMessage(std::string(piece.substr(0, kept)), isError));
        }
        return !full;
    };
    // A reported step's pipe never ends: after the report, what it holds is the rest.
    bool draining = false;
    const int endedFd = ended_ ? ended_->Fd() : -1;
    while (true) {
        std::array<pollfd, 3> fds{{{fd, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}, {endedFd, POLLIN, 0}}};
        if (!draining && ::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
        } else if (!draining && fds[1].revents != 0) {
            break;
        } else if (!draining && fds[2].revents != 0) {
            draining = true;
        }
        const ssize_t n = ::read(fd, area.data(), area.size());
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EAGAIN && draining) {
                break;
            }
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            if (errno == EIO && onTerminal_) {
                break;  // every holder of the terminal's other side has closed it
            }
            const std::string error = SystemErrorText(errno);
            if (isError) {
                LOG_INFO("Stderr read error: {}", error);
            } else {
                LOG_INFO("Stdout read error: {}", error);
            }
            break;
        }
        std::string_view piece(area.data(), static_cast<std::size_t>(n));
        if (onTerminal_) {
            carried.append(piece);
            const std::size_t tail = incompleteTail(carried);
            const std::string whole = carried.substr(0, carried.size() - tail);
            carried.erase(0, whole.size());
            if (!whole.empty() && !take(whole)) {
                return;
            }
        } else if (!take(piece)) {
            return;
        }
    }
    if (!carried.empty()) {
        (void)take(carried);  // the program's own last bytes, whole or not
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
        // Its outcome is not looked at.
        (void)writeToProgram(stdin_.get(),
                             onTerminal_ ? withoutDetachKeys(initialInput) : initialInput);
    }
    if (closeInput_ && onTerminal_) {
        writeToTerminal(InputItem::End());
    } else if (closeInput_) {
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
        if (onTerminal_) {
            writeToTerminal(*item);
            continue;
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

// A terminal has no end of its input: the end-of-file character ends a read (at the start of a
// line, the program reads end of file), and the terminal takes more after it.
void Execution::writeToTerminal(const InputItem& item) {
    if (item.resize) {
        const sandbox::WindowSize size{item.resize->first, item.resize->second};
        if (auto resized = sandbox::SetWindowSize(stdin_.get(), size); !resized) {
            LOG_INFO("Error resizing the terminal: {}", resized.error().message);
        } else {
            LOG_INFO("Terminal of submission {} resized to {}x{}", id_, size.cols, size.rows);
        }
        return;
    }
    std::string bytes;
    if (item.endOfInput) {
        // The terminal the program reads is the container's, whose end-of-file character only
        // the program could change; the service sends Ctrl+D.
        bytes.assign(1, '\x04');
        LOG_INFO("End of file sent to the terminal of submission {}", id_);
    } else if (item.raw) {
        bytes = item.text;
        // Not their content: keys include what is typed at a password prompt.
        LOG_INFO("Received {} key bytes from WebSocket for submission {}", bytes.size(), id_);
    } else {
        bytes = item.text + "\n";
        LOG_INFO("Received input from WebSocket: {}", utils::QuoteForLog(item.text));
    }
    if (auto written = writeToProgram(stdin_.get(), withoutDetachKeys(bytes)); !written) {
        LOG_INFO("Error writing to the terminal: {}", written.error().message);
        host_.sendToTerminals(
            id_, models::NewErrorMessage("input_error", "Failed to send input to process"));
    }
}

// The docker client on a terminal detaches (and exits 0, its container left running) on four
// Ctrl+@ (NUL) in a row. The service is the terminal's only writer, so it never writes a fourth.
std::string Execution::withoutDetachKeys(std::string_view bytes) {
    std::string kept;
    kept.reserve(bytes.size());
    for (const char byte : bytes) {
        if (byte != '\0') {
            nulsWritten_ = 0;
        } else if (nulsWritten_ == 3) {
            continue;
        } else {
            ++nulsWritten_;
        }
        kept.push_back(byte);
    }
    return kept;
}

// The program sees the end of its input once the client does: the pipe's only write end is this.
void Execution::endInput() {
    stdin_.reset();
    LOG_INFO("Standard input closed for submission {}", id_);
}

void Execution::waitForExit() {
    Result<ProcessEnd> result = Error{"wait: failed"};
    if (end_.valid()) {
        auto reported = waitForReport();
        if (!reported) {
            return;  // stopped: the run is over without an end
        }
        result = std::move(*reported);
        ended_->Raise();
    } else {
        runGuarded("waiter", [&] { result = child_->Wait(); });
    }
    LOG_DEBUG("Run {} exit seen", id_);
    {
        utils::MutexLock lock(state_.mutex);
        state_.exit = std::move(result);
    }
    state_.changed.notify_all();
}

// The program's status as its shell reports it. After 137 the report says whether the container's
// memory group counted an out-of-memory kill: the kernel's own count, which the engine's flag
// is taken from too, but without the engine's lag (under load its flag can come after the exit).
// A 137 without that count and 125 are asked of the engine, as from a client: those wait for the
// client's end, which then is the run's. A client that ends first (the container stopped before
// the report) gives its own end too.
std::optional<Result<ProcessEnd>> Execution::waitForReport() {
    std::string text;
    const std::string prefix = endToken_ + " ";
    std::optional<int> code;
    std::optional<bool> outOfMemory;
    std::vector<char> area(kReportBlock);
    std::size_t taken = 0;
    bool forged = false;
    while (!code) {
        if (taken > kMostBeforeReport) {
            LOG_INFO("Run {}: its report pipe carried {} bytes without a report: closed", id_,
                     taken);
            end_.reset();
            break;
        }
        std::array<pollfd, 3> fds{
            {{end_.get(), POLLIN, 0}, {child_->EndFd(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[2].revents != 0) {
            return std::nullopt;
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(end_.get(), area.data(), area.size());
            if (n > 0) {
                text.append(area.data(), static_cast<std::size_t>(n));
                taken += static_cast<std::size_t>(n);
            }
            // The program may write here too; only the line after the token counts.
            const auto at = text.find(prefix);
            const auto lineEnd = at == std::string::npos ? at : text.find('\n', at);
            if (lineEnd != std::string::npos) {
                // "CODE OOM": the status, then the kills counted by the memory group or "-".
                // Anything else is not the shell's: the pipe is read no more, and the run's end
                // is its client's. Anything after it makes it a forgery.
                code = reportedCode(
                    std::string_view(text).substr(at + prefix.size(), lineEnd - at - prefix.size()),
                    outOfMemory);
                if (!code) {
                    LOG_INFO("Run {}: its report pipe carried a report no shell writes: closed",
                             id_);
                    end_.reset();
                    break;
                }
                forged = lineEnd + 1 < text.size();
                break;
            }
            if (at == std::string::npos && text.size() > 2 * prefix.size()) {
                text.erase(0, text.size() - prefix.size());
            }
            continue;
        }
        if (fds[1].revents != 0) {
            break;
        }
    }
    if (code) {
        LOG_DEBUG("Run {} report read", id_);
    }
    if (code && !forged && !endConfirmed()) {
        LOG_INFO("Run {}: its end was reported while its container still ran: killed", id_);
        forged = true;
    } else if (code && !forged && moreReported()) {
        // The shell reports once, before it exits: a second line is the real one after a
        // forged first.
        LOG_INFO("Run {}: its end was reported twice: killed", id_);
        forged = true;
    } else if (forged) {
        LOG_INFO("Run {}: its report pipe carried more than one report: killed", id_);
    }
    if (forged) {
        (void)sandbox_.Kill(containerName_);
        code.reset();  // the client's end and the engine's word, as after a cold run
    }
    if (code && *code == 137 && outOfMemory) {
        reported_.store(true);
        utils::MutexLock lock(state_.mutex);
        state_.outOfMemory = outOfMemory;
        return ProcessEnd{*code};
    }
    if (code && *code != 137 && *code != 125) {
        reported_.store(true);
        return ProcessEnd{*code};
    }
    Result<ProcessEnd> result = Error{"wait: failed"};
    runGuarded("waiter", [&] { result = child_->Wait(); });
    return result;
}

bool Execution::moreReported() {
    if (!end_.valid()) {
        return false;
    }
    std::array<char, 64> area{};
    // Non-blocking, and the service holds a writing end too: nothing there reads as -1.
    return ::read(end_.get(), area.data(), area.size()) > 0;
}

bool Execution::endConfirmed() {
    const auto giveUp = Clock::now() + kReportGrace;
    // With the meter on, an unreadable look is looked at again soon: the client may be late.
    const bool metered = sandbox_.RunMetered();
    while (true) {
        const auto occupied = sandbox_.RunOccupied();
        if (occupied && !*occupied) {
            LOG_DEBUG("Run {} group empty", id_);
            return true;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUp - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const auto pause =
            metered || occupied ? std::min<std::chrono::milliseconds>(left, kOccupiedPoll) : left;
        std::array<pollfd, 2> fds{{{child_->EndFd(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), static_cast<int>(pause.count())) > 0) {
            LOG_DEBUG("Run {} client ended", id_);
            return true;  // the client has ended, or the run is being stopped
        }
    }
}

void Execution::StopContainer() {
    containerStopped_ = true;
    if (auto killed = child_->Kill(); !killed) {
        LOG_INFO("Failed to kill process: {}", killed.error().message);
    }
    (void)sandbox_.Stop(containerName_);
}

models::RunFigures figuresOf(std::optional<int> exitCode, const sandbox::ResourceUse& use) {
    return {exitCode, use.cpuSeconds, use.peakBytes};
}

// How a run step that exited ended, as far as the engine can tell.
struct ExitReport {
    std::optional<int> exitCode{};  // the program's own, when one ended with it
    bool outOfMemory = false;
    std::string note{};          // appended to the output
    bool engineFailed = false;   // the engine, or its client, ended the run
    bool cutShort = false;       // the client has gone, its container still runs
    std::string missingImage{};  // the engine has no such image: nothing of the program ran
};

// The docker client relays its container's exit status, except for its own failures (125) and
// a program killed (137), which may be the engine's doing: only these ask the engine. 137 with
// the out-of-memory killer's mark is the memory limit; a program's own kill -9 or the time
// limit's kill gives 137 without it. A run whose engine stopped ends like a killed program too:
// when the engine cannot tell how the container ended, it is asked whether it is still there,
// so that the output says why instead of looking like the program's own failure.
// On a terminal a client that detached exits 0 too, with its container still running: that
// run was cut short, whatever the client says.
// `outOfMemory`, when known, answers for a 137 without asking.
ExitReport reportExit(sandbox::Sandbox& sandbox, const std::string& containerName,
                      const Result<ProcessEnd>& waited, bool onTerminal,
                      std::optional<bool> outOfMemory) {
    const std::string lineEnd = onTerminal ? "\r\n" : "\n";
    ExitReport report;
    if (waited) {
        report.exitCode = waited.value().code;
    }
    if (onTerminal && report.exitCode == 0) {
        if (const auto end = sandbox.InspectEnd(containerName); end && end->state == "running") {
            report.cutShort = true;
            report.exitCode.reset();
            report.note = lineEnd + "The terminal's client detached: the run was stopped";
        }
        return report;
    }
    if (report.exitCode != 137 && report.exitCode != 125) {
        return report;
    }
    if (report.exitCode == 137 && outOfMemory) {
        report.outOfMemory = *outOfMemory;
        return report;
    }
    const auto end = sandbox.InspectEnd(containerName);
    if (!end && report.exitCode == 125) {
        if (auto image = sandbox.MissingImage()) {
            report.missingImage = std::move(*image);
            report.engineFailed = true;
            report.exitCode.reset();
            return report;
        }
    }
    if (!end) {
        if (!sandbox.EngineAnswers()) {
            report.note = lineEnd + "Container engine unavailable: the run was stopped";
        }
        report.engineFailed = !report.note.empty() || report.exitCode == 125;
        report.exitCode.reset();
        return report;
    }
    report.outOfMemory = report.exitCode == 137 && end->oomKilled;
    if (end->state != "exited" || end->exitCode != *report.exitCode) {
        report.engineFailed = report.exitCode == 125;
        report.exitCode.reset();  // the client's failure, not the program's end
    }
    return report;
}

}  // namespace

std::string MissingImageMessage(std::string_view image) {
    return "The container engine has no image " + std::string(image) +
           " for this language: nothing was run";
}

Aftercare executeWithIO(sandbox::Sandbox& sandbox, sandbox::StartedStep step,
                        Submission& submission, config::Duration timeout, ExecutionHost& host,
                        std::size_t outputLimit) {
    auto [id, input, closeInput] = submission.Read([](const models::CodeSubmission& s) {
        return std::tuple{s.ID, s.Input, s.CloseInput};
    });
    const auto failed = models::kStatusFailed;
    auto stop = utils::EventFd::Make();
    if (!stop) {
        submission.SetResult(failed, "Failed to start process: " + stop.error().message);
        // Started already, unsupervised: ended at once, as at a limit.
        (void)step.client->Kill();
        (void)sandbox.Stop(step.containerName);
        return sandbox.Leftovers(false);
    }
    const bool onTerminal = step.onTerminal;
    // A note appended to the output starts its own line; a terminal's lines end with CR LF.
    const std::string lineEnd = onTerminal ? "\r\n" : "\n";
    auto queue = std::make_shared<InputQueue>(InputQueue::kDefaultCapacity,
                                              InputQueue::kDefaultMaxBytes, onTerminal);
    host.RegisterInputChannel(id, queue);
    // From here every way out runs the cleanup in Execution's destructor.
    const std::string containerName = step.containerName;
    // Held until the run is over (see StartedStep).
    const UniqueFd clientOut = std::move(step.clientOut);
    Execution run(host, sandbox, id, containerName, queue, std::move(stop).value(), closeInput,
                  onTerminal);
    if (auto begun = run.Start(std::move(step.client), std::move(step.in), std::move(step.out),
                               std::move(step.err), input.empty() ? std::string{} : input + "\n",
                               timeout, outputLimit, std::move(step.end), std::move(step.endToken),
                               std::move(step.clientErr));
        !begun) {
        submission.SetResult(failed, "Failed to start process: " + begun.error().message);
        return sandbox.Leftovers(false);  // the destructor removes the container
    }

    LOG_DEBUG("Run {} go answered", id);
    switch (run.Await()) {
        case Execution::End::kExited: {
            const auto waited = run.ExitResult();
            const ExitReport report =
                reportExit(sandbox, containerName, waited, onTerminal, run.OutOfMemory());
            LOG_DEBUG("Run {} end known", id);
            if (report.engineFailed) {
                submission.NoteEngineFailure();
            }
            // The client's own words about a missing image are replaced by the service's.
            std::string output = report.missingImage.empty()
                                     ? run.Output() + report.note
                                     : MissingImageMessage(report.missingImage);
            if (report.outOfMemory) {
                output += lineEnd + "Memory limit exceeded";
            }
            const bool succeeded = waited && waited.value().Succeeded() && !report.cutShort;
            if (!succeeded) {
                LOG_INFO("Process error: {}",
                         waited ? sandbox::Describe(waited.value()) : waited.error().message);
            }
            // Recorded first, as at the other limits; the container goes after the pushes.
            submission.SetResult(succeeded ? models::kStatusCompleted : failed, std::move(output),
                                 figuresOf(report.exitCode, sandbox.RunUsage()));
            LOG_DEBUG("Run {} result recorded", id);
            if (report.outOfMemory) {
                LOG_INFO("Memory limit exceeded for submission {}", id);
                host.sendToTerminals(
                    id, models::NewErrorMessage("memory_limit", "Memory limit exceeded"));
            }
            if (report.cutShort) {
                LOG_INFO("Terminal client detached for submission {}", id);
                run.StopContainer();
                return sandbox.Leftovers(false);
            }
            return sandbox.Leftovers(true);
        }
        case Execution::End::kTimedOut: {
            LOG_INFO("Process timed out for submission {}", id);
            const std::string message = "Execution timed out after " + DurationText(timeout);
            // Recorded first: a client that fetches the result on hearing of the limit must find
            // it final. The container's removal comes after.
            submission.SetResult(failed, run.Output() + lineEnd + message,
                                 figuresOf(std::nullopt, sandbox.RunUsage()));
            host.sendToTerminals(id, models::NewErrorMessage("timeout", message));
            run.StopContainer();
            return sandbox.Leftovers(false);
        }
        case Execution::End::kOutputLimit: {
            LOG_INFO("Output limit exceeded for submission {}", id);
            const bool exited = run.Exited();
            std::optional<int> exitCode;
            if (exited) {
                if (const auto waited = run.ExitResult(); waited) {
                    exitCode = waited.value().code;
                }
            }
            submission.SetResult(failed, run.Output() + lineEnd + "Output limit exceeded",
                                 figuresOf(exitCode, sandbox.RunUsage()));
            host.sendToTerminals(id,
                                 models::NewErrorMessage("output_limit", "Output limit exceeded"));
            if (!exited) {
                run.StopContainer();
            }
            return sandbox.Leftovers(exited);
        }
    }
    return {};
}

}  // namespace tavrel::engine
