/*
 * Finds what runs of the service left on the host and removes it in a fixed order: containers,
 * then workspaces, then parent control groups. Each candidate carries an owner, which is compared
 * with this process, and that one test decides removal for all three kinds. When this process
 * cannot establish its own identity, nothing is removed. A container or workspace that cannot be
 * removed is logged, left out of the count and does not stop the others.
 */
#include "sandbox/orphans.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "sandbox/containers.hpp"
#include "sandbox/owner.hpp"
#include "sandbox/process.hpp"
#include "sandbox/usage_meter.hpp"
#include "sandbox/workspace.hpp"
#include "utils/hex.hpp"
#include "utils/logger.hpp"

namespace tavrel::sandbox {
namespace {

// Enough for thousands of listed containers; a longer listing is cut, and the rest waits for the
// next start.
constexpr std::size_t kListingCap = 4 << 20;

// An owner whose state is kUnknown fails this test too, so what it left is kept rather than
// removed on a guess.
bool matches(const Owner& owner, const Owner& self, Leftovers which) {
    if (which == Leftovers::kOfThisProcess) {
        return owner == self;
    }
    return StateOf(owner, self) == OwnerState::kGone;
}

std::size_t removeContainers(const Owner& self, Leftovers which) {
    const std::string label(kInstanceLabel);
    // -a lists stopped containers as well. Each output line is a full id, one space and the
    // label's value, which is the owner's tag.
    auto listed = RunCombined({"docker", "ps", "-a", "--no-trunc", "--filter", "label=" + label,
                               "--format", "{{.ID}} {{.Label \"" + label + "\"}}"},
                              kListingCap);
    if (!listed.Status()) {
        LOG_INFO("Failed to list containers: {}: {}", listed.Status().error().message,
                 listed.output);
        return 0;
    }
    std::vector<std::string> doomed;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        if (space == std::string::npos) {
            continue;
        }
        const std::string id = line.substr(0, space);
        const auto owner = Owner::FromTag(std::string_view(line).substr(space + 1));
        // The captured text mixes standard output and error, so a warning line could be among the
        // ids. Only a lower-case hex word followed by a well-formed tag gets as far as docker rm.
        if (utils::IsLowerHex(id) && owner && matches(*owner, self, which)) {
            doomed.push_back(id);
        }
    }
    std::size_t removed = 0;
    for (const auto& id : doomed) {
        // One command per container, so a failure costs only that container. The cap merely bounds
        // the text kept for the log.
        auto run = RunCombined({"docker", "rm", "-f", id}, 4096);
        if (run.Status()) {
            ++removed;
        } else {
            LOG_INFO("Failed to remove container {}: {}", id, run.output);
        }
    }
    return removed;
}

std::size_t removeWorkspaces(const Owner& self, Leftovers which) {
    const std::string dir = Workspace::TempDirectory();
    std::error_code error;
    std::filesystem::directory_iterator entries(dir, error);
    if (error) {
        LOG_INFO("Failed to list {}: {}", dir, error.message());
        return 0;
    }
    std::size_t removed = 0;
    for (const auto& entry : entries) {
        const auto owner = Workspace::OwnerOf(entry.path().filename().string());
        if (!owner || !matches(*owner, self, which)) {
            continue;
        }
        // Only a real directory of the service's own user: a name alone proves nothing.
        const std::string root = entry.path().string();
        struct stat info {};
        // lstat judges the entry itself, so a symbolic link with a workspace's name is skipped
        // instead of followed.
        if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::geteuid()) {
            continue;
        }
        if (auto gone = Workspace::Remove(root); !gone) {
            LOG_INFO("Failed to remove workspace: {}", gone.error().message);
        } else {
            ++removed;
        }
    }
    return removed;
}

}  // namespace

RemovedLeftovers RemoveLeftovers(Leftovers which) {
    const auto& self = ThisProcess();
    // Without an identity neither kind of leftover can be told from a live instance's, so all
    // counts stay zero.
    if (!self) {
        LOG_INFO("Cannot tell which containers and workspaces are left over: {}",
                 self.error().message);
        return {};
    }
    // Containers first: they hold the workspaces' mounts.
    RemovedLeftovers removed;
    removed.containers = removeContainers(self.value(), which);
    removed.workspaces = removeWorkspaces(self.value(), which);
    // After the containers, whose own groups inside the parents go with them.
    const auto cgroups = EngineCgroupSetup();
    removed.controlGroups =
        UsageMeter::For(cgroups.driver, cgroups.version).RemoveLeftParents([&](const Owner& owner) {
            // Control groups are chosen by the same rule as containers and workspaces.
            return matches(owner, self.value(), which);
        });
    return removed;
}

void RemoveOrphans() {
    const auto removed = RemoveLeftovers(Leftovers::kOfEndedProcesses);
    LOG_INFO(
        "Removed {} containers, {} workspaces and {} control groups left by ended runs of the "
        "service",
        removed.containers, removed.workspaces, removed.controlGroups);
}

}  // namespace tavrel::sandbox
