#include "sandbox/docker_sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sandbox/language_probe.hpp"
#include "sandbox/owner.hpp"

namespace tavrel::sandbox {

namespace {

// A workspace path as the programs see it: the host's workspace path is none of a client's
// business.
std::string shown(const std::string& relative) {
    return "/code/" + relative;
}

}  // namespace

Result<void> DockerSandbox::WriteSource(const std::string& fileName, std::string_view code) {
    // A request's file may sit in directories: made as the workspace is, for the sandbox user,
    // who writes there too (a compiler's products, Python's caches).
    for (auto slash = fileName.find('/'); slash != std::string::npos;
         slash = fileName.find('/', slash + 1)) {
        const std::string dir = environment_.workspace + "/" + fileName.substr(0, slash);
        if (::mkdir(dir.c_str(), 0755) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return Error{"mkdir " + shown(fileName.substr(0, slash)) + ": " +
                         SystemErrorText(errno)};
        }
        // The umask narrows mkdir's mode: set it. Open to all where the directory cannot be
        // handed over, as the workspace then is.
        const bool handed = ::chown(dir.c_str(), kSandboxUid, kSandboxGid) == 0;
        if (::chmod(dir.c_str(), handed ? 0755 : 0777) != 0) {
            return Error{"chmod " + shown(fileName.substr(0, slash)) + ": " +
                         SystemErrorText(errno)};
        }
    }
    const std::string path = environment_.workspace + "/" + fileName;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) {
        return Error{"open " + shown(fileName) + ": " + SystemErrorText(errno)};
    }
    // The mode given to open is narrowed by the umask (077 on hardened hosts), and the sandbox
    // user must read the file: set it explicitly, and hand the file over where that is permitted.
    if (::fchmod(fd.get(), 0644) != 0) {
        return Error{"chmod " + shown(fileName) + ": " + SystemErrorText(errno)};
    }
    (void)::fchown(fd.get(), kSandboxUid, kSandboxGid);
    if (auto written = WriteAll(fd.get(), code); !written) {
        return Error{"write " + shown(fileName) + ": " + written.error().message};
    }
    return {};
}

std::optional<ContainerEnd> DockerSandbox::InspectEnd(const std::string& containerName) {
    return InspectContainerEnd(containerName);
}

bool DockerSandbox::EngineAnswers() {
    return sandbox::EngineAnswers();
}

std::optional<StepError> DockerSandbox::PrepareStop(StepError::Kind kind, std::string_view what) {
    stop_.reset();  // the last step's, which has ended
    auto prepared = ContainerStop::Prepare();
    if (!prepared) {
        return StepError{kind, std::string(what) + prepared.error().message};
    }
    stop_.emplace(std::move(prepared).value());
    return std::nullopt;
}

bool DockerSandbox::Stop(const std::string& containerName) {
    if (!stop_) {
        RemoveContainer(containerName);  // nothing was opened ahead: the ordinary removal
        return true;
    }
    return stop_->Remove(containerName);
}

void DockerSandbox::Remove(const std::string& containerName) {
    RemoveContainer(containerName);
}

bool DockerSandbox::Kill(const std::string& containerName) {
    return KillContainer(containerName);
}

std::optional<bool> DockerSandbox::RunOccupied() {
    return meter_.Occupied(environment_.cgroupParent);
}

std::string DockerSandbox::pristineCopy() const {
    // Beside the workspace in its root, which only the service's user may enter.
    const auto slash = environment_.workspace.rfind('/');
    return environment_.workspace.substr(0, slash) + "/cases-code";
}

Result<void> DockerSandbox::PrepareCases(const CasePlan& plan) {
    if (environment_.channels.empty()) {
        return Error{"no channel directory"};
    }
    const std::string& driver =
        environment_.caseDriver.empty() ? BuiltCaseDriver() : environment_.caseDriver;
    return PrepareCaseFiles(environment_.channels, driver, environment_.workspace, pristineCopy(),
                            plan.inputs);
}

Result<void> DockerSandbox::RestoreWorkspace() {
    return sandbox::RestoreWorkspace(environment_.workspace, pristineCopy());
}

bool DockerSandbox::RunMetered() const {
    return meter_.On() && !environment_.cgroupParent.empty();
}

ResourceUse DockerSandbox::RunUsage() {
    return meter_.Read(environment_.cgroupParent);
}

ResourceUse DockerSandbox::StartCase() {
    return meter_.StartCase(environment_.cgroupParent);
}

