#include "sandbox/commands.hpp"

#include "sandbox/process.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tavrel::sandbox {
namespace {

using Args = std::vector<std::string>;

TEST(ContainerName, UniqueAndMadeOfCharactersDockerAllows) {
    auto first = NewContainerName();
    auto second = NewContainerName();
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(std::regex_match(first.value(), std::regex("tavrel-[0-9a-f]{32}")))
        << first.value();
    EXPECT_NE(first.value(), second.value());
}

const ExecutionEnvironment kEnvironment{"/tmp/ws", "tavrel-run", "0123abcd.4026531836.42.7",
                                        "tavrel-compile"};

// The confinement that every container of a submission must carry.
const Args kConfinement{
    "--label=tavrel.instance=0123abcd.4026531836.42.7",
    "--user=65534:65534",
    "--cap-drop=ALL",
    "--security-opt=no-new-privileges",
    "--read-only",
    "--tmpfs=/tmp:rw,exec,nosuid,nodev,size=67108864,nr_inodes=16384,mode=1777",
    "--shm-size=16777216",
    "--ulimit=nofile=256:256",
    "--init",
    "--network=none",
    "--pids-limit=20",
    "--log-driver=none",
    "-v",
    "/tmp/ws:/code",
};

// Checks what must hold of every container command line: docker first, each flag of `required`
// before the image, the image once, and none of the service's flags after it (there they would
// be the program's arguments, and the container would run without them).
void expectConfined(const Args& args, const std::string& image, const Args& required) {
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[0], "docker");
    EXPECT_EQ(args[1], "run");
    const auto imageAt = std::find(args.begin(), args.end(), image);
    ASSERT_NE(imageAt, args.end()) << image;
    const Args flags(args.begin() + 2, imageAt);
    const Args program(imageAt + 1, args.end());
    EXPECT_FALSE(program.empty());
    for (const auto& flag : required) {
        EXPECT_EQ(std::count(flags.begin(), flags.end(), flag), 1) << flag;
        EXPECT_EQ(std::count(program.begin(), program.end(), flag), 0) << flag;
    }
    for (const auto& word : program) {
        EXPECT_EQ(word.find("{class}"), std::string::npos) << word;
        EXPECT_FALSE(word.starts_with("--") && std::count(flags.begin(), flags.end(), word) > 0)
            << word;
    }
}

// The row's compile command as a request without files runs it: "{sources}" is the source file.
Args compileWithSourceOnly(const config::LanguageConfig& row) {
    Args words;
    for (const auto& word : row.CompileCommand) {
        words.push_back(word == "{sources}" ? "/code/" + config::SourceFileName(row, "{class}")
                                            : word);
    }
    return words;
}

TEST(CommandLines, EveryRunStepCarriesItsLimitsAndTheConfinement) {
    ExecutionEnvironment measured = kEnvironment;
    measured.cgroupParent = "/tavrel/tavrel-run";
    for (const auto& [key, row] : config::LanguageTable()) {
        SCOPED_TRACE(key);
        const std::string className = row.SourceNamedByClass ? "Counter" : "";
        Args required = kConfinement;
        required.insert(required.end(),
                        {"-i", "--memory=" + row.MemoryLimit, "--memory-swap=" + row.MemoryLimit,
                         "--cpu-quota=" + row.CpuQuota, "--name", "tavrel-run"});
        const RunCommand plain = RunCommandLine(kEnvironment, row, className);
        expectConfined(plain.args, row.Image, required);
        EXPECT_EQ(plain.containerName, "tavrel-run");
        EXPECT_EQ(plain.cgroupParent, "");
        // Kept after it exits, so that the engine can be asked how it ended; removed by name.
        EXPECT_EQ(std::count(plain.args.begin(), plain.args.end(), "--rm"), 0);
        EXPECT_TRUE(std::none_of(plain.args.begin(), plain.args.end(), [](const auto& arg) {
            return arg.starts_with("--cgroup-parent");
        }));

        const RunCommand withParent = RunCommandLine(measured, row, className);
        required.push_back("--cgroup-parent=/tavrel/tavrel-run");
        expectConfined(withParent.args, row.Image, required);
        EXPECT_EQ(withParent.cgroupParent, "/tavrel/tavrel-run");
        EXPECT_EQ(withParent.args.size(), plain.args.size() + 1);
        if (row.SourceNamedByClass) {
            EXPECT_EQ(plain.args.back(), "Counter");  // the class to run
        }
    }
}

