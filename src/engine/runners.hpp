#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "engine/execute_fn.hpp"
#include "engine/execution_host.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/usage_meter.hpp"
#include "store/submission.hpp"

namespace tavrel::sandbox {
class WarmPool;
}

namespace tavrel::engine {

// Runs the submission to its end on the calling thread: language row, workspace, source file,
// compile step where the language has one, then the run step under the language's time limit,
// measured by `meter`. On return Status is "completed" or "failed" with Output set, and the
// workspace is gone; what is left of the run step is returned.
// With `warm`, a sandbox of the language started ahead is used when one is ready, unless the run
// has its own terminal, arguments, files, or memory or process bound. A request's file named as
// the source file (a class's, known only now) fails the run, naming the file.
Aftercare executeCode(const config::Config& config, store::Submission& submission,
                      ExecutionHost& host, const sandbox::UsageMeter& meter = {},
                      sandbox::WarmPool* warm = nullptr);

// The steps of executeCode in `sandbox`, whichever it is: writes the request's files and the
// source (a failed write fails the run, naming the file and the call), compiles it where
// `language` has a compile step, and runs the run step under its time limit. The sandbox's
// results are recorded in `submission`. Nothing when a step started ahead no longer answers:
// nothing of the submission has run or been recorded then, and the caller runs it cold.
std::optional<Aftercare> RunInSandbox(sandbox::Sandbox& sandbox, store::Submission& submission,
                                      const config::LanguageConfig& language, ExecutionHost& host);

// A meter for this host's engine, which is asked once, here, how it sets up control groups.
sandbox::UsageMeter EngineMeter();

// executeCode with EngineMeter() and no warm sandboxes.
ExecuteFn MeasuredExecution();
// executeCode with `meter` and, where given, the warm sandboxes of `warm`.
ExecuteFn MeasuredExecution(sandbox::UsageMeter meter,
                            std::shared_ptr<sandbox::WarmPool> warm = nullptr);

// The class named by the first "public class X", else the first "class X", else "Solution"
// (\s and \w in their ASCII sense; matches in comments and strings count too).
std::string extractJavaClassName(std::string_view code);

}  // namespace tavrel::engine
