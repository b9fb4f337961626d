#include "sandbox/containers.hpp"

#include <chrono>
#include <sstream>
#include <thread>

#include "sandbox/process.hpp"
#include "utils/logger.hpp"

namespace tavrel::sandbox {
namespace {

using namespace std::chrono_literals;

// A healthy engine answers these in well under a second; a stuck one must not hold a worker.
constexpr auto kEngineCallLimit = 30s;

}  // namespace

void RemoveContainer(const std::string& containerName) {
    if (containerName.empty()) {
        return;
    }
    // A busy engine can take seconds to create a container whose client was killed meanwhile.
    constexpr auto kKeepTrying = 15s;
    constexpr auto kPause = 300ms;
    const auto giveUp = std::chrono::steady_clock::now() + kKeepTrying;
    while (true) {
        auto removed = RunCombined({"docker", "rm", "-f", containerName}, 4096, kEngineCallLimit);
        if (removed.status) {
            return;
        }
        if (std::chrono::steady_clock::now() >= giveUp || removed.timedOut) {
            LOG_INFO("Failed to remove container {}: {}", containerName,
                     removed.timedOut ? std::string("timed out") : removed.status.error().message);
            return;
        }
        std::this_thread::sleep_for(kPause);
    }
}

bool RemoveContainers(const std::vector<std::string>& names) {
    if (names.empty()) {
        return true;
    }
    std::vector<std::string> args = {"docker", "rm", "-f"};
    args.insert(args.end(), names.begin(), names.end());
    auto removed = RunCombined(args, 16384, kEngineCallLimit);
    if (removed.status) {
        return true;
    }
    // Containers that are already gone are not a failure; an engine that cannot be reached is.
    return !removed.timedOut && removed.output.find("Cannot connect") == std::string::npos &&
           EngineAnswers();
}

bool EngineAnswers() {
    return RunCombined({"docker", "info"}, 4096, 5s).status.ok();
}

EngineCgroups EngineCgroupSetup() {
    auto info = RunCombined({"docker", "info", "--format", "{{.CgroupDriver}} {{.CgroupVersion}}"},
                            256, 5s);
    EngineCgroups cgroups;
    if (info.status) {
        std::istringstream(info.output) >> cgroups.driver >> cgroups.version;
    }
    return cgroups;
}

std::optional<ContainerEnd> InspectContainerEnd(const std::string& containerName) {
    auto inspected =
        RunCombined({"docker", "inspect", "--format",
                     "{{.State.Status}} {{.State.ExitCode}} {{.State.OOMKilled}}", containerName},
                    256, kEngineCallLimit);
    if (!inspected.status) {
        return std::nullopt;
    }
    ContainerEnd end;
    std::string oom;
    std::istringstream fields(inspected.output);
    if (!(fields >> end.state >> end.exitCode >> oom)) {
        return std::nullopt;
    }
    end.oomKilled = oom == "true";
    return end;
}

}  // namespace tavrel::sandbox
