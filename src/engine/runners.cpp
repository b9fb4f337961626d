#include "engine/runners.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <variant>

#include "engine/case_run.hpp"
#include "engine/duration_text.hpp"
#include "engine/supervised_execution.hpp"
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

// The bounds of the submission's run: the row's, with those its request set. A request's limits
// were checked when it was submitted; the row's bounds stand in should they no longer pass.
config::RunBounds boundsOf(const config::Config& config, const Submission& submission,
                           const config::LanguageConfig& row) {
    const auto limits = submission.Read([](const models::CodeSubmission& s) { return s.Limits; });
    if (!limits) {
        return config::RowBounds(row);
    }
    auto bounds = config::ResolveRunBounds(
        row, config.Executor.LimitMaxima,
        {limits->TimeSeconds, limits->Memory, limits->OutputBytes, limits->Processes});
    if (!bounds) {
        LOG_INFO("Limits refused at the run, the language's kept: {}", bounds.error().message);
        return config::RowBounds(row);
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

// The submission's source and the name its file and commands use.
struct Source {
    std::string code;
    std::string className;  // for a row whose source is named by its class; else empty

    std::string FileName(const config::LanguageConfig& language) const {
        return (language.SourceNamedByClass ? className : "code") + language.FileExt;
    }
};

Source sourceOf(const Submission& submission, const config::LanguageConfig& language) {
    Source source{submission.Read([](const models::CodeSubmission& s) { return s.Code; }), {}};
    if (language.SourceNamedByClass) {
        source.className = extractJavaClassName(source.code);
    }
    return source;
}

// The go line a class name makes; one too long to pass as one argument runs cold instead.
constexpr std::size_t kLongestGoLine = 4096;

// RunInSandbox with the source read already.
std::optional<Aftercare> runIn(sandbox::Sandbox& sandbox, Submission& s,
                               const config::LanguageConfig& lang, ExecutionHost& host,
                               const Source& source, const config::RunBounds& bounds) {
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
    const Source source = sourceOf(submission, row->second);
    // A warm sandbox's run step waits without a terminal: a run on one starts cold. So does a
    // run with arguments: its waiting script holds the row's command only, and arguments sent
    // through the go line would have to be taken apart by its shell.
    auto [tty, args] = submission.Read([](const models::CodeSubmission& s) {
        return std::pair{s.Tty, s.Args.value_or(std::vector<std::string>())};
    });
    // So does a run of test cases, whose driver only a sandbox made for the run starts.
    const bool cases =
        submission.Read([](const models::CodeSubmission& s) { return s.TestCases.has_value(); });
    const config::RunBounds bounds = boundsOf(config, submission, row->second);
    // A warm sandbox's container was started with the row's memory and process bound.
    const config::RunBounds ofRow = config::RowBounds(row->second);
    const bool rowContainer = bounds.Memory == ofRow.Memory && bounds.Processes == ofRow.Processes;
    if (warm != nullptr && !tty && !cases && args.empty() && rowContainer &&
        source.className.size() < kLongestGoLine) {
        if (auto taken = warm->Take(key)) {
            sandbox::TakenSandbox sandbox(std::move(taken), *warm, meter);
            if (auto ran = runIn(sandbox, submission, row->second, host, source, bounds)) {
                return std::move(*ran);
            }
        }
    }
    auto sandbox =
        sandbox::ColdSandbox::Create(row->second, language, id, meter, bounds, std::move(args));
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
