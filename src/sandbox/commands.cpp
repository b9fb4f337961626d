#include "sandbox/commands.hpp"

#include "sandbox/owner.hpp"
#include "sandbox/workspace.hpp"
#include "utils/uuid.hpp"

namespace tavrel::sandbox {

Result<std::string> newContainerName() {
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

std::vector<std::string> sandboxFlags(const ExecutionEnvironment& environment) {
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

std::vector<std::string> compileArguments(std::string_view key,
                                          const ExecutionEnvironment& environment,
                                          const config::LanguageConfig& language,
                                          const std::string& className) {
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
    const auto sandbox = sandboxFlags(environment);
    args.insert(args.end(), sandbox.begin(), sandbox.end());
    args.push_back(language.Image);
    if (key == "c") {
        args.insert(args.end(), {"gcc", "-o", "/code/program", "/code/code.c"});
    } else if (key == "cpp") {
        args.insert(args.end(), {"g++", "-o", "/code/program", "/code/code.cpp"});
    } else if (key == "java") {
        args.insert(args.end(), {"javac", "/code/" + className + ".java"});
    } else {
        return {};
    }
    return args;
}

RunCommand runCommand(std::string_view key, const ExecutionEnvironment& environment,
                      const config::LanguageConfig& language, const std::string& className) {
    std::vector<std::string> args = {
        "docker",
        "run",
        "--rm",
        "-i",
        "--network=none",
        "--memory=" + language.MemoryLimit,
        std::string("--cpu-quota=") + (key == "java" ? "50000" : "10000"),
        "--pids-limit=20",
        "-v",
        environment.workspace + ":/code",
        "--name",
        environment.containerName,
        // The daemon would otherwise keep a disk copy of everything the program prints.
        "--log-driver=none",
        "--memory-swap=" + language.MemoryLimit,
    };
    const auto sandbox = sandboxFlags(environment);
    args.insert(args.end(), sandbox.begin(), sandbox.end());
    if (key == "golang") {
        // The root file system is read-only, and images other than the local one leave the build
        // cache under $HOME.
        args.push_back("--env=GOCACHE=/tmp/go-cache");
    }
    const std::string& image = language.Image;
    if (key == "python") {
        args.insert(args.end(),
                    {"-e", "PYTHONUNBUFFERED=1", image, "python", "-u", "/code/code.py"});
    } else if (key == "javascript") {
        args.insert(args.end(), {image, "node", "/code/code.js"});
    } else if (key == "golang") {
        args.insert(args.end(), {"-w", "/code", image, "go", "run", "/code/code.go"});
    } else if (key == "c" || key == "cpp") {
        args.insert(args.end(), {image, "stdbuf", "-oL", "-eL", "/code/program"});
    } else if (key == "java") {
        args.insert(args.end(), {image, "java", "-XX:+TieredCompilation", "-XX:TieredStopAtLevel=1",
                                 "-Xms64m", "-Xmx256m", "-cp", "/code", className});
    }
    return {std::move(args), environment.containerName};
}

}  // namespace tavrel::sandbox
