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

#include "engine/duration_text.hpp"
#include "sandbox/containers.hpp"
#include "sandbox/owner.hpp"
#include "sandbox/process.hpp"
#include "sandbox/workspace.hpp"
#include "utils/logger.hpp"
#include "utils/uuid.hpp"

namespace tavrel::engine {
using sandbox::CombinedRun;
using sandbox::compileArguments;
using sandbox::ContainerOutOfMemory;
using sandbox::ExecutionEnvironment;
using sandbox::kSandboxGid;
using sandbox::kSandboxUid;
using sandbox::newContainerName;
using sandbox::RemoveContainer;
using sandbox::RunCombined;
using sandbox::RunCommand;
using sandbox::runCommand;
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

config::Duration timeLimit(const config::LanguageConfig& language) {
    // Seconds beyond what a nanosecond count holds would overflow; no real limit is that long.
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    return std::chrono::seconds(std::clamp(language.TimeoutSec, -most, most));
}

// True when it compiled; otherwise fails the submission and shows the diagnostics, followed by
// the bound that stopped the compiler when one did. The step is bounded like a run step: the
// language's time limit, its compile memory, the process bound; its container goes either way.
bool compile(Submission& submission, ExecutionHost& host, const std::vector<std::string>& args,
             const ExecutionEnvironment& environment, const config::LanguageConfig& language) {
    const auto limit = timeLimit(language);
    CombinedRun run = RunCombined(args, kOutputLimitBytes, limit);
    std::string diagnostics = std::move(run.output);
    if (run.truncated) {
        diagnostics += "\nOutput limit exceeded";
    }
    if (run.timedOut) {
        LOG_INFO("Compilation timed out for container {}", environment.compileContainerName);
        diagnostics += "\nCompilation timed out after " + DurationText(limit);
    } else if (!run.status && run.started &&
               ContainerOutOfMemory(environment.compileContainerName)) {
        diagnostics +=
            "\nCompilation exceeded its memory limit (" + language.CompileMemoryLimit + ")";
    }
    if (run.started) {
        RemoveContainer(environment.compileContainerName);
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

void runStep(Submission& submission, ExecutionHost& host, const RunCommand& command,
             const config::LanguageConfig& language) {
    executeWithIO(command, submission, timeLimit(language), host);
}

using Runner = void (*)(Submission&, const ExecutionEnvironment&, config::LanguageConfig,
                        ExecutionHost&);

// Python, JavaScript and Go run their source file as written.
void runSource(std::string_view key, Submission& s, const ExecutionEnvironment& env,
               const config::LanguageConfig& lang, ExecutionHost& host) {
    if (writeSourceFile(s, env.workspace, "code" + lang.FileExt, code(s))) {
        runStep(s, host, runCommand(key, env, lang, ""), lang);
    }
}

// C and C++ compile in the workspace first and run the product.
void compileAndRun(std::string_view key, Submission& s, const ExecutionEnvironment& env,
                   const config::LanguageConfig& lang, ExecutionHost& host) {
    if (writeSourceFile(s, env.workspace, "code" + lang.FileExt, code(s)) &&
        compile(s, host, compileArguments(key, env, lang, ""), env, lang)) {
        runStep(s, host, runCommand(key, env, lang, ""), lang);
    }
}

void executePython(Submission& s, const ExecutionEnvironment& env, config::LanguageConfig lang,
                   ExecutionHost& host) {
    runSource("python", s, env, lang, host);
}

void executeJavaScript(Submission& s, const ExecutionEnvironment& env, config::LanguageConfig lang,
                       ExecutionHost& host) {
    runSource("javascript", s, env, lang, host);
}

void executeGolang(Submission& s, const ExecutionEnvironment& env, config::LanguageConfig lang,
                   ExecutionHost& host) {
    runSource("golang", s, env, lang, host);
}

void executeC(Submission& s, const ExecutionEnvironment& env, config::LanguageConfig lang,
              ExecutionHost& host) {
    compileAndRun("c", s, env, lang, host);
}

void executeCpp(Submission& s, const ExecutionEnvironment& env, config::LanguageConfig lang,
                ExecutionHost& host) {
    compileAndRun("cpp", s, env, lang, host);
}

void executeJava(Submission& s, const ExecutionEnvironment& env, config::LanguageConfig lang,
                 ExecutionHost& host) {
    const std::string source = code(s);
    const std::string className = extractJavaClassName(source);
    if (writeSourceFile(s, env.workspace, className + lang.FileExt, source) &&
        compile(s, host, compileArguments("java", env, lang, className), env, lang)) {
        runStep(s, host, runCommand("java", env, lang, className), lang);
    }
}

Runner runnerFor(std::string_view key) {
    if (key == "c") {
        return executeC;
    }
    if (key == "cpp") {
        return executeCpp;
    }
    if (key == "java") {
        return executeJava;
    }
    if (key == "golang") {
        return executeGolang;
    }
    if (key == "python") {
        return executePython;
    }
    if (key == "javascript") {
        return executeJavaScript;
    }
    return nullptr;
}

}  // namespace

std::string languageKey(std::string_view language) {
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

void executeCode(const config::Config& config, Submission& submission, ExecutionHost& host) {
    auto [id, language] = submission.Read([](const models::CodeSubmission& s) {
        return std::pair{s.ID, s.Language};
    });
    const std::string key = languageKey(language);
    const auto row = config.Languages.find(key);
    const Runner runner = runnerFor(key);
    if (row == config.Languages.end() || runner == nullptr) {
        fail(submission, "Unsupported language: " + language);
        return;
    }
    auto workspace = Workspace::Create(language, id);
    if (!workspace) {
        fail(submission, "Failed to create execution environment: " + workspace.error().message);
        return;
    }
    auto containerName = newContainerName();
    auto compileName = newContainerName();
    if (!containerName || !compileName) {
        fail(submission, "Failed to create execution environment: " +
                             (containerName ? compileName : containerName).error().message);
        return;
    }
    // Create has succeeded, so this process could be identified.
    std::string instance = ThisProcess().value().Tag();
    runner(submission,
           {workspace.value().Path(), std::move(containerName).value(), std::move(instance),
            std::move(compileName).value()},
           row->second, host);
}  // the workspace goes here, on every path

}  // namespace tavrel::engine
