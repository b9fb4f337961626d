#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sandbox/process.hpp"
#include "sandbox/pseudo_terminal.hpp"
#include "utils/result.hpp"

namespace tavrel::sandbox {

// A started step: its docker client and the service's ends of the client's standard streams.
// A warm sandbox's steps wait in their containers for their go lines. A step on a terminal has
// `in` and `out` on the terminal's primary side (one stream, no `err`).
struct StartedStep {
    std::unique_ptr<ChildProcess> client;
    UniqueFd in;
    UniqueFd out;  // standard output, and standard error too for a compile step
    UniqueFd err;  // the run step's standard error
    std::string containerName;
    bool onTerminal = false;
    // A warm run step's report of its program's end (RunChannels::end, kGoMark taken), and the
    // token its report starts with; then `out` and `err` are its pipes, which never end.
    UniqueFd end{};
    std::string endToken{};
    // Then the client's own standard output and error, held open so that what it may still
    // write there (nothing of the program's) does not end it with SIGPIPE.
    UniqueFd clientOut{};
    UniqueFd clientErr{};

    bool Taken() const { return client == nullptr; }
};

// How long a waiting step may take to answer its go line; an alive one answers within a
// millisecond or so, a loaded host's within far less than this.
inline constexpr std::chrono::milliseconds kGoAnswerLimit{2000};

// Writes `goLine` to a waiting step and waits up to `limit` for the kGoMark that it writes once
// it has taken the line, right before its program starts. An error when it does not answer in
// time, or its client ends or writes anything else first (a sandbox that died while waiting):
// then nothing of the program has run, and the step is only fit for removal.
Result<void> LetGo(StartedStep& step, std::string_view goLine,
                   std::chrono::milliseconds limit = kGoAnswerLimit);

// LetGo for a step whose go line goes to `goFd` and whose kGoMark arrives on `answerFd`, which
// never ends by itself: a client that ends first, polled on `clientEndFd` (a pidfd; -1: none),
// is an error at once.
Result<void> LetGoThrough(int goFd, int answerFd, std::string_view goLine,
                          std::chrono::milliseconds limit = kGoAnswerLimit, int clientEndFd = -1);

// Why a step did not start.
struct StepError {
    enum class Kind {
        kCreate,  // what it needs could not be made: `message` names it ("stdin pipe: ...")
        kClient,  // the engine's client could not be started
        kStart,   // it could not be supervised (what its stop needs could not be opened)
        kGone,    // a step started ahead no longer answers: nothing of the program has run
    };
    Kind kind;
    std::string message;
};

// A started step, or why there is none.
using StepStart = std::variant<StartedStep, StepError>;

// Starts `args` (a step's docker client) with its input and output on fresh pipes; `withError`
// gives standard error a pipe of its own, otherwise it shares standard output's. `beforeClient`,
// when given, runs once the pipes are made and before the client starts; its error is the
// step's.
StepStart StartStep(const std::vector<std::string>& args, std::string containerName, bool withError,
                    const std::function<std::optional<StepError>()>& beforeClient = {});

// StartStep for a client that needs a terminal ("docker run -t"): started on a pseudo-terminal
// of `size` opened here, `in` and `out` its primary side.
StepStart StartTerminalStep(const std::vector<std::string>& args, std::string containerName,
                            WindowSize size,
                            const std::function<std::optional<StepError>()>& beforeClient = {});

}  // namespace tavrel::sandbox
