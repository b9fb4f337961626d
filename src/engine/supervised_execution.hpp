#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "engine/execution_host.hpp"
#include "sandbox/commands.hpp"
#include "sandbox/usage_meter.hpp"
#include "sandbox/warm_pool.hpp"
#include "store/submission.hpp"

namespace tavrel::engine {

// The most output kept for one submission (1 MiB). The first byte past it ends the run the way
// the time limit does, so a program printing without end can neither exhaust memory nor hold
// its worker.
inline constexpr std::size_t kOutputLimitBytes = 1 << 20;

// What is left of a run once its result is recorded: removing its exited container and its
// control group. The worker runs it after telling the terminals, off the run's clock; empty when
// nothing is left.
using Aftercare = std::function<void()>;

// Runs `cmd` for `submission` and supervises it to its end: the submission's Input and then each
// item of its input queue go to standard input (closed after the Input when CloseInput is set,
// or at an end-of-input item), both output streams are collected and pushed to the terminals
// chunk by chunk, and the run ends at exit, at `timeout` or at the output limit. A run that the
// engine reports killed for memory says so. On return Status is "completed" or "failed", Output
// and the run's figures (exit code, and what `meter` read) are set, the input queue is
// unregistered and closed, the process has been reaped or killed (a container cut short is
// removed), and every thread of the run has ended.
Aftercare executeWithIO(const sandbox::RunCommand& cmd, store::Submission& submission,
                        config::Duration timeout, ExecutionHost& host,
                        const sandbox::UsageMeter& meter = {});

// executeWithIO for a run step started ahead (a warm sandbox's) that has taken its go line
// (sandbox::LetGo); the time limit counts from now. `cmd` names its container and control group.
Aftercare executeWithIO(sandbox::StartedStep step, const sandbox::RunCommand& cmd,
                        store::Submission& submission, config::Duration timeout,
                        ExecutionHost& host, const sandbox::UsageMeter& meter = {});

}  // namespace tavrel::engine
