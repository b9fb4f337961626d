#pragma once

#include <string>
#include <string_view>

#include "utils/result.hpp"
#include "utils/unique_fd.hpp"

namespace tavrel::sandbox {

// Where a warm run step's shell finds its channels inside the container (named pipes in the
// workspace's channel directory, mounted read-only at kChannelMount).
inline constexpr std::string_view kGoPipe = "/run/tavrel/go";
inline constexpr std::string_view kOutPipe = "/run/tavrel/out";
inline constexpr std::string_view kErrPipe = "/run/tavrel/err";
inline constexpr std::string_view kEndPipe = "/run/tavrel/end";

// A warm run step's channels that bypass the engine: named pipes in its channel directory for the
// go line, the program's standard output and error, and the report of its end (kGoMark once the go
// line is taken, then "TOKEN CODE\n" once the program has exited, TOKEN from the go line). The
// engine's stream copies and its exit notice both wait on a daemon that is busy with every
// container at once; these wait on nothing but the program.
// The service holds each pipe open for reading and writing, non-blocking: the shell's opens never
// wait, and no end of file is ever seen. The program's end is its report; what the output pipes
// hold then is the rest of its output (a write into a pipe is whole when it returns).
struct RunChannels {
    utils::UniqueFd go;
    utils::UniqueFd out;
    utils::UniqueFd err;
    utils::UniqueFd end;

    std::string directory;  // where they are on the host; empty once hidden

    // Makes the pipes in the host directory `directory` (Workspace::Channels), usable by the
    // sandbox user only, and opens them. The error names the call and the path.
    static Result<RunChannels> Make(const std::string& directory);

    // Unlinks the pipes, once the shell has opened them (its kWaitingMark): the program finds an
    // empty directory, as in a cold run, and cannot open them. Idempotent.
    Result<void> Hide();
};

}  // namespace tavrel::sandbox