TEST(CommandLines, EveryCompileStepIsBoundedAndConfined) {
    std::set<std::string, std::less<>> compiledKeys;
    for (const auto& [key, row] : config::LanguageTable()) {
        SCOPED_TRACE(key);
        const Args args = CompileCommandLine(kEnvironment, row, "Main");
        if (row.CompileCommand.empty()) {
            EXPECT_TRUE(args.empty());
            continue;
        }
        compiledKeys.insert(key);
        EXPECT_FALSE(row.CompileMemoryLimit.empty());
        Args required = kConfinement;
        required.insert(required.end(), {"--memory=" + row.CompileMemoryLimit,
                                         "--memory-swap=" + row.CompileMemoryLimit,
                                         "--cpu-quota=100000", "--name", "tavrel-compile"});
        expectConfined(args, row.Image, required);
        // Kept after it exits so that the engine can be asked about memory; removed by name.
        EXPECT_EQ(std::count(args.begin(), args.end(), "--rm"), 0);
        if (row.SourceNamedByClass) {
            EXPECT_EQ(args.back(), "/code/Main.java");
        }
    }
    for (const char* key : {"c", "cpp", "java", "golang", "rust", "haskell", "kotlin"}) {
        EXPECT_TRUE(compiledKeys.contains(key)) << key;
    }
}

// Arguments are the last words of the run step, after the row's command, as they are: no shell
// in between (the row's command runs its program itself) and no "{class}" taken from them. A
// waiting run step never carries them (a run with arguments starts cold).
TEST(CommandLines, ArgumentsFollowTheRunCommandVerbatim) {
    ExecutionEnvironment withArgs = kEnvironment;
    withArgs.runArgs = {"two words", "it's \"quoted\"", "$(id)", "*", "", "a\nb", "{class}"};
    for (const auto& [key, row] : config::LanguageTable()) {
        SCOPED_TRACE(key);
        ASSERT_FALSE(row.RunCommand.empty());
        EXPECT_NE(row.RunCommand.front(), "sh");
        EXPECT_EQ(std::count(row.RunCommand.begin(), row.RunCommand.end(), "-c"), 0);
        const Args plain = RunCommandLine(kEnvironment, row, "Main").args;
        Args expected = plain;
        expected.insert(expected.end(), withArgs.runArgs.begin(), withArgs.runArgs.end());
        EXPECT_EQ(RunCommandLine(withArgs, row, "Main").args, expected);
        Args onTerminal = TerminalRunCommandLine(kEnvironment, row, "Main").args;
        onTerminal.insert(onTerminal.end(), withArgs.runArgs.begin(), withArgs.runArgs.end());
        EXPECT_EQ(TerminalRunCommandLine(withArgs, row, "Main").args, onTerminal);
        EXPECT_EQ(WaitingRunCommandLine(withArgs, row).args,
                  WaitingRunCommandLine(kEnvironment, row).args);
    }
}

// A run on a terminal is the run step with "-t" and a detach sequence no keyboard sends by
// accident right after "-i": every other word, the confinement too, stays as it is.
TEST(CommandLines, ATerminalRunStepIsTheRunStepWithATerminal) {
    for (const auto& [key, row] : config::LanguageTable()) {
        SCOPED_TRACE(key);
        Args expected = RunCommandLine(kEnvironment, row, "Main").args;
        ASSERT_EQ(expected.at(2), "-i");
        expected.insert(expected.begin() + 3, {"-t", "--detach-keys=ctrl-@,ctrl-@,ctrl-@,ctrl-@"});
        const RunCommand terminal = TerminalRunCommandLine(kEnvironment, row, "Main");
        EXPECT_EQ(terminal.args, expected);
        EXPECT_EQ(terminal.containerName, "tavrel-run");
    }
}

