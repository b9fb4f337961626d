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

// The run step of test cases is one container whose command is the case driver, a static
// program of the service (src/case_driver/) copied into the channel directory with the case
// inputs (PrepareCaseFiles). Per case it kills every process of the sandbox user, empties /tmp,
// /dev/shm and /dev/mqueue, removes every System V IPC object, writes kCaseReady and the case's
// number (from 1) and waits for a line on its standard input: meanwhile the service restores
// the workspace (RestoreWorkspace). It then runs the program with the case's input as standard
// input and one pipe as standard output and error, kills it once it passes the bytes kept or
// its time bound, kills every other process of the user, and writes kCaseEnd, the number and the
// exit status as a shell reports it (128 + N for signal N), the kept output in base64 lines,
// then kCaseDone. A line kCaseFailed and a word ends the run when it cannot clean up. Nothing
// else reaches its standard output.
inline constexpr std::string_view kCaseReady = ".ready";
inline constexpr std::string_view kCaseEnd = ".end";
inline constexpr std::string_view kCaseDone = ".done";
inline constexpr std::string_view kCaseFailed = ".fail";

// Where the run container sees the driver, and the directory of the case inputs ("1" to "N"),
// which the driver finds beside itself.
inline constexpr std::string_view kCaseDriverFile = "/run/tavrel/case-driver";
inline constexpr std::string_view kCaseInputs = "/run/tavrel/cases/in";

// The case driver built with the service (the tavrel-case-driver target), the one a run of test
// cases takes unless CASE_DRIVER names another.
std::string BuiltCaseDriver();

// The driver's words before the program's: its path, the number of cases, the time bound in
// seconds ("2.500"), the bytes of output kept (one more than a case's bound, which tells that it
// went past) and "--". Every word but the path is made of digits, '.' and '-' only.
std::vector<std::string> CaseDriverWords(const CasePlan& plan);

// The run step of the cases in `plan`: RunCommandLine without the engine's init (the driver is
// the container's first process, in the init's place in the process bound), and CaseDriverWords
// before the program's words (the row's run command and the environment's runArgs), which stay
// as they are.
RunCommand CaseRunCommandLine(const ExecutionEnvironment& environment,
                              const config::LanguageConfig& language, const std::string& className,
                              const CasePlan& plan);

// Readies a run of test cases on the host: copies `driver` to `channels`/case-driver (mode
// 0755, the service's own), writes each case's input to `channels`/cases/in/1 to N (mode 0644,
// directories made here, mode 0755) and copies `workspace` as it is now to `pristine` (made
// here), which RestoreWorkspace copies back. The error names the path.
Result<void> PrepareCaseFiles(const std::string& channels, const std::string& driver,
                              const std::string& workspace, const std::string& pristine,
                              const std::vector<std::string>& inputs);

// Empties `workspace` (the directory stays) without following any link in it, gives it the mode
// of `pristine` and copies `pristine`'s entries back into it, owned by kSandboxUid. Run between
// two cases, while no process of the sandbox is left. The error names the path.
Result<void> RestoreWorkspace(const std::string& workspace, const std::string& pristine);

}  // namespace tavrel::sandbox
