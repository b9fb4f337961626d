#pragma once

#include <string_view>
#include <vector>

#include "config/run_limits.hpp"
#include "engine/execute_fn.hpp"
#include "engine/execution_host.hpp"
#include "models/test_case.hpp"
#include "sandbox/sandbox.hpp"
#include "store/submission.hpp"

namespace tavrel::engine {

// The driver's plan for `cases` under `bounds` (one case's time and output bound): each input
// followed by a line feed, as a run's input is written, unless it is empty.
sandbox::CasePlan PlanOf(const std::vector<models::TestCase>& cases,
                         const config::RunBounds& bounds);

// How long the whole run step of `cases` may take: each case's time bound plus kCaseAllowance,
// and kCaseStartAllowance for the container's start.
config::Duration CaseRunBound(std::size_t cases, config::Duration caseTime);
inline constexpr std::chrono::milliseconds kCaseAllowance{250};
inline constexpr std::chrono::seconds kCaseStartAllowance{5};

// What ends a case's output in the record once the outputs of all cases together reached the
// run's output bound: the record keeps at most that many bytes of them in all (notes aside),
// each case compared on its own whole output first.
inline constexpr std::string_view kCasesOutputCut =
    "\nOutput cut: all cases together reached the output limit";

// Drives the started run step of test cases (StartCaseRun) to its end: once the driver is ready
// for a case, restores the workspace (Sandbox::RestoreWorkspace) and lets the case go, measures it
// (its time from the go line to its end, its CPU time, its peak memory, whether the out-of-memory
// killer struck), reads its output and pushes it to the terminals, followed by a "case" message
// with its status. A case's status is "timedOut" when it was killed at its time bound,
// "memoryLimit" when the killer struck, "error" for any other non-zero end, else "passed" or
// "failed" by OutputsMatch with its expected output, or "completed" when it has none. The client's
// standard error (the engine's warnings) is logged, never taken for the driver's. The run step is
// bounded by CaseRunBound; a driver that stops answering or says what it should not ends the run,
// its case and the rest then "error". On return the submission's TestResults, Status ("completed"
// when no case failed or erred), Output (a line per case) and figures (the cases' CPU time in all
// and their highest peak) are set.
Aftercare RunTestCases(sandbox::Sandbox& sandbox, sandbox::StartedStep step,
                       store::Submission& submission, ExecutionHost& host,
                       const std::vector<models::TestCase>& cases, const config::RunBounds& bounds);

}  // namespace tavrel::engine