// A step started ahead is its cold step up to the image (the compile step also takes "-i",
// for its go line; the run step one process more, for the shell that reports the program's end),
// then a shell that waits for the line and runs the row's command.
TEST(CommandLines, WaitingStepsAreTheColdStepsUpToTheImage) {
    for (const auto& [key, row] : config::LanguageTable()) {
        SCOPED_TRACE(key);
        ExecutionEnvironment withShell = kEnvironment;
        ++withShell.processes;
        const Args cold = RunCommandLine(withShell, row, "Main").args;
        const Args warm = WaitingRunCommandLine(kEnvironment, row).args;
        const auto image = std::find(cold.begin(), cold.end(), row.Image);
        ASSERT_NE(image, cold.end());
        const Args coldPrefix(cold.begin(), image + 1);
        ASSERT_EQ(warm.size(), coldPrefix.size() + 3);
        EXPECT_EQ(Args(warm.begin(), warm.begin() + coldPrefix.size()), coldPrefix);
        EXPECT_EQ(Args(warm.end() - 3, warm.end() - 1), (Args{"sh", "-c"}));
        EXPECT_EQ(warm.back(), ReportingScript(row.RunCommand));
        if (row.CompileCommand.empty()) {
            EXPECT_TRUE(WaitingCompileCommandLine(kEnvironment, row).empty());
            continue;
        }
        Args coldCompile = CompileCommandLine(kEnvironment, row, "Main");
        coldCompile.insert(coldCompile.begin() + 2, "-i");
        coldCompile.resize(
            static_cast<std::size_t>(std::find(coldCompile.begin(), coldCompile.end(), row.Image) -
                                     coldCompile.begin() + 1));
        coldCompile.insert(coldCompile.end(),
                           {"sh", "-c", WaitingScript(compileWithSourceOnly(row))});
        EXPECT_EQ(WaitingCompileCommandLine(kEnvironment, row), coldCompile);
    }
}

// The command lines of every row for a request without files, word for word, as they were
// before files existed: one file, "{row: {"compile": [...], "run": [...]}}".
std::map<std::string, std::map<std::string, Args>> goldenCommandLines() {
    std::ifstream in(TAVREL_COMMAND_LINES);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const boost::json::value file = boost::json::parse(text);
    std::map<std::string, std::map<std::string, Args>> lines;
    for (const auto& [key, steps] : file.as_object()) {
        for (const auto& [step, words] : steps.as_object()) {
            Args& args = lines[std::string(key)][std::string(step)];
            for (const auto& word : words.as_array()) {
                args.emplace_back(word.as_string());
            }
        }
    }
    return lines;
}

