// Leaves what a killed service leaves: a workspace with its tmpfs and a running container
// labelled with this process. Prints the workspace root and the container id, one per line,
// then waits to be killed.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "sandbox/commands.hpp"
#include "sandbox/owner.hpp"
#include "sandbox/process.hpp"
#include "sandbox/workspace.hpp"

int main() {
    using namespace tavrel::sandbox;
    auto workspace = Workspace::Create("python", "orphan");
    if (!workspace) {
        std::cerr << workspace.error().message << "\n";
        return 1;
    }
    std::vector<std::string> args = {"docker", "run", "-d", "--log-driver=none"};
    const auto sandbox =
        SandboxFlags({workspace.value().Path(), "", ThisProcess().value().Tag(), ""});
    args.insert(args.end(), sandbox.begin(), sandbox.end());
    args.insert(args.end(),
                {"-v", workspace.value().Path() + ":/code", "python:3.9-slim", "sleep", "300"});
    auto started = RunCombined(args, 4096);
    if (!started.Status()) {
        std::cerr << started.output;
        return 1;
    }
    std::cout << workspace.value().Root() << "\n" << started.output << std::flush;
    ::pause();
}
