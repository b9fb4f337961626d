#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/process.hpp"
#include "utils/result.hpp"

namespace tavrel::sandbox {

// Removes the container `containerName` (a name of the service's own making) with "docker rm -f",
// whether it is running or not. A client killed while the engine was still creating its
// container leaves one that appears only afterwards, so "no such container" is tried again for
// up to 15 seconds before it is believed. Failures are logged; every engine call has a time limit.
void RemoveContainer(const std::string& containerName);

// What stopping a container at a run's limit needs, opened ahead (with the run, while there
// are descriptors): /dev/null for the docker client's input and a memory file for its output.
// The removal then opens no descriptor in this process, so a run whose process has none left
// (a flood of connections, a leak) is still stopped. Used by one thread at a time.
class ContainerStop {
  public:
    static Result<ContainerStop> Prepare();

    // Removes `containerName` (of the service's own making) with "docker rm -f", tried again
    // after a failure, or while the engine says there is no such container (a client killed
    // early leaves one that appears only afterwards), up to kStopAttempts times with pauses
    // doubling from 100 ms to 5 s (about 21 s of pauses), within kStopLimit in all (each call
    // bounded by what is left of it). True once the engine has removed it; an empty name is
    // none. A container still there after the last attempt is logged, and the orphan removal
    // at the next start-up takes it.
    bool Remove(const std::string& containerName) const;

    static constexpr int kStopAttempts = 10;
    static constexpr std::chrono::seconds kStopLimit{60};

  private:
    ContainerStop(UniqueFd input, UniqueFd output)
        : input_(std::move(input)), output_(std::move(output)) {}

    UniqueFd input_;   // /dev/null
    UniqueFd output_;  // a memory file, emptied before each call
};

// Removes the containers `names` (of the service's own making, each known to have been created)
// with one "docker rm -f", without RemoveContainer's waiting for late ones; false only when the
// engine could not be asked, so the caller may try again once it answers.
bool RemoveContainers(const std::vector<std::string>& names);

// True when the engine answers `docker info` within 5 seconds: a hung engine is as good as gone.
bool EngineAnswers();

// The engine's cgroup driver and version ("cgroupfs" or "systemd", "1" or "2"), empty when the
// engine does not answer.
struct EngineCgroups {
    std::string driver;
    std::string version;
};
EngineCgroups EngineCgroupSetup();

// How the engine saw a container end: its state ("exited", "created", ...), the exit code of
// its program, and whether the out-of-memory killer struck inside it.
struct ContainerEnd {
    std::string state;
    int exitCode = 0;
    bool oomKilled = false;
};
// Nothing when the engine cannot tell (no such container, no engine).
std::optional<ContainerEnd> InspectContainerEnd(const std::string& containerName);

}  // namespace tavrel::sandbox
