#include "engine/runners.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "engine/duration_text.hpp"
#include "sandbox/containers.hpp"
#include "sandbox/owner.hpp"
#include "sandbox/process.hpp"
#include "sandbox/workspace.hpp"
#include "utils/logger.hpp"
#include "utils/uuid.hpp"

namespace tavrel::engine {
using sandbox::CombinedRun;
using sandbox::CompileCommandLine;
using sandbox::ExecutionEnvironment;
using sandbox::InspectContainerEnd;
using sandbox::kSandboxGid;
using sandbox::kSandboxUid;
using sandbox::NewContainerName;
using sandbox::RemoveContainer;
using sandbox::RunCombined;
using sandbox::RunCommandLine;
using sandbox::SystemErrorText;
using sandbox::ThisProcess;
using sandbox::UniqueFd;
using sandbox::Workspace;
using store::Submission;

namespace {

void fail(Submission& submission, std::string output) {
    submission.SetResult(models::kStatusFailed, std::move(output));
}

// Writes `code` byte for byte to `fileName` in the workspace; on error fails the submission.
bool writeSourceFile(Submission& submission, const std::string& workspace,
                     const std::string& fileName, std::string_view code) {
    const std::string path = workspace + "/" + fileName;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        fail(submission, "Failed to write code file: open " + path + ": " + SystemErrorText(errno));
        return false;
    }
    // The mode given to open is narrowed by the umask (077 on hardened hosts), and the sandbox
    // user must read the file: set it explicitly, and hand the file over where that is permitted.
    if (::fchmod(fd.get(), 0644) != 0) {
        fail(submission,
             "Failed to write code file: chmod " + path + ": " + SystemErrorText(errno));
        return false;
    }
    (void)::fchown(fd.get(), kSandboxUid, kSandboxGid);
    if (auto written = sandbox::WriteAll(fd.get(), code); !written) {
        fail(submission,
             "Failed to write code file: write " + path + ": " + written.error().message);
        return false;
    }
    return true;
}

// True only when the engine says the out-of-memory killer struck inside the container.
bool outOfMemory(const std::string& containerName) {
    const auto end = InspectContainerEnd(containerName);
    return end && end->oomKilled;
}

config::Duration timeLimit(const config::LanguageConfig& language) {
    // Seconds beyond what a nanosecond count holds would overflow; no real limit is that long.
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    return std::chrono::seconds(std::clamp(language.TimeoutSec, -most, most));
}

// True when it compiled; otherwise fails the submission and shows the diagnostics, followed by
// the bound that stopped the compiler when one did. The step is bounded like a run step: the
// language's time limit, its compile memory, the process bound; its container goes either way.
// `run` is the step run to its end under that limit; a container still compiling at the limit is
// stopped with `stop`, opened before the step started.
bool compiled(Submission& submission, ExecutionHost& host, CombinedRun run,
              const ExecutionEnvironment& environment, const config::LanguageConfig& language,
              const sandbox::ContainerStop& stop) {
    const auto limit = timeLimit(language);
    std::string diagnostics = std::move(run.output);
    if (run.truncated) {
        diagnostics += "\nOutput limit exceeded";
    }
    if (run.timedOut) {
        LOG_INFO("Compilation timed out for container {}", environment.compileContainerName);
        diagnostics += "\nCompilation timed out after " + DurationText(limit);
    } else if (!run.status && run.started && outOfMemory(environment.compileContainerName)) {
        diagnostics +=
            "\nCompilation exceeded its memory limit (" + language.CompileMemoryLimit + ")";
    }
    if (run.started && run.timedOut) {
        (void)stop.Remove(environment.compileContainerName);
    } else if (run.started) {
        RemoveContainer(environment.compileContainerName);
    } else {
        submission.NoteEngineFailure();  // the engine's client could not be started
    }
    if (run.status && !run.timedOut) {
        return true;  // warnings are never shown
    }
    fail(submission, "Compilation error:\n" + diagnostics);
    const std::string id = submission.Read([](const models::CodeSubmission& s) { return s.ID; });
    host.sendToTerminals(id, models::NewOutputMessage(std::move(diagnostics), true));
    return false;
}

std::string code(const Submission& submission) {
    return submission.Read([](const models::CodeSubmission& s) { return s.Code; });
}

// The submission's source and the name its file and commands use.
struct Source {
    std::string code;
    std::string className;  // for a row whose source is named by its class; else empty