// Without files every command line is the one a request had before files existed: the compile
// step names the source file alone, and no step moves to /code. With files, the compile step of
// a row with "{sources}" names the files of its extensions in name order and then the source
// file, and both steps work in /code, the row's own flags after that.
TEST(CommandLines, FilesTakePartOnlyWhereARequestHasThem) {
    const auto golden = goldenCommandLines();
    ASSERT_EQ(golden.size(), config::LanguageTable().size());
    for (const auto& [key, row] : config::LanguageTable()) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(golden.contains(key));
        const auto& steps = golden.at(key);
        EXPECT_EQ(RunCommandLine(kEnvironment, row, "Main").args, steps.at("run"));
        EXPECT_EQ(CompileCommandLine(kEnvironment, row, "Main"),
                  steps.contains("compile") ? steps.at("compile") : Args{});
    }
    ExecutionEnvironment withFiles = kEnvironment;
    withFiles.files = {"b.c",  "a.c",        "lib/x.c",   "x.h",      "sub/y.go",
                       "z.go", "pkg/H.java", "Util.java", "m.cc",     "n.cxx",
                       "p.py", "Mod.hs",     "util.ml",   "util.mli", "a-b.ml"};
    const std::map<std::string, Args> sources = {
        // Classes land where their packages say.
        {"java", {"-d", "/code", "/code/Util.java", "/code/pkg/H.java", "/code/Main.java"}},
        // Name order, but an interface before its implementation.
        {"ocaml", {"/code/a-b.ml", "/code/util.mli", "/code/util.ml", "/code/code.ml"}},
        {"c", {"/code/a.c", "/code/b.c", "/code/lib/x.c", "/code/code.c"}},
        {"cpp", {"/code/m.cc", "/code/n.cxx", "/code/code.cpp"}},
        {"golang", {"/code/z.go", "/code/code.go"}},  // one directory: one package
        {"haskell", {"/code/Mod.hs", "/code/code.hs"}},
    };
    const auto tail = [](const Args& args, const std::string& image) {
        return Args(std::find(args.begin(), args.end(), image) + 1, args.end());
    };
    for (const auto& [key, row] : config::LanguageTable()) {
        SCOPED_TRACE(key);
        const Args compile = CompileCommandLine(kEnvironment, row, "Main");
        const Args run = RunCommandLine(kEnvironment, row, "Main").args;

        // With files: "--workdir=/code" right before the row's flags (or the image), else alike.
        Args runWithFiles = run;
        const auto image = std::find(runWithFiles.begin(), runWithFiles.end(), row.Image);
        runWithFiles.insert(image - static_cast<std::ptrdiff_t>(row.RunFlags.size()),
                            "--workdir=/code");
        EXPECT_EQ(RunCommandLine(withFiles, row, "Main").args, runWithFiles);
        if (row.CompileCommand.empty()) {
            EXPECT_TRUE(CompileCommandLine(withFiles, row, "Main").empty());
            continue;
        }
        const Args compileWithFiles = CompileCommandLine(withFiles, row, "Main");
        const auto compileImage =
            std::find(compileWithFiles.begin(), compileWithFiles.end(), row.Image);
        ASSERT_NE(compileImage, compileWithFiles.end());
        EXPECT_EQ(*(compileImage - 1), "--workdir=/code");
        Args prefix(compileWithFiles.begin(), compileImage - 1);
        EXPECT_EQ(prefix,
                  Args(compile.begin(), std::find(compile.begin(), compile.end(), row.Image)));
        const bool named =
            std::count(row.CompileCommand.begin(), row.CompileCommand.end(), "{sources}") > 0;
        if (!named) {  // its compiler finds the files itself (rustc's modules)
            EXPECT_EQ(tail(compileWithFiles, row.Image), tail(compile, row.Image));
            continue;
        }
        if (!sources.contains(key)) {
            continue;
        }
        Args expected;
        for (const auto& word : row.CompileCommand) {
            if (word == "{sources}") {
                expected.insert(expected.end(), sources.at(key).begin(), sources.at(key).end());
            } else {
                expected.push_back(word);
            }
        }
        EXPECT_EQ(tail(compileWithFiles, row.Image), expected);
    }
}

TEST(CommandLines, WaitingScriptQuotesEveryWordAndTakesTheClassFromTheGoLine) {
    EXPECT_EQ(WaitingScript({"python", "-u", "/code/code.py"}),
              "printf R && IFS= read -r go && printf G && exec 'python' '-u' '/code/code.py'");
    EXPECT_EQ(WaitingScript({"javac", "/code/{class}.java", "it's"}),
              "printf R && IFS= read -r go && printf G && exec 'javac' '/code/'\"$go\"'.java' "
              "'it'\\''s'");
    // What the shell makes of it: the words as given, the go line in place of "{class}".
    auto ran = RunCombined({"sh", "-c", "printf 'Main\\nrest' | sh -c \"$0\"",
                            WaitingScript({"printf", "%s|", "/code/{class}.java", "it's $HOME"})},
                           4096);
    ASSERT_TRUE(ran.Status().ok()) << ran.output;
    EXPECT_EQ(ran.output, "RG/code/Main.java|it's $HOME|");
}

}  // namespace
}  // namespace tavrel::sandbox
