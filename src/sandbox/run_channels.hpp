#pragma once

#include <string>
#include <string_view>

#include "utils/result.hpp"
#include "utils/unique_fd.hpp"

namespace tavrel::sandbox {

// Where a warm run step's shell finds its channels inside the container (named pipes in the
// workspace, mounted at /code).
inline constexpr std::string_view kGoPipe = "/code/.tavrel-go";
inline constexpr std::string_view kOutPipe = "/code/.tavrel-out";
inline constexpr std::string_view kErrPipe = "/code/.tavrel-err";
inline constexpr std::string_view kEndPipe = "/code/.tavrel-end";

// A warm run step's channels that bypass the engine: named pipes in its workspace for the go
// line, the program's standard output and error, and the report of its end (kGoMark once the go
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

    // Makes the pipes in the host directory `workspace`, writable by the sandbox user only, and
    // opens them. The error names the call and the path.
    static Result<RunChannels> Make(const std::string& workspace);
};

}  // namespace tavrel::sandbox
