#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/owner.hpp"

namespace tavrel::sandbox {

// What a run container used, each figure absent when it could not be read.
struct ResourceUse {
    std::optional<double> cpuSeconds;
    std::optional<std::int64_t> peakBytes;
};

// Measures run containers through a control group of their own. Each run is started with
// "--cgroup-parent=/tavrel/<container name>.<owner tag>": the engine makes the container's group
// inside that parent, and the parent, whose counters include everything its child used, stays
// after the container and its group are gone, so the figures are read once the program has
// ended. The parent's directories are removed afterwards; those of an instance that was killed
// first are removed at a later start-up (RemoveLeftParents), told apart by the owner tag.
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

    // The --cgroup-parent value for the run container `containerName` of the instance whose
    // owner tag is `instance` (Owner::Tag); empty when off.
    std::string ParentFor(std::string_view containerName, std::string_view instance) const;

    // The owner that a parent's directory name (the part after "/tavrel/") records; empty for
    // any other name.
    static std::optional<Owner> OwnerOf(std::string_view name);

    // The parent's figures so far; all absent when off or unreadable.
    ResourceUse Read(std::string_view parent) const;

    // Whether any group inside the parent (the memory hierarchy's) still lists a process: the
    // kernel's word that everything of its container has ended, which the engine learns later.
    // A group removed during the look counts as empty. Nothing when off or unreadable.
    std::optional<bool> Occupied(std::string_view parent) const;

    // Removes the parent's directory from every hierarchy. Call once its container is gone;
    // a directory still in use stays, and is logged.
    void Release(std::string_view parent) const;

    // Removes from every hierarchy the parents whose owner `doomed` picks, with any groups left
    // inside them, and returns how many parents went. Call once their containers are gone: a
    // group that still holds a process stays, and is logged. Nothing when off.
    std::size_t RemoveLeftParents(const std::function<bool(const Owner&)>& doomed) const;

    // For programs run one after another in the parent's container (test cases): forgets the
    // peak so far (cgroup v1 resets memory.max_usage_in_bytes to the usage now; v2 cannot reset
    // memory.peak for every reader, so it is not read) and returns the figures now, for CaseUse.
    ResourceUse StartCase(std::string_view parent) const;
    // What was used since StartCase returned `start`: the CPU time in between, and under cgroup
    // v1 the peak since; each absent when not readable.
    ResourceUse CaseUse(std::string_view parent, const ResourceUse& start) const;
    // How many times the out-of-memory killer has struck in the parent's groups so far (v1: the
    // oom_kill counts of the groups inside it, where the container's limit is; v2: the parent's
    // memory.events, which counts its descendants); nothing when off or unreadable.
    std::optional<std::int64_t> OomKills(std::string_view parent) const;

  private:
    bool v2_ = false;
    std::string memoryDir_;                 // the hierarchy root holding the memory figures
    std::string cpuDir_;                    // the one holding the CPU figure
    std::vector<std::string> hierarchies_;  // every cgroup mount root, for Release
};

}  // namespace tavrel::sandbox
