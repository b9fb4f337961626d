#include "sandbox/commands.hpp"

#include <algorithm>
#include <tuple>

#include "sandbox/owner.hpp"
#include "sandbox/run_channels.hpp"
#include "sandbox/workspace.hpp"
#include "utils/uuid.hpp"

namespace tavrel::sandbox {

Result<std::string> NewContainerName() {
    auto uuid = utils::NewUUID();
    if (!uuid) {
        return uuid.error();
    }
    std::string name = "tavrel-";
    // Dropping the dashes leaves 32 of the UUID's 36 characters, so with the 7 of the prefix a
    // name has 39.
    for (char c : uuid.value()) {
        if (c != '-') {
            name.push_back(c);
        }
    }
    return name;
}

std::vector<std::string> SandboxFlags(const ExecutionEnvironment& environment) {
    // Numeric ids need no matching user entry in the image.
    const std::string user = std::to_string(kSandboxUid) + ":" + std::to_string(kSandboxGid);
    // Given as both the soft and the hard limit, "nofile=256:256", so a program has no room to
    // raise its own.
    const std::string files = std::to_string(kOpenFileLimit);
    return {
        "--label=" + std::string(kInstanceLabel) + "=" + environment.instance,
        "--user=" + user,
        "--cap-drop=ALL",
        "--security-opt=no-new-privileges",
        "--read-only",
        // exec: "go run" builds its program there.
        "--tmpfs=/tmp:rw,exec,nosuid,nodev,size=" + std::to_string(kScratchBytes) +
            ",nr_inodes=" + std::to_string(kScratchInodes) + ",mode=1777",
        "--shm-size=" + std::to_string(kSharedMemoryBytes),
        "--ulimit=nofile=" + files + ":" + files,
        // The engine's init as PID 1: the program gets a shell's signal defaults (PID 1 ignores
        // signals it has no handler for) and its orphaned children are reaped.
        "--init",
    };
}

namespace {

// `words` with every "{class}" replaced by `className`.
std::vector<std::string> withClassName(const std::vector<std::string>& words,
                                       const std::string& className) {
    constexpr std::string_view kPlaceholder = "{class}";
    std::vector<std::string> out;
    out.reserve(words.size());
    for (std::string word : words) {
        // The search resumes behind the inserted name, so a name that itself contains "{class}" is
        // not expanded again and the loop ends. With "Main", "{class}.java" becomes "Main.java"
        // and the next search starts at index 4.
        for (auto at = word.find(kPlaceholder); at != std::string::npos;
             at = word.find(kPlaceholder, at + className.size())) {
            word.replace(at, kPlaceholder.size(), className);
        }
        out.push_back(std::move(word));
    }
    return out;
}

void append(std::vector<std::string>& args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
}

// `words` with the "{sources}" word replaced by the environment's files that config::
// IsCompiledSource passes, in name order (one name's extensions in the row's order), then the
// main source file, whose "{class}" is left for withClassName; with files, the row's
// FilesCompileFlags before them.
std::vector<std::string> withSources(const std::vector<std::string>& words,
                                     const ExecutionEnvironment& environment,
                                     const config::LanguageConfig& language) {
    // Each file's name without its extension (and a dot, so that "a-b.ml" stays before "a.ml"
    // as in name order), then its extension's rank.
    std::vector<std::tuple<std::string, std::size_t, std::string>> compiled;
    for (const auto& name : environment.files) {
        if (!config::IsCompiledSource(language, name)) {
            continue;
        }
        const std::size_t rank = config::SourceExtensionRank(language, name);
        const std::size_t stem = name.size() - language.SourceExtensions[rank].size();
        compiled.emplace_back(name.substr(0, stem) + ".", rank, "/code/" + name);
    }
    std::sort(compiled.begin(), compiled.end());
    std::vector<std::string> sources;
    if (!environment.files.empty()) {
        append(sources, language.FilesCompileFlags);
    }
    for (auto& [stem, rank, path] : compiled) {
        sources.push_back(std::move(path));
    }
    sources.push_back("/code/" + config::SourceFileName(language, "{class}"));
    std::vector<std::string> out;
    out.reserve(words.size() + sources.size());
    for (const auto& word : words) {
        if (word == config::kSourcesPlaceholder) {
            append(out, sources);
        } else {
            out.push_back(word);
        }
    }
    return out;
}

// Where a step with the request's files works, so that relative paths name them.
void appendWorkdir(std::vector<std::string>& args, const ExecutionEnvironment& environment) {
    if (!environment.files.empty()) {
        args.push_back("--workdir=/code");
    }
}

}  // namespace

namespace {

// The compile step up to and including the image; `interactive` adds "-i".
std::vector<std::string> compilePrefix(const ExecutionEnvironment& environment,
                                       const config::LanguageConfig& language, bool interactive) {
    std::vector<std::string> args = {"docker", "run"};
    if (interactive) {
        args.push_back("-i");
    }
    append(args, {"--name", environment.compileContainerName, "--network=none", "--pull=never",
                  "--memory=" + language.CompileMemoryLimit,
                  "--memory-swap=" + language.CompileMemoryLimit,
                  "--cpu-quota=" + std::to_string(kCompileCpuQuota), "--pids-limit=20", "-v",
                  environment.workspace + ":/code", "--log-driver=none"});
    append(args, SandboxFlags(environment));
    appendWorkdir(args, environment);
    args.push_back(language.Image);
    return args;
}

std::string runMemory(const ExecutionEnvironment& environment,
                      const config::LanguageConfig& language) {
    return environment.runMemory.empty() ? language.MemoryLimit : environment.runMemory;
}

// The run step up to and including the image.
std::vector<std::string> runPrefix(const ExecutionEnvironment& environment,
                                   const config::LanguageConfig& language) {
    std::vector<std::string> args = {
        "docker",
        "run",
        "-i",
        "--network=none",
        // Never fetched for a run: an image removed since start-up fails at once, naming itself.
        "--pull=never",
        "--memory=" + runMemory(environment, language),
        "--cpu-quota=" + language.CpuQuota,
        "--pids-limit=" + std::to_string(environment.processes),
        "-v",
        environment.workspace + ":/code",
        "--name",
        environment.containerName,
        // The daemon would otherwise keep a disk copy of everything the program prints.
        "--log-driver=none",
        "--memory-swap=" + runMemory(environment, language),
    };
    if (!environment.channels.empty()) {
        append(args, {"-v", environment.channels + ":" + std::string(kChannelMount) + ":ro"});
    }
    if (!environment.cgroupParent.empty()) {
        args.push_back("--cgroup-parent=" + environment.cgroupParent);
    }
    append(args, SandboxFlags(environment));
    appendWorkdir(args, environment);
    append(args, language.RunFlags);
    args.push_back(language.Image);
    return args;
}

// `word` as one shell word, with every "{class}" taken from the variable `go`.
std::string shellWord(std::string_view word) {
    constexpr std::string_view kPlaceholder = "{class}";
    // Single quotes keep the shell from expanding anything in the word. The placeholder closes
    // them, adds "$go" in double quotes so that the name stays one word, and opens them again:
    // {class}.java becomes ''"$go"'.java'.
    std::string out = "'";
    for (std::size_t i = 0; i < word.size();) {
        if (word.substr(i).starts_with(kPlaceholder)) {
            out += "'\"$go\"'";
            i += kPlaceholder.size();
        } else {
            // A single quote cannot stand inside single quotes, so it is written as close, escaped
            // quote, reopen: it's becomes 'it'\''s'.
            out += word[i] == '\'' ? std::string("'\\''") : std::string(1, word[i]);
            ++i;
        }
    }
    return out + "'";
}

}  // namespace

std::string WaitingScript(const std::vector<std::string>& command) {
    std::string script = "printf ";
    script += kWaitingMark;
    // An empty IFS and "-r" keep the line's blanks and backslashes as sent. The "&&" chain means
    // that input ending before a whole line arrives starts no program and prints no go mark.
    script += " && IFS= read -r go && printf ";
    script += kGoMark;
    // With exec the program replaces the shell, so its exit status is the step's and it inherits
    // the rest of the input. The command {"java", "{class}"} ends the script as: exec 'java'
    // ''"$go"''.
    script += " && exec";
    for (const auto& word : command) {
        script += ' ';
        script += shellWord(word);
    }
    return script;
}

std::string ReportingScript(const std::vector<std::string>& command) {
    const auto pipe = [](std::string_view path) { return std::string(path); };
    // Opened before the mark, so that the service can unlink them before any program runs.
    std::string script = "exec 3>" + pipe(kEndPipe) + " 4>" + pipe(kOutPipe) + " 5>" +
                         pipe(kErrPipe) + " 6<" + pipe(kGoPipe) +
                         " 2>/dev/null || exit 125; printf ";
    script += kWaitingMark;
    script += " && IFS=' ' read -r token go <&6 || exit 125; exec 6<&-; printf ";
    script += kGoMark;
    // A subshell that executes the program; the shell's own note on a program killed by a
    // signal ("Killed") goes to the shell's standard error, the null device since the first line.
    // The shell exports PWD, which a cold run's program does not have.
    script += " >&3; (unset PWD; exec";
    for (const auto& word : command) {
        script += ' ';
        script += shellWord(word);
    }
    // SIGPIPE ignored once the program has ended, so that a report pipe the service has closed
    // does not change the status the shell exits with. After a SIGKILL, the out-of-memory kills
    // that its memory control group has counted (cgroup v1 or v2, as mounted in the container);
    // "-" when none is readable.
    script +=
        " >&4 2>&5 3>&- 4>&- 5>&-); code=$?; trap '' PIPE; oom=-; if [ \"$code\" = 137 ]; then for "
        "f in "
        "/sys/fs/cgroup/memory/memory.oom_control /sys/fs/cgroup/memory.events; do "
        "[ -r \"$f\" ] && while read -r k v; do [ \"$k\" = oom_kill ] && oom=$v; done "
        "<\"$f\"; done; fi; printf '%s %s %s\\n' \"$token\" \"$code\" \"$oom\" >&3; exit \"$code\"";
    return script;
}

std::vector<std::string> CompileCommandLine(const ExecutionEnvironment& environment,
                                            const config::LanguageConfig& language,
                                            const std::string& className) {
    if (language.CompileCommand.empty()) {
        return {};
    }
    auto args = compilePrefix(environment, language, false);
    append(args,
           withClassName(withSources(language.CompileCommand, environment, language), className));
    return args;
}

RunCommand RunCommandLine(const ExecutionEnvironment& environment,
                          const config::LanguageConfig& language, const std::string& className) {
    auto args = runPrefix(environment, language);
    append(args, withClassName(language.RunCommand, className));
    append(args, environment.runArgs);
    return {std::move(args), environment.containerName, environment.cgroupParent};
}

RunCommand TerminalRunCommandLine(const ExecutionEnvironment& environment,
                                  const config::LanguageConfig& language,
                                  const std::string& className) {
    RunCommand command = RunCommandLine(environment, language, className);
    // Index 3 lies behind "docker", "run" and "-i", ahead of the other flags and well before the
    // image.
    command.args.insert(command.args.begin() + 3,
                        {"-t", "--detach-keys=ctrl-@,ctrl-@,ctrl-@,ctrl-@"});
    return command;
}

std::vector<std::string> WaitingCompileCommandLine(const ExecutionEnvironment& environment,
                                                   const config::LanguageConfig& language) {
    if (language.CompileCommand.empty()) {
        return {};
    }
    auto args = compilePrefix(environment, language, true);
    append(args, {"sh", "-c",
                  WaitingScript(withSources(language.CompileCommand, environment, language))});
    return args;
}

RunCommand WaitingRunCommandLine(const ExecutionEnvironment& environment,
                                 const config::LanguageConfig& language) {
    // The shell stays beside the program to report its end: one process more than a cold run's
    // container, so that the program's own bound is the same.
    ExecutionEnvironment withShell = environment;
    ++withShell.processes;
    auto args = runPrefix(withShell, language);
    append(args, {"sh", "-c", ReportingScript(language.RunCommand)});
    return {std::move(args), environment.containerName, environment.cgroupParent};
}

}  // namespace tavrel::sandbox
