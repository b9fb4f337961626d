#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::sandbox {

// What a run container used, each figure absent when it could not be read.
struct ResourceUse {
    std::optional<double> cpuSeconds;
    std::optional<std::int64_t> peakBytes;
};

// Measures run containers through a control group of their own. Each run is started with
// "--cgroup-parent=/tavrel/<container name>": the engine makes the container's group inside that
// parent, and the parent, whose counters include everything its child used, stays after the
// container and its group are gone, so the figures are read once the program has ended. The
// parent's directories are removed afterwards.
//
// cgroup v1: memory.max_usage_in_bytes and cpuacct.usage (nanoseconds) of the parent.
// cgroup v2: memory.peak and the usage_usec line of cpu.stat.
// Only with the engine's cgroupfs driver (the systemd driver takes slices, not paths) and where
// the hierarchy that the engine uses is mounted here from its root; otherwise the meter is off:
// no parent is given and nothing is measured.
class UsageMeter {
  public:
    UsageMeter() = default;  // off

    // For an engine with `driver` and cgroup `version` (as `docker info` reports them), from
    // the mount table `mountInfo` (the format of /proc/self/mountinfo).
    static UsageMeter For(std::string_view driver, std::string_view version,
                          const std::string& mountInfo = "/proc/self/mountinfo");

    bool On() const { return !memoryDir_.empty(); }

    // The --cgroup-parent value for the run container `containerName`; empty when off.
    std::string ParentFor(std::string_view containerName) const;

    // The parent's figures so far; all absent when off or unreadable.
    ResourceUse Read(std::string_view parent) const;

    // Removes the parent's directory from every hierarchy. Call once its container is gone;
    // a directory still in use stays, and is logged.
    void Release(std::string_view parent) const;

  private:
    bool v2_ = false;
    std::string memoryDir_;                 // the hierarchy root holding the memory figures
    std::string cpuDir_;                    // the one holding the CPU figure
    std::vector<std::string> hierarchies_;  // every cgroup mount root, for Release
};

}  // namespace tavrel::sandbox
