#include "sandbox/docker_sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sandbox/owner.hpp"

namespace tavrel::sandbox {

Result<void> DockerSandbox::WriteSource(const std::string& fileName, std::string_view code) {
    const std::string path = environment_.workspace + "/" + fileName;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        return Error{"open " + path + ": " + SystemErrorText(errno)};
    }
    // The mode given to open is narrowed by the umask (077 on hardened hosts), and the sandbox
    // user must read the file: set it explicitly, and hand the file over where that is permitted.
    if (::fchmod(fd.get(), 0644) != 0) {
        return Error{"chmod " + path + ": " + SystemErrorText(errno)};
    }
    (void)::fchown(fd.get(), kSandboxUid, kSandboxGid);
    if (auto written = WriteAll(fd.get(), code); !written) {
        return Error{"write " + path + ": " + written.error().message};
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

ResourceUse DockerSandbox::RunUsage() {
    return meter_.Read(environment_.cgroupParent);
}

Aftercare DockerSandbox::Leftovers(bool withContainer) {
    return [container = withContainer ? environment_.containerName : std::string(),
            parent = environment_.cgroupParent, meter = meter_] {
        RemoveContainer(container);
        meter.Release(parent);
    };
}

Result<std::unique_ptr<ColdSandbox>> ColdSandbox::Create(const config::LanguageConfig& row,
                                                         std::string_view language,
                                                         std::string_view id,
                                                         const UsageMeter& meter) {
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
                                     std::move(instance), std::move(compileName).value(),
                                     std::move(parent)};
    return std::make_unique<ColdSandbox>(std::move(workspace).value(), std::move(environment), row,
                                         meter);
}

StepStart ColdSandbox::StartCompile(const std::string& className) {
    if (auto failed = PrepareStop(StepError::Kind::kCreate, "execution environment: ")) {
        return *failed;
    }
    auto started = StartStep(CompileCommandLine(environment_, row_, className),
                             environment_.compileContainerName, false);
    if (auto* step = std::get_if<StartedStep>(&started)) {
        step->in.reset();  // the step reads nothing
    }
    return started;
}

StepStart ColdSandbox::StartRun(const std::string& className) {
    if (auto failed = PrepareStop(StepError::Kind::kStart, "")) {
        return *failed;
    }
    return StartStep(RunCommandLine(environment_, row_, className).args, environment_.containerName,
                     true);
}

}  // namespace tavrel::sandbox
