#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/run_limits.hpp"
#include "utils/result.hpp"

namespace tavrel::sandbox {

// What one submission runs in: its workspace (mounted at /code), the name of its run-step
// container, made by the service so that it is unique and can never be chosen by a client, and
// the owner tag that labels its containers (Owner::Tag of the service process).
struct ExecutionEnvironment {
    std::string workspace;
    std::string containerName;
    std::string instance;
    std::string compileContainerName;  // the compile step's, where the language has one
    std::string cgroupParent{};        // the run container's parent control group; empty: none
    // The run step's memory (--memory) and process bound (--pids-limit); an empty memory is the
    // row's. A request's own limits set them.
    std::string runMemory{};
    std::int64_t processes = config::kRowProcesses;
    std::vector<std::string> runArgs{};  // the program's arguments, after the row's RunCommand
    // The names of the request's files in the workspace (relative paths), beside the source.
    std::vector<std::string> files{};
    // The host directory mounted read-only at kChannelMount in the run step (Workspace::Channels);
    // empty: none.
    std::string channels{};
    // The case driver copied into a run of test cases (PrepareCases); empty: BuiltCaseDriver().
    std::string caseDriver{};
};

// Every container of a submission has a read-only root file system; what it can write besides
// the workspace (kWorkspaceBytes) is /tmp, a tmpfs of kScratchBytes and kScratchInodes files,
// and /dev/shm, of kSharedMemoryBytes. So a submission stores at most 144 MiB in all, in
// memory and never on the host's disks, and a program that writes without end gets "no space
// left on device" (or "read-only file system" elsewhere).
inline constexpr std::uint64_t kScratchBytes = 64ull << 20;
inline constexpr std::uint64_t kScratchInodes = 16384;
inline constexpr std::uint64_t kSharedMemoryBytes = 16ull << 20;
// The open-file limit (soft and hard) of every process in a container.
inline constexpr int kOpenFileLimit = 256;
// The compile step's CPU quota: one CPU at the engine's default period of 100 ms, so that a
// compiler's threads (javac's, a parallel build's) never hold more than one core.
inline constexpr int kCompileCpuQuota = 100000;

// A prepared run step: the argument list (argv[0] found on PATH), the name given to its
// container with --name, by which it is inspected and removed (empty when it starts none), and
// the parent control group it was given (empty: none).
struct RunCommand {
    std::vector<std::string> args;
    std::string containerName;
    std::string cgroupParent{};
};

// "tavrel-" followed by 32 random hexadecimal digits.
Result<std::string> NewContainerName();

// The flags that confine every container of a submission, compile and run steps alike: the
// owner label, user kSandboxUid:kSandboxGid, no capabilities, no privilege gain, the bounded
// file systems above, the open-file limit and, last, "--init" (the engine's init runs the
// step's command as its child).
std::vector<std::string> SandboxFlags(const ExecutionEnvironment& environment);

// The compile step's argument list ("docker" first) from the language's row; empty for a
// language without one. Its container is named compileContainerName and kept after it exits (so
// that the engine can be asked whether memory ran out; the caller removes it), has no network,
// the row's CompileMemoryLimit with swap off, kCompileCpuQuota and a fixed process bound of 20
// (a request's processes limit is the run step's alone); "--log-driver=none" and SandboxFlags
// sit between the mount and the image. The row's "{sources}" word becomes the source files
// (config::kSourcesPlaceholder). With files, this step and the run step work in /code
// ("--workdir=/code" after SandboxFlags, before a row's own flags), so that a relative path in a
// compiler's search or a program names the request's files.
std::vector<std::string> CompileCommandLine(const ExecutionEnvironment& environment,
                                            const config::LanguageConfig& language,
                                            const std::string& className);

// The run step from the language's row. The service's own flags, the channel directory's
// read-only mount at kChannelMount where the environment has one, "--name",
// "--log-driver=none", swap off ("--memory-swap" equal to the memory limit), the parent control
// group where there is one, and SandboxFlags, then the row's RunFlags, sit between the mount and
// the image; the row's RunCommand follows it. The container is kept after it exits, so that the
// engine can be asked how it ended; the caller removes it. The environment's runArgs follow, each
// one word as it is: no shell reads them and "{class}" in them stays.
RunCommand RunCommandLine(const ExecutionEnvironment& environment,
                          const config::LanguageConfig& language, const std::string& className);

// RunCommandLine for a run on a terminal: "-t" right after "-i", and a detach sequence no
// keyboard sends by accident right after it (the client holds back what starts its default
// one, Ctrl+P, until the next key, and Ctrl+P Ctrl+Q would leave the program running).
RunCommand TerminalRunCommandLine(const ExecutionEnvironment& environment,
                                  const config::LanguageConfig& language,
                                  const std::string& className);

// The byte that a step started ahead (a warm sandbox) writes to standard output once its
// container runs and waits for its go line.
inline constexpr char kWaitingMark = 'R';
// The byte it writes once it has taken its go line, right before the program starts: the proof
// that the sandbox is alive when it is let go.
inline constexpr char kGoMark = 'G';

// The shell script of a step started ahead: writes kWaitingMark, takes one line from standard
// input (the go line: the class name where the command names "{class}", else empty), writes
// kGoMark and then executes `command`, the go line in place of "{class}". The shell's read takes
// the line byte by byte, so everything after it stays for the program.
std::string WaitingScript(const std::vector<std::string>& command);

// The script of a run step started ahead, whose channels are the named pipes of RunChannels:
// opens all four, silences its own standard error (the shell's notes are not the program's),
// writes kWaitingMark to standard output (the pipes may be unlinked from then on), takes one line
// from the go pipe ("TOKEN CLASS": a token of the service's, then the go line) and closes it,
// writes kGoMark to the end pipe, runs `command` (CLASS in place of "{class}") with its standard
// output and error on their pipes, its standard input the container's and none of the shell's
// pipe descriptors, then writes "TOKEN CODE OOM" and a line feed to the end pipe and exits with
// the program's status. OOM is, after a status of 137, the out-of-memory kills that the
// container's memory control group counted, else (or where that is not readable) "-". The token
// tells the shell's report from anything the program writes there.
std::string ReportingScript(const std::vector<std::string>& command);

// The waiting forms of the two steps: the same command lines up to and including the image
// ("-i" added to the compile step, whose go line arrives on standard input), then
// "sh -c WaitingScript(row's command)" for the compile step and "sh -c ReportingScript(row's
// command)" for the run step, whose process bound is one more for its shell; "{sources}" there
// is the source file alone. The environment's runArgs are not passed: a run with arguments
// starts cold, as one with files does.
std::vector<std::string> WaitingCompileCommandLine(const ExecutionEnvironment& environment,
                                                   const config::LanguageConfig& language);
RunCommand WaitingRunCommandLine(const ExecutionEnvironment& environment,
                                 const config::LanguageConfig& language);

}  // namespace tavrel::sandbox
