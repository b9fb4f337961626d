#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "executor/execution_host.hpp"
#include "executor/submission.hpp"
#include "executor/supervised_execution.hpp"

namespace tavrel::executor {

// What one submission runs in: its workspace (mounted at /code) and the name of its run-step
// container, made by the service so that it is unique and can never be chosen by a client.
struct ExecutionEnvironment {
    std::string workspace;
    std::string containerName;
};

// Runs the submission to its end on the calling thread: language row, workspace, source file,
// compile step where the language has one, then the run step under the language's time limit.
// On return Status is "completed" or "failed" with Output set, and the workspace is gone.
void executeCode(const config::Config& config, Submission& submission, ExecutionHost& host);

// The class named by the first "public class X", else the first "class X", else "Solution"
// (\s and \w in their ASCII sense; matches in comments and strings count too).
std::string extractJavaClassName(std::string_view code);

// The language table key of `language`: its lower-case form.
std::string languageKey(std::string_view language);

// "tavrel-" followed by 32 random hexadecimal digits.
Result<std::string> newContainerName();

// The compile step's argument list for "c", "cpp" and "java" ("docker" first); empty for a
// language that has none.
std::vector<std::string> compileArguments(std::string_view key, const std::string& workspace,
                                          const config::LanguageConfig& language,
                                          const std::string& className);

// The run step of language `key`. The service's own flags, "--name" and "--log-driver=none",
// sit between the mount and the language's part of the command line.
RunCommand runCommand(std::string_view key, const ExecutionEnvironment& environment,
                      const config::LanguageConfig& language, const std::string& className);

}  // namespace tavrel::executor
