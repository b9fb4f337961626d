#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "engine/execution_host.hpp"
#include "sandbox/commands.hpp"
#include "store/submission.hpp"

namespace tavrel::engine {

// The most output kept for one submission (1 MiB). The first byte past it ends the run the way
// the time limit does, so a program printing without end can neither exhaust memory nor hold
// its worker.
inline constexpr std::size_t kOutputLimitBytes = 1 << 20;

// Runs `cmd` for `submission` and supervises it to its end: the submission's Input and then each
// item of its input queue go to standard input, both output streams are collected and pushed to
// the terminals chunk by chunk, and the run ends at exit, at `timeout` or at the output limit.
// On return Status is "completed" or "failed", Output is set, the input queue is unregistered
// and closed, the process has been reaped or killed (and its container removed), and every
// thread of the run has ended.
void executeWithIO(const sandbox::RunCommand& cmd, store::Submission& submission,
                   config::Duration timeout, ExecutionHost& host);

}  // namespace tavrel::engine
