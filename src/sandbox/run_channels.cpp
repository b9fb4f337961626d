/*
 * Makes named pipes in a host directory, keeps them open in this process, and later removes their
 * names while the open descriptors go on working. Make records the directory and then fills the
 * descriptors one by one. Hide finds the names again through that record and empties it at the
 * end, so a second call has nothing to do.
 */
#include "sandbox/run_channels.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sandbox/workspace.hpp"
#include "utils/system_error.hpp"

namespace tavrel::sandbox {
namespace {

constexpr std::string_view kPipes[] = {kGoPipe, kOutPipe, kErrPipe, kEndPipe};

// Keeps what follows the last '/': with directory "/w/ch", the name "/run/tavrel/go" gives
// "/w/ch/go".
std::string hostPath(const std::string& directory, std::string_view inContainer) {
    return directory + "/" + std::string(inContainer.substr(inContainer.rfind('/') + 1));
}

Result<utils::UniqueFd> makePipe(const std::string& directory, std::string_view inContainer) {
    const std::string path = hostPath(directory, inContainer);
    if (::mkfifo(path.c_str(), 0600) != 0) {
        return Error{"mkfifo " + path + ": " + utils::SystemErrorText(errno)};
    }
    // Like the source file: the sandbox user's where chown is permitted, else open to all.
    if (::chown(path.c_str(), kSandboxUid, kSandboxGid) != 0 && ::chmod(path.c_str(), 0666) != 0) {
        return Error{"chmod " + path + ": " + utils::SystemErrorText(errno)};
    }
    // Opening for both directions needs no peer: a write-only, non-blocking open of a pipe without
    // a reader would fail with ENXIO.
    utils::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return Error{"open " + path + ": " + utils::SystemErrorText(errno)};
    }
    return fd;
}

}  // namespace

Result<RunChannels> RunChannels::Make(const std::string& directory) {
    RunChannels channels;
    channels.directory = directory;
    for (auto [fd, name] :
         {std::pair{&channels.go, kGoPipe}, std::pair{&channels.out, kOutPipe},
          std::pair{&channels.err, kErrPipe}, std::pair{&channels.end, kEndPipe}}) {
        auto made = makePipe(directory, name);
        if (!made) {
            return made.error();
        }
        *fd = std::move(made).value();
    }
    return channels;
}

Result<void> RunChannels::Hide() {
    for (const auto name : kPipes) {
        const std::string path = hostPath(directory, name);
        // A name already gone counts as removed, so a call that failed halfway can be repeated;
        // the directory is still known then.
        if (!directory.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return Error{"unlink " + path + ": " + utils::SystemErrorText(errno)};
        }
    }
    directory.clear();
    return {};
}

}  // namespace tavrel::sandbox
