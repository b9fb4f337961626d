/*
 * Runs the docker client to remove containers and to ask the engine about them, judging the result
 * by the client's exit status and its output. RemoveContainer and RemoveContainers let RunCombined
 * gather that output, while a ContainerStop works in two stages: Prepare opens the descriptors,
 * and Remove later reuses them for each attempt. The remaining functions are single queries that
 * turn a failed call into false, empty fields or no value.
 */
#include "sandbox/containers.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    // The deadline is looked at only after a failed call, so at least one call is made. A call
    // begun just before it may still use its own 30 s, so the whole wait can reach about 45 s.
    const auto giveUp = std::chrono::steady_clock::now() + kKeepTrying;
    while (true) {
        auto removed = RunCombined({"docker", "rm", "-f", containerName}, 4096, kEngineCallLimit);
        if (removed.Status()) {
            return;
        }
        if (std::chrono::steady_clock::now() >= giveUp || removed.timedOut) {
            LOG_INFO(
                "Failed to remove container {}: {}", containerName,
                removed.timedOut ? std::string("timed out") : removed.Status().error().message);
            return;
        }
        std::this_thread::sleep_for(kPause);
    }
}

Result<ContainerStop> ContainerStop::Prepare() {
    UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input.valid()) {
        return Error{"open /dev/null: " + SystemErrorText(errno)};
    }
    // The file lives in memory and can be read back through the same descriptor the client writes
    // to.
    UniqueFd output(::memfd_create("container-stop", MFD_CLOEXEC));
    if (!output.valid()) {
        return Error{"memfd_create: " + SystemErrorText(errno)};
    }
    return ContainerStop(std::move(input), std::move(output));
}

bool ContainerStop::Remove(const std::string& containerName) const {
    if (containerName.empty()) {
        return true;
    }
    auto pause = std::chrono::milliseconds(100);
    const auto giveUp = std::chrono::steady_clock::now() + kStopLimit;
    std::string why;
    int attempt = 1;
    for (; attempt <= kStopAttempts; ++attempt) {
        // Both streams share one offset: start each call on an empty file at its start.
        if (::ftruncate(output_.get(), 0) != 0 || ::lseek(output_.get(), 0, SEEK_SET) != 0) {
            why = "memory file: " + SystemErrorText(errno);
        }
        // Caps the call by the time remaining: 45 s into the 60 s limit, a call gets 15 s instead
        // of 30 s.
        const auto left = giveUp - std::chrono::steady_clock::now();
        const auto removed = RunWithStreams(
            {"docker", "rm", "-f", containerName}, {input_.get(), output_.get(), output_.get()},
            std::min<std::chrono::nanoseconds>(kEngineCallLimit, left));
        std::string output(4096, '\0');
        // pread starts at offset 0 wherever the client's writes left the shared offset; at most
        // 4096 bytes are kept.
        const ssize_t n = ::pread(output_.get(), output.data(), output.size(), 0);
        output.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        // Some docker clients exit with success when "rm -f" finds no such container, so the
        // status alone does not prove a removal and the text is checked too.
        const bool missing = output.find("No such container") != std::string::npos;
        if (removed.Status() && !missing) {
            return true;
        }
        why = removed.timedOut ? std::string("timed out")
              : !removed.Status()
                  ? removed.Status().error().message + (output.empty() ? "" : ": ") + output
                  : output;
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) {
            why.pop_back();
        }
        // Stops before a pause that would reach the deadline. Leaving by break also keeps
        // `attempt` at the number of calls made, which the log reports.
        if (attempt == kStopAttempts || std::chrono::steady_clock::now() + pause >= giveUp) {
            break;
        }
        std::this_thread::sleep_for(pause);
        // Nine pauses fall between ten attempts: 0.1, 0.2, 0.4, 0.8, 1.6 and 3.2 s, then three of
        // 5 s, 21.3 s in all.
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(5));
    }
    LOG_INFO("Failed to remove container {} after {} attempts: {}", containerName,
             std::min(attempt, kStopAttempts), why);
    return false;
}

bool RemoveContainers(const std::vector<std::string>& names) {
    if (names.empty()) {
        return true;
    }
    std::vector<std::string> args = {"docker", "rm", "-f"};
    args.insert(args.end(), names.begin(), names.end());
    auto removed = RunCombined(args, 16384, kEngineCallLimit);
    // One missing name is enough to fail the whole call, so a failure status needs the closer look
    // below. True therefore means that the engine could be asked, not that each name was removed.
    if (removed.Status()) {
        return true;
    }
    // Containers that are already gone are not a failure; an engine that cannot be reached is.
    return !removed.timedOut && removed.output.find("Cannot connect") == std::string::npos &&
           EngineAnswers();
}

bool EngineAnswers() {
    // "docker info" has to reach the engine, whereas "docker --version" is answered by the client
    // alone.
    return RunCombined({"docker", "info"}, 4096, 5s).Status().ok();
}

EngineCgroups EngineCgroupSetup() {
    auto info = RunCombined({"docker", "info", "--format", "{{.CgroupDriver}} {{.CgroupVersion}}"},
                            256, 5s);
    EngineCgroups cgroups;
    // On failure both fields stay empty; output such as "systemd 2" fills driver and then version.
    if (info.Status()) {
        std::istringstream(info.output) >> cgroups.driver >> cgroups.version;
    }
    return cgroups;
}

std::optional<ContainerEnd> InspectContainerEnd(const std::string& containerName) {
    auto inspected =
        RunCombined({"docker", "inspect", "--format",
                     "{{.State.Status}} {{.State.ExitCode}} {{.State.OOMKilled}}", containerName},
                    256, kEngineCallLimit);
    if (!inspected.Status()) {
        return std::nullopt;
    }
    ContainerEnd end;
    std::string oom;
    std::istringstream fields(inspected.output);
    // "exited 137 true" gives the state, the code and the flag. Output with fewer fields, or a
    // code that is no number, yields nothing rather than a half-filled record.
    if (!(fields >> end.state >> end.exitCode >> oom)) {
        return std::nullopt;
    }
    // Exit code 137 is 128 plus signal 9, which other kills produce as well, so the engine's own
    // flag is what tells an out-of-memory kill apart.
    end.oomKilled = oom == "true";
    return end;
}

}  // namespace tavrel::sandbox
