#pragma once

#include <cstddef>

namespace tavrel::sandbox {

// Which of the service's containers and workspaces to remove.
enum class Leftovers {
    kOfEndedProcesses,  // those whose owner has ended (a crash, kill -9, a reboot)
    kOfThisProcess,     // those this process made (its own shutdown)
};

struct RemovedLeftovers {
    std::size_t containers = 0;
    std::size_t workspaces = 0;
    std::size_t controlGroups = 0;  // run containers' parent groups (UsageMeter)
};

// Removes the containers labelled kInstanceLabel on the Docker engine, the workspaces in the
// temporary directory, and the parent control groups of run containers (where the engine's
// groups are measured), whose owner matches `which`. An owner in another pid namespace is
// never judged ended, so another instance still running on the host keeps its own. Entries that
// are not the service's (other labels, other names, another user's directories) are never
// touched. Failures are logged, and the rest is still tried.
RemovedLeftovers RemoveLeftovers(Leftovers which);

// Removes the containers, workspaces and control groups that ended runs of the service left
// behind (a crash, kill -9), keeping those of any instance still running; logs the counts. Called
// at start-up, before any worker runs.
void RemoveOrphans();

}  // namespace tavrel::sandbox