    std::string FileName(const config::LanguageConfig& language) const {
        return (language.SourceNamedByClass ? className : "code") + language.FileExt;
    }
};

// Writes the source, compiles it where the row has a compile step, and runs the run step under
// the row's time limit.
Aftercare runLanguage(Submission& s, const ExecutionEnvironment& env,
                      const config::LanguageConfig& lang, ExecutionHost& host,
                      const sandbox::UsageMeter& meter, const Source& source) {
    if (!writeSourceFile(s, env.workspace, source.FileName(lang), source.code)) {
        return {};
    }
    if (!lang.CompileCommand.empty()) {
        auto stop = sandbox::ContainerStop::Prepare();
        if (!stop) {
            fail(s, "Failed to create execution environment: " + stop.error().message);
            return {};
        }
        if (!compiled(s, host,
                      RunCombined(CompileCommandLine(env, lang, source.className),
                                  kOutputLimitBytes, timeLimit(lang)),
                      env, lang, stop.value())) {
            return {};
        }
    }
    return executeWithIO(RunCommandLine(env, lang, source.className), s, timeLimit(lang), host,
                         meter);
}

// The go line a class name makes; one too long to pass as one argument runs cold instead.
constexpr std::size_t kLongestGoLine = 4096;

// runLanguage in a warm sandbox: the same steps, each started ahead and let go by its go line,
// under the same limits, counted from the go line's answer. What is not used goes back to the
// pool. Nothing when a step does not answer its go line (it died while waiting): nothing of the
// submission has run or been recorded then, and the caller runs it cold.
std::optional<Aftercare> runWarm(Submission& s, std::unique_ptr<sandbox::WarmSandbox> sandbox,
                                 sandbox::WarmPool& pool, const config::LanguageConfig& lang,
                                 ExecutionHost& host, const sandbox::UsageMeter& meter,
                                 const Source& source) {
    const ExecutionEnvironment env = sandbox->Environment();
    if (!writeSourceFile(s, env.workspace, source.FileName(lang), source.code)) {
        pool.Discard(std::move(sandbox));
        return Aftercare{};
    }
    const std::string goLine = source.className + "\n";
    const auto dead = [&](const Error& why) {
        LOG_INFO("Warm sandbox for {} did not take its go line ({}): the run starts cold",
                 sandbox->Language(), why.message);
        pool.Discard(std::move(sandbox));  // the step is still in it, and goes with it
        return std::nullopt;
    };
    if (!lang.CompileCommand.empty()) {
        auto stop = sandbox::ContainerStop::Prepare();
        if (!stop) {
            fail(s, "Failed to create execution environment: " + stop.error().message);
            pool.Discard(std::move(sandbox));
            return Aftercare{};
        }
        if (auto taken = sandbox::LetGo(sandbox->Compile(), goLine); !taken) {
            return dead(taken.error());
        }
        sandbox::StartedStep step = std::move(sandbox->Compile());
        step.in.reset();  // like the cold step's /dev/null, its input ends after the go line
        const bool ok = compiled(s, host,
                                 sandbox::CollectCombined(*step.client, std::move(step.out),
                                                          kOutputLimitBytes, timeLimit(lang)),
                                 env, lang, stop.value());
        if (!ok) {
            pool.Discard(std::move(sandbox));
            return Aftercare{};
        }
    }
    if (auto taken = sandbox::LetGo(sandbox->Run(), goLine); !taken) {
        return dead(taken.error());
    }
    const sandbox::RunCommand cmd{{}, env.containerName, env.cgroupParent};
    return executeWithIO(std::move(sandbox->Run()), cmd, s, timeLimit(lang), host, meter);
}  // the workspace goes here, as after a cold run

}  // namespace

