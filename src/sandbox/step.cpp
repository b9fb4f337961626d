/*
 * Starts a step's client on pipes or on a pseudo-terminal, and releases a step that already waits
 * in its container. Both ways of starting keep one order: make the streams, run the caller's hook,
 * spawn the client, so a failure in the first two leaves no process to clean up. The release
 * writes the go line and then waits for a single byte of answer under one deadline.
 */
#include "sandbox/step.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "sandbox/commands.hpp"

namespace tavrel::sandbox {

using Clock = std::chrono::steady_clock;

StepStart StartStep(const std::vector<std::string>& args, std::string containerName, bool withError,
                    const std::function<std::optional<StepError>()>& beforeClient) {
    auto in = Pipe::Make();
    if (!in) {
        return StepError{StepError::Kind::kCreate, "stdin pipe: " + in.error().message};
    }
    auto out = Pipe::Make();
    if (!out) {
        return StepError{StepError::Kind::kCreate, "stdout pipe: " + out.error().message};
    }
    // Without a pipe of its own, `err` is a successful result around an empty Pipe: it passes the
    // check below, and the step's `err` holds no stream.
    auto err = withError ? Pipe::Make() : Result<Pipe>(Pipe{});
    if (!err) {
        return StepError{StepError::Kind::kCreate, "stderr pipe: " + err.error().message};
    }
    if (beforeClient) {
        if (auto failed = beforeClient()) {
            return *failed;
        }
    }
    const int errorEnd = withError ? err.value().write.get() : out.value().write.get();
    auto client =
        ChildProcess::Spawn(args, {in.value().read.get(), out.value().write.get(), errorEnd});
    if (!client) {
        return StepError{StepError::Kind::kClient, client.error().message};
    }
    // Only the client keeps the other ends, so its streams end when it does.
    return StartedStep{std::move(client).value(), std::move(in.value().write),
                       std::move(out.value().read), std::move(err.value().read),
                       std::move(containerName)};
}

StepStart StartTerminalStep(const std::vector<std::string>& args, std::string containerName,
                            WindowSize size,
                            const std::function<std::optional<StepError>()>& beforeClient) {
    auto terminal = PseudoTerminal::Open(size);
    if (!terminal) {
        return StepError{StepError::Kind::kCreate, "terminal: " + terminal.error().message};
    }
    // The writer's end apart from the reader's, so that each is owned once.
    UniqueFd in(::fcntl(terminal.value().primary.get(), F_DUPFD_CLOEXEC, 0));
    if (!in.valid()) {
        return StepError{StepError::Kind::kCreate, "terminal: " + SystemErrorText(errno)};
    }
    if (beforeClient) {
        if (auto failed = beforeClient()) {
            return *failed;
        }
    }
    auto client = ChildProcess::SpawnOnTerminal(args, terminal.value().replicaPath);
    if (!client) {
        return StepError{StepError::Kind::kClient, client.error().message};
    }
    // `in` is a duplicate of the descriptor that moves into `out`. Closing one leaves the terminal
    // open through the other, but both share their status flags, so O_NONBLOCK set on one applies
    // to both.
    return StartedStep{
        std::move(client).value(), std::move(in), std::move(terminal.value().primary), {},
        std::move(containerName),  true};
}

Result<void> LetGo(StartedStep& step, std::string_view goLine, std::chrono::milliseconds limit) {
    if (step.Taken()) {
        return Error{"the step is gone"};
    }
    // No descriptor for the client's end is needed here: the client's exit shows on `out` itself
    // as end of file.
    return LetGoThrough(step.in.get(), step.out.get(), goLine, limit);
}

Result<void> LetGoThrough(int goFd, int answerFd, std::string_view goLine,
                          std::chrono::milliseconds limit, int clientEndFd) {
    if (auto written = WriteWithoutSignal(goFd, goLine); !written) {
        return Error{"go line not written: " + written.error().message};
    }
    // Fixed once, so that interrupted polls and repeated reads do not extend the limit.
    const auto giveUp = Clock::now() + limit;
    while (true) {
        // Rounded up, so that 0.4 ms left is polled as 1 ms instead of counting as run out.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUp - Clock::now());
        if (left.count() <= 0) {
            return Error{"no answer to the go line within " + std::to_string(limit.count()) +
                         " ms"};
        }
        // poll skips a negative descriptor and reports no events for it, so a `clientEndFd` of -1
        // needs no case of its own.
        std::array<pollfd, 2> fds{{{answerFd, POLLIN, 0}, {clientEndFd, POLLIN, 0}}};
        const int polled = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (polled < 0 && errno != EINTR) {
            return Error{"poll: " + SystemErrorText(errno)};
        }
        if (polled <= 0) {
            continue;  // the limit is checked at the top
        }
        // Something is ready and it is not the answer, so it is the client's end. An answer that
        // arrives together with that end is still read.
        if (fds[0].revents == 0) {
            return Error{"its client ended"};
        }
        // One byte only: what follows the mark stays in the stream for whoever reads the
        // descriptor next.
        char mark = 0;
        const ssize_t n = ::read(answerFd, &mark, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n == 1 && mark == kGoMark) {
            return {};
        }
        // Without a byte, this is end of file or a read error, and both are reported as the
        // client's end.
        return Error{n == 1 ? "it wrote something else first" : "its client ended"};
    }
}

}  // namespace tavrel::sandbox
