#include "sandbox/commands.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tavrel::sandbox {
namespace {

TEST(ContainerName, UniqueAndMadeOfCharactersDockerAllows) {
    auto first = newContainerName();
    auto second = newContainerName();
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(std::regex_match(first.value(), std::regex("tavrel-[0-9a-f]{32}")))
        << first.value();
    EXPECT_NE(first.value(), second.value());
}

using Args = std::vector<std::string>;

// The confinement of every container, spelled out so that any change to it shows here.
Args sandbox(const std::string& instance) {
    return {"--label=tavrel.instance=" + instance,
            "--user=65534:65534",
            "--cap-drop=ALL",
            "--security-opt=no-new-privileges",
            "--read-only",
            "--tmpfs=/tmp:rw,exec,nosuid,nodev,size=67108864,nr_inodes=16384,mode=1777",
            "--shm-size=16777216",
            "--ulimit=nofile=256:256"};
}

Args concat(std::initializer_list<Args> parts) {
    Args all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(CommandLines, CompileSteps) {
    const config::LanguageConfig gcc{"gcc:latest", "100m", 90, ".c", "512m"};
    const config::LanguageConfig jdk{"eclipse-temurin:11-jdk", "400m", 100, ".java", "512m"};
    const ExecutionEnvironment env{"/tmp/ws", "tavrel-abc", "0123abcd.4026531836.42.7",
                                   "tavrel-def"};
    const Args head = concat(
        {{"docker", "run", "--name", "tavrel-def", "--network=none", "--memory=512m",
          "--memory-swap=512m", "--pids-limit=20", "-v", "/tmp/ws:/code", "--log-driver=none"},
         sandbox("0123abcd.4026531836.42.7")});
    EXPECT_EQ(compileArguments("c", env, gcc, ""),
              concat({head, {"gcc:latest", "gcc", "-o", "/code/program", "/code/code.c"}}));
    EXPECT_EQ(compileArguments("cpp", env, gcc, ""),
              concat({head, {"gcc:latest", "g++", "-o", "/code/program", "/code/code.cpp"}}));
    EXPECT_EQ(compileArguments("java", env, jdk, "Main"),
              concat({head, {"eclipse-temurin:11-jdk", "javac", "/code/Main.java"}}));
    EXPECT_TRUE(compileArguments("python", env, gcc, "").empty());
}

TEST(CommandLines, RunSteps) {
    const ExecutionEnvironment env{"/tmp/ws", "tavrel-abc", "0123abcd.4026531836.42.7", ""};
    auto head = [](const std::string& memory, const std::string& quota) {
        return concat({{"docker", "run", "--rm", "-i", "--network=none", "--memory=" + memory,
                        "--cpu-quota=" + quota, "--pids-limit=20", "-v", "/tmp/ws:/code", "--name",
                        "tavrel-abc", "--log-driver=none", "--memory-swap=" + memory},
                       sandbox("0123abcd.4026531836.42.7")});
    };
    const struct {
        const char* key;
        config::LanguageConfig row;
        const char* className;
        std::string quota;
        Args tail;
    } cases[] = {
        {"python",
         {"python:3.9-slim", "100m", 90, ".py", ""},
         "",
         "10000",
         {"-e", "PYTHONUNBUFFERED=1", "python:3.9-slim", "python", "-u", "/code/code.py"}},
        {"javascript",
         {"node:16-alpine", "64m", 90, ".js", ""},
         "",
         "10000",
         {"node:16-alpine", "node", "/code/code.js"}},
        {"golang",
         {"golang:1.19-alpine", "100m", 90, ".go", ""},
         "",
         "10000",
         {"--env=GOCACHE=/tmp/go-cache", "-w", "/code", "golang:1.19-alpine", "go", "run",
          "/code/code.go"}},
        {"c",
         {"gcc:latest", "100m", 90, ".c", ""},
         "",
         "10000",
         {"gcc:latest", "stdbuf", "-oL", "-eL", "/code/program"}},
        {"cpp",
         {"gcc:latest", "100m", 90, ".cpp", ""},
         "",
         "10000",
         {"gcc:latest", "stdbuf", "-oL", "-eL", "/code/program"}},
        {"java",
         {"eclipse-temurin:11-jdk", "400m", 100, ".java", ""},
         "Counter",
         "50000",
         {"eclipse-temurin:11-jdk", "java", "-XX:+TieredCompilation", "-XX:TieredStopAtLevel=1",
          "-Xms64m", "-Xmx256m", "-cp", "/code", "Counter"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const RunCommand command = runCommand(c.key, env, c.row, c.className);
        EXPECT_EQ(command.args, concat({head(c.row.MemoryLimit, c.quota), c.tail}));
        EXPECT_EQ(command.containerName, "tavrel-abc");
    }
}

}  // namespace
}  // namespace tavrel::sandbox
