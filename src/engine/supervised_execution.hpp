#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/run_limits.hpp"
#include "engine/execute_fn.hpp"
#include "engine/execution_host.hpp"
#include "sandbox/sandbox.hpp"
#include "store/submission.hpp"

namespace tavrel::engine {

// The most output kept for one submission (1 MiB). The first byte past it ends the run the way
// the time limit does, so a program printing without end can neither exhaust memory nor hold
// its worker.
inline constexpr std::size_t kOutputLimitBytes = config::kRowOutputBytes;

// Supervises the started run step `step` of `sandbox` for `submission` to its end: the
// submission's Input and then each item of its input queue go to standard input (closed after the
// Input when CloseInput is set, or at an end-of-input item), both output streams are collected
// and pushed to the terminals chunk by chunk, and the run ends at exit, at `timeout` (counted from
// now) or at `outputLimit` bytes of output. A run that the engine reports killed for memory says
// so. On return Status is "completed" or "failed", Output and the run's figures (exit code, and
// what the sandbox measured) are set, the input queue is unregistered and closed, the client has
// been reaped or killed (a container cut short is stopped), and every thread of the run has ended;
// what is left of the step is returned. A step on a terminal (StartedStep::onTerminal) has one
// output stream, and its queue (marked OnTerminal) types lines, keys and the end-of-file character
// (CloseInput sends one after the Input) and sets the terminal's size; nothing there closes its
// input. What a run whose image the engine no longer has records as its output.
std::string MissingImageMessage(std::string_view image);

Aftercare executeWithIO(sandbox::Sandbox& sandbox, sandbox::StartedStep step,
                        store::Submission& submission, config::Duration timeout,
                        ExecutionHost& host, std::size_t outputLimit = kOutputLimitBytes);

}  // namespace tavrel::engine
