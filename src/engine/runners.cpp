#include "engine/runners.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "config/run_limits.hpp"
#include "engine/case_run.hpp"
#include "engine/duration_text.hpp"
#include "engine/supervised_execution.hpp"
#include "models/json_writer.hpp"
#include "sandbox/docker_sandbox.hpp"
#include "sandbox/taken_sandbox.hpp"
#include "utils/logger.hpp"

namespace tavrel::engine {
using sandbox::StartedStep;
using sandbox::StepError;
using store::Submission;

namespace {

void fail(Submission& submission, std::string output) {
    submission.SetResult(models::kStatusFailed, std::move(output));
}

config::Duration timeLimit(const config::LanguageConfig& language) {
    return config::RowBounds(language).Time;
}

// The bounds the run goes by: the row's, or those its request set. Its limits were checked at the
// submit, perhaps against higher maxima than those now in force (another instance's, or from
// before a restart): a value past them is lowered to them, and the record shows the limits the
// run goes by. Nothing, with the submission failed, where its limits cannot apply at all.
std::optional<config::RunBounds> boundsOf(const config::Config& config, Submission& submission,
                                          const config::LanguageConfig& row) {
    const auto [id, limits] = submission.Read([](const models::CodeSubmission& s) {
        return std::pair{s.ID, s.Limits};
    });
    if (!limits) {
        return config::RowBounds(row);
    }
    const config::LimitValues within = config::LimitsWithinMaxima(
        row, config.Executor.LimitMaxima,
        {limits->TimeSeconds, limits->Memory, limits->OutputBytes, limits->Processes});
    auto bounds = config::ResolveRunBounds(row, config.Executor.LimitMaxima, within);
    if (!bounds) {
        LOG_INFO("Submission {} failed: its limits cannot apply: {}", id, bounds.error().message);
        fail(submission, "The submission's limits cannot apply: " + bounds.error().message);
        return std::nullopt;
    }
    const models::RunLimits applied{within.TimeSeconds, within.Memory, within.OutputBytes,
                                    within.Processes};
    if (applied != *limits) {
        LOG_INFO("Submission {}: limits past the maxima now in force lowered to them: {}", id,
                 models::EncodeJSON(applied));
        submission.Update([&](models::CodeSubmission& s) { s.Limits = applied; });
    }
    return std::move(bounds).value();
}

// A step that did not start, as the record says it; engine failures are noted.
void failToStart(Submission& submission, const StepError& error) {
    if (error.kind == StepError::Kind::kCreate) {
        fail(submission, "Failed to create " + error.message);
        return;
    }
    if (error.kind == StepError::Kind::kClient) {
        submission.NoteEngineFailure();  // the engine's client could not be started
    }
    fail(submission, "Failed to start process: " + error.message);
}

// Fails the submission with the compiler's diagnostics, which its terminals see too.
void compileFailed(Submission& submission, ExecutionHost& host, const std::string& diagnostics) {
    fail(submission, "Compilation error:\n" + diagnostics);
    const std::string id = submission.Read([](const models::CodeSubmission& s) { return s.ID; });
    host.sendToTerminals(id, models::NewOutputMessage(diagnostics, true));
}

// Runs the started compile step to its end and tells whether it compiled; otherwise fails the
// submission and shows the diagnostics, followed by the bound that stopped the compiler when one
// did. The step is bounded like a run step: the language's time limit, its compile memory, the
// process bound; its container goes either way (stopped when still compiling at the limit).
bool compiled(sandbox::Sandbox& sandbox, Submission& submission, ExecutionHost& host,
              StartedStep step, const config::LanguageConfig& language) {
    const auto limit = timeLimit(language);
    const auto run =
        sandbox::CollectCombined(*step.client, std::move(step.out), kOutputLimitBytes, limit);
    // The client fails with 125 before the container exists when the image is gone.
    if (!run.timedOut && run.end && run.end.value().code == 125 &&
        !sandbox.InspectEnd(step.containerName)) {
        if (auto image = sandbox.MissingImage()) {
            submission.NoteEngineFailure();
            fail(submission, MissingImageMessage(*image));
            return false;
        }
    }
    std::string diagnostics = run.output;
    if (run.truncated) {
        diagnostics += "\nOutput limit exceeded";
    }
    if (run.timedOut) {
        LOG_INFO("Compilation timed out for container {}", step.containerName);
        diagnostics += "\nCompilation timed out after " + DurationText(limit);
    } else if (!run.Succeeded()) {
        // True only when the engine says the out-of-memory killer struck inside the container.
        if (const auto end = sandbox.InspectEnd(step.containerName); end && end->oomKilled) {
            diagnostics +=
                "\nCompilation exceeded its memory limit (" + language.CompileMemoryLimit + ")";
        }
    }
    if (run.timedOut) {
        (void)sandbox.Stop(step.containerName);
    } else {
        sandbox.Remove(step.containerName);
    }
    if (run.Succeeded() && !run.timedOut) {
        return true;  // warnings are never shown
    }
    compileFailed(submission, host, diagnostics);
    return false;
}

// The submission's source and the name its file and commands use, and the request's files.
struct Source {
    std::string code;
    std::string className;  // for a row whose source is named by its class; else empty
    std::vector<models::SourceFile> files{};

