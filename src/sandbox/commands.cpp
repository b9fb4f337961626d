#include "sandbox/commands.hpp"

#include "sandbox/owner.hpp"
#include "sandbox/workspace.hpp"
#include "utils/uuid.hpp"

namespace tavrel::sandbox {

Result<std::string> NewContainerName() {
    auto uuid = utils::NewUUID();
    if (!uuid) {
        return uuid.error();
    }
    std::string name = "tavrel-";
    for (char c : uuid.value()) {
        if (c != '-') {
            name.push_back(c);
        }
    }
    return name;
}

std::vector<std::string> SandboxFlags(const ExecutionEnvironment& environment) {
    const std::string user = std::to_string(kSandboxUid) + ":" + std::to_string(kSandboxGid);
    const std::string files = std::to_string(kOpenFileLimit);
    return {
        "--label=" + std::string(kInstanceLabel) + "=" + environment.instance,
        "--user=" + user,
        "--cap-drop=ALL",
        "--security-opt=no-new-privileges",
        "--read-only",
        // exec: "go run" builds its program there.
        "--tmpfs=/tmp:rw,exec,nosuid,nodev,size=" + std::to_string(kScratchBytes) +
            ",nr_inodes=" + std::to_string(kScratchInodes) + ",mode=1777",
        "--shm-size=" + std::to_string(kSharedMemoryBytes),
        "--ulimit=nofile=" + files + ":" + files,
    };
}

namespace {

// `words` with every "{class}" replaced by `className`.
std::vector<std::string> withClassName(const std::vector<std::string>& words,
                                       const std::string& className) {
    constexpr std::string_view placeholder = "{class}";
    std::vector<std::string> out;
    out.reserve(words.size());
    for (std::string word : words) {
        for (auto at = word.find(placeholder); at != std::string::npos;
             at = word.find(placeholder, at + className.size())) {
            word.replace(at, placeholder.size(), className);
        }
        out.push_back(std::move(word));
    }
    return out;
}

void append(std::vector<std::string>& args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
}

}  // namespace

std::vector<std::string> CompileCommandLine(const ExecutionEnvironment& environment,
                                            const config::LanguageConfig& language,
                                            const std::string& className) {
    if (language.CompileCommand.empty()) {
        return {};
    }
    std::vector<std::string> args = {"docker",
                                     "run",
                                     "--name",
                                     environment.compileContainerName,
                                     "--network=none",
                                     "--memory=" + language.CompileMemoryLimit,
                                     "--memory-swap=" + language.CompileMemoryLimit,
                                     "--pids-limit=20",
                                     "-v",
                                     environment.workspace + ":/code",
                                     "--log-driver=none"};
    append(args, SandboxFlags(environment));
    args.push_back(language.Image);
    append(args, withClassName(language.CompileCommand, className));
    return args;
}

RunCommand RunCommandLine(const ExecutionEnvironment& environment,
                          const config::LanguageConfig& language, const std::string& className) {
    std::vector<std::string> args = {
        "docker",
        "run",
        "-i",
        "--network=none",
        "--memory=" + language.MemoryLimit,
        "--cpu-quota=" + language.CpuQuota,
        "--pids-limit=20",
        "-v",
        environment.workspace + ":/code",
        "--name",
        environment.containerName,
        // The daemon would otherwise keep a disk copy of everything the program prints.
        "--log-driver=none",
        "--memory-swap=" + language.MemoryLimit,
    };
    if (!environment.cgroupParent.empty()) {
        args.push_back("--cgroup-parent=" + environment.cgroupParent);
    }
    append(args, SandboxFlags(environment));
    append(args, language.RunFlags);
    args.push_back(language.Image);
    append(args, withClassName(language.RunCommand, className));
    return {std::move(args), environment.containerName, environment.cgroupParent};
}

}  // namespace tavrel::sandbox
