#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "sandbox/commands.hpp"
#include "utils/result.hpp"

namespace tavrel::sandbox {

// The test cases of one submission as its run step takes them: each case's standard input (the
// bytes as written, line feed included), and the bounds of one case.
struct CasePlan {
    std::vector<std::string> inputs;
    std::chrono::nanoseconds timeLimit{};
    std::size_t outputLimit = 0;  // bytes of one case's output kept; one more tells it went past
};

// The run step of test cases is one container whose command is a driver script (CaseDriverScript)
// with the program's command line as its arguments. Per case it empties the workspace, /tmp and
// /dev/shm, restores the workspace from the copy made after the compile step (read-only at
// DIR/code, DIR its fourth argument), writes kCaseReady and the case's number (from 1) and waits
// for a line on its standard input; it then runs the program with the case's input (DIR/in/N) as
// standard input and an unlinked file of /tmp as standard output and error, under `timeout -s
// KILL`, kills every other process of the sandbox user (kill -KILL -1 until none is left; PID 1,
// the engine's init, and the driver itself are spared), writes kCaseEnd, the number and the
// exit status as the shell reports it (128 + N for signal N), then the first outputLimit + 1
// bytes of the output in base64 lines, then kCaseDone. A line kCaseFailed and a word ends the
// run when the workspace cannot be restored. Nothing else reaches its standard output: its own
// standard error goes nowhere.
inline constexpr std::string_view kCaseReady = ".ready";
inline constexpr std::string_view kCaseEnd = ".end";
inline constexpr std::string_view kCaseDone = ".done";
inline constexpr std::string_view kCaseFailed = ".fail";

// The driver's processes beside a case's program: itself and the case's `timeout`.
inline constexpr std::int64_t kCaseDriverProcesses = 2;

// Where the case files are mounted in the run container.
inline constexpr std::string_view kCaseMount = "/.cases";

std::string CaseDriverScript();

// The run step of the cases in `plan`: RunCommandLine with kCaseDriverProcesses more processes,
// `casesDir` mounted read-only at kCaseMount and "sh -c CaseDriverScript()" with its arguments
// (the number of cases, the time bound in seconds, the bytes of output kept, kCaseMount) in place
// of the row's run command, which follows them together with the environment's runArgs.
RunCommand CaseRunCommandLine(const ExecutionEnvironment& environment,
                              const config::LanguageConfig& language, const std::string& className,
                              const std::string& casesDir, const CasePlan& plan);

// The words that run the driver ahead of the program's, with the case files in the run step's
// channel directory (Workspace::Channels, written by DockerSandbox::PrepareCases).
std::vector<std::string> CaseDriverWords(const CasePlan& plan);

// Fills `casesDir` (made here, mode 0755) with "code", a copy of `workspace` as it is now, owned
// by kSandboxUid, and "in/1" to "in/N", each case's input. The error names the path.
Result<void> WriteCaseFiles(const std::string& casesDir, const std::string& workspace,
                            const std::vector<std::string>& inputs);

// The decoded bytes of base64 lines as coreutils' and busybox's base64 write them; nothing for
// text that is not base64.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace tavrel::sandbox