    std::string FileName(const config::LanguageConfig& language) const {
        return config::SourceFileName(language, className);
    }

    std::vector<std::string> FileNames() const {
        std::vector<std::string> names;
        for (const auto& file : files) {
            names.push_back(file.Name);
        }
        return names;
    }
};

Source sourceOf(const Submission& submission, const config::LanguageConfig& language) {
    Source source = submission.Read([](const models::CodeSubmission& s) {
        return Source{s.Code, {}, s.Files};
    });
    if (language.SourceNamedByClass) {
        source.className = extractJavaClassName(source.code);
    }
    return source;
}

// The request's file that would take the source file's place, as the record says it; the submit
// refuses those it can tell, but a class's name is known only from its code.
std::optional<std::string> fileInSourcesPlace(const Source& source,
                                              const config::LanguageConfig& language) {
    const std::string main = source.FileName(language);
    for (std::size_t i = 0; i < source.files.size(); ++i) {
        const std::string& name = source.files[i].Name;
        if (name == main) {
            return "files[" + std::to_string(i) + "].name is the main file's name, " + main;
        }
        if (name.starts_with(main + "/")) {
            return "files[" + std::to_string(i) + "].name is inside the main file, " + main;
        }
    }
    return std::nullopt;
}

// The go line a class name makes; one too long to pass as one argument runs cold instead.
constexpr std::size_t kLongestGoLine = 4096;

// RunInSandbox with the source read already.
std::optional<Aftercare> runIn(sandbox::Sandbox& sandbox, Submission& s,
                               const config::LanguageConfig& lang, ExecutionHost& host,
                               const Source& source, const config::RunBounds& bounds) {
    for (std::size_t i = 0; i < source.files.size(); ++i) {
        const auto& file = source.files[i];
        if (auto written = sandbox.WriteSource(file.Name, file.Content); !written) {
            fail(s, "Failed to write files[" + std::to_string(i) + "] (" + file.Name +
                        "): " + written.error().message);
            return Aftercare{};
        }
    }
    if (auto written = sandbox.WriteSource(source.FileName(lang), source.code); !written) {
        fail(s, "Failed to write code file: " + written.error().message);
        return Aftercare{};
    }
    const auto notStarted = [&](const StepError& error) -> std::optional<Aftercare> {
        if (error.kind == StepError::Kind::kGone) {
            return std::nullopt;
        }
        failToStart(s, error);
        return Aftercare{};
    };
    if (!lang.CompileCommand.empty()) {
        LOG_INFO("Compile step started for submission {}",
                 s.Read([](const models::CodeSubmission& r) { return r.ID; }));
        auto started = sandbox.StartCompile(source.className);
        if (const auto* error = std::get_if<StepError>(&started)) {
            if (error->kind == StepError::Kind::kClient) {
                s.NoteEngineFailure();  // the engine's client could not be started
                compileFailed(s, host, "");
                return Aftercare{};
            }
            return notStarted(*error);
        }
        if (!compiled(sandbox, s, host, std::get<StartedStep>(std::move(started)), lang)) {
            return Aftercare{};
        }
    }
    if (auto cases = s.Read([](const models::CodeSubmission& r) { return r.TestCases; })) {
        auto started = sandbox.StartCaseRun(source.className, PlanOf(*cases, bounds));
        if (const auto* error = std::get_if<StepError>(&started)) {
            return notStarted(*error);
        }
        return RunTestCases(sandbox, std::get<StartedStep>(std::move(started)), s, host, *cases,
                            bounds);
    }
    const auto [tty, cols, rows] = s.Read([](const models::CodeSubmission& r) {
        return std::tuple{r.Tty, r.TtyCols, r.TtyRows};
    });
    const auto side = [](std::int64_t n) {
        return static_cast<unsigned short>(std::clamp<std::int64_t>(n, 1, models::kMaxTtySide));
    };
    auto started = tty ? sandbox.StartTerminalRun(source.className, {side(cols), side(rows)})
                       : sandbox.StartRun(source.className);
    if (const auto* error = std::get_if<StepError>(&started)) {
        return notStarted(*error);
    }
    return executeWithIO(sandbox, std::get<StartedStep>(std::move(started)), s, bounds.Time, host,
                         static_cast<std::size_t>(bounds.OutputBytes));
}

}  // namespace

std::optional<Aftercare> RunInSandbox(sandbox::Sandbox& sandbox, Submission& submission,
                                      const config::LanguageConfig& language, ExecutionHost& host) {
    return runIn(sandbox, submission, language, host, sourceOf(submission, language),
                 config::RowBounds(language));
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
    const std::string key = config::LanguageKey(language);
    const auto row = config.Languages.find(key);
    if (row == config.Languages.end()) {
        fail(submission, "Unsupported language: " + language);
        return {};
    }
    const Source source = sourceOf(submission, row->second);
    if (auto clash = fileInSourcesPlace(source, row->second)) {
        fail(submission, *clash);
        return {};
    }
    // A warm sandbox's run step waits without a terminal: a run on one starts cold. So does a
    // run with arguments: its waiting script holds the row's command only, and arguments sent
    // through the go line would have to be taken apart by its shell. And so does one with files:
    // its compile step was started with the source file alone, outside /code.
    auto [tty, args] = submission.Read([](const models::CodeSubmission& s) {
        return std::pair{s.Tty, s.Args.value_or(std::vector<std::string>())};
    });
    const auto resolved = boundsOf(config, submission, row->second);
    if (!resolved) {
        return {};
    }
    const config::RunBounds& bounds = *resolved;
    // A warm sandbox's container was started with the row's memory and process bound.
    const config::RunBounds ofRow = config::RowBounds(row->second);
    const bool rowContainer = bounds.Memory == ofRow.Memory && bounds.Processes == ofRow.Processes;
    // So does a run of test cases: a warm sandbox's first process is the engine's init, which
    // runs as the program's user, and a case must find no process of an earlier one.
    const bool cases =
        submission.Read([](const models::CodeSubmission& s) { return s.TestCases.has_value(); });
    if (warm != nullptr && !tty && !cases && args.empty() && source.files.empty() && rowContainer &&
        source.className.size() < kLongestGoLine) {
        if (auto taken = warm->Take(key)) {
            sandbox::TakenSandbox sandbox(std::move(taken), *warm, meter);
            if (auto ran = runIn(sandbox, submission, row->second, host, source, bounds)) {
                return std::move(*ran);
            }
        }
    }
    auto sandbox =
        sandbox::ColdSandbox::Create(row->second, language, id, meter, bounds, std::move(args),
                                     source.FileNames(), config.Executor.CaseDriver);
    if (!sandbox) {
        fail(submission, "Failed to create execution environment: " + sandbox.error().message);
        return {};
    }
    // A sandbox made for the run has no step started ahead, so it always runs.
    return runIn(*sandbox.value(), submission, row->second, host, source, bounds)
        .value_or(Aftercare{});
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