ResourceUse DockerSandbox::CaseUse(const ResourceUse& start) {
    return meter_.CaseUse(environment_.cgroupParent, start);
}

std::optional<std::int64_t> DockerSandbox::OomKills() {
    return meter_.OomKills(environment_.cgroupParent);
}

Aftercare DockerSandbox::Leftovers(bool withContainer) {
    return [container = withContainer ? environment_.containerName : std::string(),
            parent = environment_.cgroupParent, meter = meter_] {
        RemoveContainer(container);
        meter.Release(parent);
    };
}

Result<std::unique_ptr<ColdSandbox>> ColdSandbox::Create(
    const config::LanguageConfig& row, std::string_view language, std::string_view id,
    const UsageMeter& meter, const config::RunBounds& bounds, std::vector<std::string> runArgs,
    std::vector<std::string> files, std::string caseDriver) {
    auto workspace = Workspace::Create(language, id);
    if (!workspace) {
        return workspace.error();
    }
    auto containerName = NewContainerName();
    if (!containerName) {
        return containerName.error();
    }
    auto compileName = NewContainerName();
    if (!compileName) {
        return compileName.error();
    }
    // Create has succeeded, so this process could be identified.
    std::string instance = ThisProcess().value().Tag();
    std::string parent = meter.ParentFor(containerName.value(), instance);
    ExecutionEnvironment environment{workspace.value().Path(), std::move(containerName).value(),
                                     std::move(instance),      std::move(compileName).value(),
                                     std::move(parent),        bounds.Memory,
                                     bounds.Processes,         std::move(runArgs),
                                     std::move(files)};
    // Empty, and mounted as in a warm run, whose pipes are unlinked before its program starts.
    environment.channels = workspace.value().Channels();
    environment.caseDriver = std::move(caseDriver);
    return std::make_unique<ColdSandbox>(std::move(workspace).value(), std::move(environment), row,
                                         meter);
}

StepStart ColdSandbox::StartCompile(const std::string& className) {
    if (auto failed = PrepareStop(StepError::Kind::kCreate, "execution environment: ")) {
        return *failed;
    }
    // The compiler reads nothing; both its streams go to one pipe. Whatever keeps its client
    // from starting is the engine's side failing.
    const auto notStarted = [](std::string message) {
        return StepError{StepError::Kind::kClient, std::move(message)};
    };
    UniqueFd nullInput(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!nullInput.valid()) {
        return notStarted("open /dev/null: " + SystemErrorText(errno));
    }
    auto output = Pipe::Make();
    if (!output) {
        return notStarted(output.error().message);
    }
    auto client = ChildProcess::Spawn(
        CompileCommandLine(environment_, row_, className),
        {nullInput.get(), output.value().write.get(), output.value().write.get()});
    if (!client) {
        return notStarted(client.error().message);
    }
    // Only the client keeps the write end, so the output ends when it does.
    return StartedStep{std::move(client).value(),
                       {},
                       std::move(output.value().read),
                       {},
                       environment_.compileContainerName};
}

StepStart ColdSandbox::StartRun(const std::string& className) {
    // The pipes first, then what stopping the step needs, then the client.
    return StartStep(RunCommandLine(environment_, row_, className).args, environment_.containerName,
                     true, [this] { return PrepareStop(StepError::Kind::kStart, ""); });
}

std::optional<std::string> ColdSandbox::MissingImage() {
    const auto missing = MissingImages({row_.Image});
    if (missing && missing.value().contains(row_.Image)) {
        return row_.Image;
    }
    return std::nullopt;
}

StepStart ColdSandbox::StartTerminalRun(const std::string& className, WindowSize size) {
    return StartTerminalStep(TerminalRunCommandLine(environment_, row_, className).args,
                             environment_.containerName, size,
                             [this] { return PrepareStop(StepError::Kind::kStart, ""); });
}

StepStart ColdSandbox::StartCaseRun(const std::string& className, const CasePlan& plan) {
    if (auto prepared = PrepareCases(plan); !prepared) {
        return StepError{StepError::Kind::kCreate, "test cases: " + prepared.error().message};
    }
    // Standard error on a pipe of its own: only the driver's lines reach standard output.
    return StartStep(CaseRunCommandLine(environment_, row_, className, plan).args,
                     environment_.containerName, true,
                     [this] { return PrepareStop(StepError::Kind::kStart, ""); });
}

}  // namespace tavrel::sandbox
