#pragma once

#include <string>

#include "utils/result.hpp"
#include "utils/unique_fd.hpp"

namespace tavrel::sandbox {

// A terminal's window in characters.
struct WindowSize {
    unsigned short cols = 0;
    unsigned short rows = 0;
};

// A pseudo-terminal opened on the host: the service keeps the primary side; a child is started
// on the replica by its path (ChildProcess::SpawnOnTerminal), which this process never opens,
// so that once the child and its own children have gone, reading the primary gives EIO.
struct PseudoTerminal {
    utils::UniqueFd primary;  // close-on-exec
    std::string replicaPath;

    // Opens one in raw mode with its window set to `size`, so that a client started on it finds
    // the size there at once. The error names the call that failed.
    static Result<PseudoTerminal> Open(WindowSize size);
};

// Sets the window of the terminal whose primary side is `primaryFd`; the kernel tells the
// terminal's foreground process group (SIGWINCH).
Result<void> SetWindowSize(int primaryFd, WindowSize size);

}  // namespace tavrel::sandbox
