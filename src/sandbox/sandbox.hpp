#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/case_driver.hpp"
#include "sandbox/containers.hpp"
#include "sandbox/pseudo_terminal.hpp"
#include "sandbox/step.hpp"
#include "sandbox/usage_meter.hpp"
#include "utils/result.hpp"

namespace tavrel::sandbox {

// What is left of a run once its result is recorded: removing its exited container and its
// control group. The worker runs it after telling the terminals, off the run's clock; empty when
// nothing is left. It holds nothing of the sandbox, which may be gone by then.
using Aftercare = std::function<void()>;

// Where one submission's steps run: a workspace for its source and the containers of its
// compile and run steps, made for the run (cold) or started ahead (warm). The engine drives a
// run through this alone and records what it returns; nothing here touches the submission.
// Used by one thread at a time; destruction removes what is left but the run step's aftercare.
class Sandbox {
  public:
    virtual ~Sandbox() = default;

    // Writes `code` byte for byte to `fileName` in the workspace, readable by the programs; a
    // relative path's directories are made as needed. The error names the call and the path as
    // the programs see it ("open /code/code.c: is a directory", "write /code/x: no space left on
    // device"), never the host's.
    virtual Result<void> WriteSource(const std::string& fileName, std::string_view code) = 0;

    // Starts the compile step; its input is already at its end, and `out` carries standard
    // output and error together. `className` is the source's class where the row names one.
    virtual StepStart StartCompile(const std::string& className) = 0;
    // Starts the run step, with a pipe for each standard stream.
    virtual StepStart StartRun(const std::string& className) = 0;
    // Starts the run step on a pseudo-terminal of `size` ("-t"). Only a sandbox made for the run
    // has one: a step started ahead waits without a terminal, so by default this is kCreate.
    virtual StepStart StartTerminalRun(const std::string& className, WindowSize size) {
        (void)className;
        (void)size;
        return StepError{StepError::Kind::kCreate, "terminal: not available in this sandbox"};
    }

    // How the engine saw the container of a step end; nothing when it cannot tell.
    virtual std::optional<ContainerEnd> InspectEnd(const std::string& containerName) = 0;
    // True when the engine still answers (asked only after an end that may be the engine's).
    virtual bool EngineAnswers() = 0;
    // The row's image when the engine answers that it has no such image (asked after a step's
    // client failed before its container was made); nothing otherwise. By default nothing: a
    // step started ahead had its image.
    virtual std::optional<std::string> MissingImage() { return std::nullopt; }
    // Removes the container of a step cut short (its client killed first), with what was opened
    // for that when the step started; true once the engine has removed it.
    virtual bool Stop(const std::string& containerName) = 0;
    // Removes the exited container of a compile step.
    virtual void Remove(const std::string& containerName) = 0;
    // Kills the program of a run step whose container may still run, and leaves the container,
    // so that its client relays the end and the engine can be asked about it as after any run.
    // False when the engine did not kill it (also when it had ended already).
    virtual bool Kill(const std::string& containerName) = 0;
    // Whether any process of the run step's container is left, as its control group tells
    // without the engine; nothing when that cannot be read. By default nothing.
    virtual std::optional<bool> RunOccupied() { return std::nullopt; }
    // Whether RunOccupied can answer at all (the usage meter is on); by default not.
    virtual bool RunMetered() const { return false; }

    // What the run step has used so far.
    virtual ResourceUse RunUsage() = 0;
    // Removing the run step's control group, and its container too with `withContainer`.
    virtual Aftercare Leftovers(bool withContainer) = 0;

    // Starts the run step of test cases (sandbox/case_driver.hpp): one container whose driver
    // runs the program once per case of `plan`, with a pipe for standard input, one for standard
    // output (the driver's lines alone) and one for the client's standard error. Only a sandbox
    // made for the run has one, so by default this is kCreate.
    virtual StepStart StartCaseRun(const std::string& className, const CasePlan& plan) {
        (void)className;
        (void)plan;
        return StepError{StepError::Kind::kCreate, "test cases: not available in this sandbox"};
    }
    // Between two cases of a run of test cases, while none of its processes is left: puts the
    // workspace back as the compile step left it (PrepareCases made the copy). By default an
    // error: a sandbox without test cases has no copy.
    virtual Result<void> RestoreWorkspace() { return Error{"no copy of the workspace"}; }
    // The run step's figures now, its peak forgotten, for CaseUse (UsageMeter::StartCase).
    virtual ResourceUse StartCase() { return {}; }
    // What the run step used since StartCase returned `start`.
    virtual ResourceUse CaseUse(const ResourceUse& start) {
        (void)start;
        return {};
    }
    // The out-of-memory kills in the run step's container so far; nothing when unknown.
    virtual std::optional<std::int64_t> OomKills() { return std::nullopt; }
};

}  // namespace tavrel::sandbox
