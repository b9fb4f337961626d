#include "sandbox/run_channels.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sandbox/workspace.hpp"
#include "utils/system_error.hpp"

namespace tavrel::sandbox {
namespace {

Result<utils::UniqueFd> makePipe(const std::string& workspace, std::string_view inContainer) {
    const std::string path =
        workspace + "/" + std::string(inContainer.substr(inContainer.rfind('/') + 1));
    if (::mkfifo(path.c_str(), 0600) != 0) {
        return Error{"mkfifo " + path + ": " + utils::SystemErrorText(errno)};
    }
    // Like the source file: the sandbox user's where chown is permitted, else open to all.
    if (::chown(path.c_str(), kSandboxUid, kSandboxGid) != 0 && ::chmod(path.c_str(), 0666) != 0) {
        return Error{"chmod " + path + ": " + utils::SystemErrorText(errno)};
    }
    utils::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return Error{"open " + path + ": " + utils::SystemErrorText(errno)};
    }
    return fd;
}

}  // namespace

Result<RunChannels> RunChannels::Make(const std::string& workspace) {
    RunChannels channels;
    for (auto [fd, name] :
         {std::pair{&channels.go, kGoPipe}, std::pair{&channels.out, kOutPipe},
          std::pair{&channels.err, kErrPipe}, std::pair{&channels.end, kEndPipe}}) {
        auto made = makePipe(workspace, name);
        if (!made) {
            return made.error();
        }
        *fd = std::move(made).value();
    }
    return channels;
}

}  // namespace tavrel::sandbox
