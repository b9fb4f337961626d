#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "sandbox/commands.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/workspace.hpp"

namespace tavrel::sandbox {

// What every sandbox of this host's engine does alike, whether its steps are started for the
// run or were started ahead: the source goes into its workspace, the engine is asked about its
// containers, a step cut short is stopped with descriptors opened when it started, and what the
// run step used is read from its parent control group.
class DockerSandbox : public Sandbox {
  public:
    Result<void> WriteSource(const std::string& fileName, std::string_view code) override;
    std::optional<ContainerEnd> InspectEnd(const std::string& containerName) override;
    bool EngineAnswers() override;
    bool Stop(const std::string& containerName) override;
    void Remove(const std::string& containerName) override;
    bool Kill(const std::string& containerName) override;
    std::optional<bool> RunOccupied() override;
    bool RunMetered() const override;
    ResourceUse RunUsage() override;
    Aftercare Leftovers(bool withContainer) override;

    ResourceUse StartCase() override;
    ResourceUse CaseUse(const ResourceUse& start) override;
    std::optional<std::int64_t> OomKills() override;

    // Restores the workspace from the copy PrepareCases made (sandbox::RestoreWorkspace).
    Result<void> RestoreWorkspace() override;

    // The names, workspace, owner tag and control group its steps run with.
    const ExecutionEnvironment& Environment() const { return environment_; }

  protected:
    DockerSandbox(ExecutionEnvironment environment, UsageMeter meter)
        : environment_(std::move(environment)), meter_(std::move(meter)) {}
    // Readies the run step of the cases of `plan`, cold or warm alike: the driver and the
    // inputs in the channel directory (seen at kChannelMount), and the copy of the workspace as
    // it is now, beside it and out of the programs' reach, that RestoreWorkspace copies back.
    Result<void> PrepareCases(const CasePlan& plan);
    // Opens what stopping the next step needs (before it starts, while there are descriptors).
    std::optional<StepError> PrepareStop(StepError::Kind kind, std::string_view what);

    const ExecutionEnvironment environment_;
    const UsageMeter meter_;

  private:
    // Where PrepareCases keeps the workspace as the compile step left it.
    std::string pristineCopy() const;

    std::optional<ContainerStop> stop_;
};

// A sandbox made for one run: a fresh workspace, its steps started with the row's command lines
// when asked for. Its destruction removes the workspace; the run container goes with the
// aftercare.
class ColdSandbox : public DockerSandbox {
  public:
    // The workspace, the containers' names and the run's control group, for `language` (as
    // submitted) and `id`; its run step has the memory and process bound of `bounds` and passes
    // `runArgs` to the program; its steps are told of the request's `files` (their names), which
    // the caller writes; a run of test cases copies `caseDriver` (empty: BuiltCaseDriver()). The
    // error is the workspace's or the names'.
    static Result<std::unique_ptr<ColdSandbox>> Create(const config::LanguageConfig& row,
                                                       std::string_view language,
                                                       std::string_view id, const UsageMeter& meter,
                                                       const config::RunBounds& bounds,
                                                       std::vector<std::string> runArgs = {},
                                                       std::vector<std::string> files = {},
                                                       std::string caseDriver = {});

    StepStart StartCompile(const std::string& className) override;
    StepStart StartRun(const std::string& className) override;
    StepStart StartTerminalRun(const std::string& className, WindowSize size) override;
    std::optional<std::string> MissingImage() override;
    // PrepareCases, then the run container with the driver as its command.
    StepStart StartCaseRun(const std::string& className, const CasePlan& plan) override;

    ColdSandbox(Workspace workspace, ExecutionEnvironment environment, config::LanguageConfig row,
                UsageMeter meter)
        : DockerSandbox(std::move(environment), std::move(meter)),
          workspace_(std::move(workspace)),
          row_(std::move(row)) {}

  private:
    Workspace workspace_;
    const config::LanguageConfig row_;
};

}  // namespace tavrel::sandbox