std::string LanguageKey(std::string_view language) {
    // The table's keys are ASCII, so of the non-ASCII characters only those whose lower-case
    // form is ASCII can take part in a match: U+0130 (to 'i') and the Kelvin sign (to 'k').
    std::string key;
    key.reserve(language.size());
    for (std::size_t i = 0; i < language.size(); ++i) {
        const std::string_view rest = language.substr(i);
        if (rest.starts_with("\u0130")) {
            key.push_back('i');
            i += 1;
        } else if (rest.starts_with("\u212a")) {
            key.push_back('k');
            i += 2;
        } else {
            const char c = language[i];
            key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
    }
    return key;
}

std::string extractJavaClassName(std::string_view code) {
    // Latin-1 so that every byte is one character: code that is not valid UTF-8 is still searched,
    // and \s and \w keep their ASCII meaning either way.
    static const RE2::Options options = [] {
        RE2::Options o;
        o.set_encoding(RE2::Options::EncodingLatin1);
        o.set_log_errors(false);
        return o;
    }();
    static const RE2 publicClass(R"(public\s+class\s+(\w+))", options);
    static const RE2 anyClass(R"(class\s+(\w+))", options);
    std::string name;
    if (RE2::PartialMatch(code, publicClass, &name) || RE2::PartialMatch(code, anyClass, &name)) {
        return name;
    }
    return "Solution";
}

Aftercare executeCode(const config::Config& config, Submission& submission, ExecutionHost& host,
                      const sandbox::UsageMeter& meter, sandbox::WarmPool* warm) {
    auto [id, language] = submission.Read([](const models::CodeSubmission& s) {
        return std::pair{s.ID, s.Language};
    });
    const std::string key = LanguageKey(language);
    const auto row = config.Languages.find(key);
    if (row == config.Languages.end()) {
        fail(submission, "Unsupported language: " + language);
        return {};
    }
    Source source{code(submission), {}};
    if (row->second.SourceNamedByClass) {
        source.className = extractJavaClassName(source.code);
    }
    if (warm != nullptr && source.className.size() < kLongestGoLine) {
        if (auto sandbox = warm->Take(key)) {
            if (auto ran = runWarm(submission, std::move(sandbox), *warm, row->second, host, meter,
                                   source)) {
                return std::move(*ran);
            }
        }
    }
    auto workspace = Workspace::Create(language, id);
    if (!workspace) {
        fail(submission, "Failed to create execution environment: " + workspace.error().message);
        return {};
    }
    auto containerName = NewContainerName();
    auto compileName = NewContainerName();
    if (!containerName || !compileName) {
        fail(submission, "Failed to create execution environment: " +
                             (containerName ? compileName : containerName).error().message);
        return {};
    }
    // Create has succeeded, so this process could be identified.
    std::string instance = ThisProcess().value().Tag();
    std::string parent = meter.ParentFor(containerName.value(), instance);
    return runLanguage(submission,
                       {workspace.value().Path(), std::move(containerName).value(),
                        std::move(instance), std::move(compileName).value(), std::move(parent)},
                       row->second, host, meter, source);
}  // the workspace goes here, on every path; the exited container does not need it

sandbox::UsageMeter EngineMeter() {
    const auto cgroups = sandbox::EngineCgroupSetup();
    auto meter = sandbox::UsageMeter::For(cgroups.driver, cgroups.version);
    if (!meter.On()) {
        LOG_INFO(
            "Run containers are not measured: the engine's control groups ({} {}) are not "
            "readable here",
            cgroups.driver.empty() ? "unknown" : cgroups.driver, cgroups.version);
    }
    return meter;
}

ExecuteFn MeasuredExecution() {
    return MeasuredExecution(EngineMeter());
}

ExecuteFn MeasuredExecution(sandbox::UsageMeter meter, std::shared_ptr<sandbox::WarmPool> warm) {
    return [meter = std::move(meter), warm = std::move(warm)](
               const config::Config& config, Submission& submission, ExecutionHost& host) {
        return executeCode(config, submission, host, meter, warm.get());
    };
}

}  // namespace tavrel::engine
