/*
 * Runs a child program to its end with no input and its output discarded, and reports the outcome
 * as a Result. RunQuietly resolves the program through findOnPath before it sets up anything to
 * release, then redirects, spawns and waits; lookup, spawn, wait, signal and non-zero exit each
 * have their own error text. DockerAvailable is one such run, its error logged and reduced to
 * false.
 */
#include "utils/utils.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "utils/logger.hpp"

extern char** environ;

namespace tavrel::utils {
namespace {

// An executable named `name` on PATH, or empty. posix_spawnp would search too, but it cannot tell
// "not found" from other failures in the child.
std::string findOnPath(const std::string& name) {
    // A name with a slash is already a path and is not checked here; if it can't be run, the spawn
    // reports it.
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path == nullptr ? std::string_view{} : std::string_view{path};
    while (true) {
        std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty entry means the current directory: "/a::/b" tries /a, then ".", then /b. An
        // unset PATH is one empty entry, so it tries "." too.
        std::string candidate = (dir.empty() ? std::string{"."} : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return {};
        }
        dirs.remove_prefix(colon + 1);
    }
}

std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] + 32);
    }
    return text;
}

}  // namespace

Result<void> RunQuietly(const std::vector<std::string>& argv) {
    const std::string program = findOnPath(argv.at(0));
    if (program.empty()) {
        return Error{"exec: \"" + argv[0] + "\": executable file not found in $PATH"};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    // Only the three streams: the service's sockets must not live on in a child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return Error{"fork/exec " + program + ": " + lowerFirst(std::strerror(rc))};
    }
    int status = 0;
    // A signal handler can interrupt the wait with EINTR; giving up then would leave the child
    // unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return Error{"wait: " + lowerFirst(std::strerror(errno))};
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return {};
    }
    if (WIFSIGNALED(status)) {
        return Error{std::string{"signal: "} + lowerFirst(strsignal(WTERMSIG(status)))};
    }
    return Error{"exit status " + std::to_string(WEXITSTATUS(status))};
}

bool DockerAvailable() {
    auto result = RunQuietly({"docker", "--version"});
    if (!result) {
        LOG_INFO("Docker not available: {}", result.error().message);
        return false;
    }
    return true;
}

}  // namespace tavrel::utils
