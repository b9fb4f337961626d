/*
 * Starts real shell commands through ChildProcess::Spawn and RunCombined and checks how their end,
 * their output and a failed start are reported. Pipes serve as sinks: the write end is handed to
 * the child and nothing reads the other end. A child handle goes from spawn to Wait, which reaps
 * it; Kill is accepted only before that, and dropping an unwaited handle does both.
 */
#include "sandbox/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <string>

namespace tavrel::sandbox {
namespace {

// Runs `script` under /bin/sh with no input, its output streams going nowhere.
std::unique_ptr<ChildProcess> spawnShell(const std::string& script, int out) {
    // One descriptor serves as all three streams. Callers pass the write end of a pipe that is
    // never drained, so a script must print little or it blocks once the pipe is full.
    auto child = ChildProcess::Spawn({"/bin/sh", "-c", script}, {out, out, out});
    EXPECT_TRUE(child.ok()) << child.error().message;
    // ASSERT macros need a void function, so a failed spawn is recorded here and returned as null,
    // which callers must check before use.
    return child.ok() ? std::move(child).value() : nullptr;
}

TEST(ChildProcess, WaitTellsTheEndAndTheLogsWordIt) {
    const struct {
        const char* script;
        ProcessEnd end;
        const char* words;
    } cases[] = {
        {"exit 0", {.code = 0}, "exit status 0"},
        {"exit 3", {.code = 3}, "exit status 3"},
        {"kill -9 $$", {.code = std::nullopt, .signal = SIGKILL}, "signal: killed"},
        {"kill -TERM $$", {.code = std::nullopt, .signal = SIGTERM}, "signal: terminated"},
    };
    auto sink = Pipe::Make();
    ASSERT_TRUE(sink.ok());
    for (const auto& c : cases) {
        auto child = spawnShell(c.script, sink.value().write.get());
        ASSERT_NE(child, nullptr);
        auto result = child->Wait();
        ASSERT_TRUE(result.ok()) << c.script;
        EXPECT_EQ(result.value(), c.end) << c.script;
        EXPECT_EQ(Describe(result.value()), c.words);
        // A signalled end has no code, and an empty optional never equals 0, so both kill cases
        // must count as failures.
        EXPECT_EQ(result.value().Succeeded(), c.end.code == 0);
        EXPECT_TRUE(child->Reaped());
    }
}

TEST(ChildProcess, KillEndsARunningChildAndFailsOnceItIsReaped) {
    auto sink = Pipe::Make();
    ASSERT_TRUE(sink.ok());
    // With exec the shell becomes the sleep, so the kill hits the sleeping process itself and
    // leaves no grandchild behind.
    auto child = spawnShell("exec sleep 30", sink.value().write.get());
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->Kill().ok());
    auto result = child->Wait();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().signal, SIGKILL);
    // Once reaped, the pid may be given to another process, so a late Kill has to refuse instead
    // of sending a signal.
    auto again = child->Kill();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "the process has already ended");
}

TEST(ChildProcess, MissingProgramsAreReportedInTheLogsWords) {
    const char* saved = std::getenv("PATH");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string path = saved == nullptr ? "" : saved;
    ASSERT_EQ(setenv("PATH", "/nonexistent-dir", 1), 0);
    auto child = ChildProcess::Spawn({"docker", "run"}, {0, 1, 2});
    // Put back before the assertions, which may leave the test early.
    setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message, "no executable \"docker\" found in PATH");

    // A name with a slash is not searched for in PATH, so here the error comes from the start
    // itself.
    auto directory = ChildProcess::Spawn({"/nonexistent-dir/prog"}, {0, 1, 2});
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().message,
              "cannot start /nonexistent-dir/prog: no such file or directory");
}

TEST(ChildProcess, DestroyingAnUnwaitedChildKillsAndReapsIt) {
    auto sink = Pipe::Make();
    ASSERT_TRUE(sink.ok());
    int pid = 0;
    {
        auto child = spawnShell("exec sleep 30", sink.value().write.get());
        ASSERT_NE(child, nullptr);
        pid = child->Pid();
    }
    // Reaped: the pid no longer names a child of ours.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(RunCombined, CollectsBothStreamsInOrderUpToTheCap) {
    auto run = RunCombined({"/bin/sh", "-c", "echo out; echo err >&2; echo out2; exit 2"}, 1000);
    ASSERT_FALSE(run.Status().ok());
    EXPECT_EQ(run.Status().error().message, "exit status 2");
    EXPECT_EQ(run.output, "out\nerr\nout2\n");

    // 100000 bytes are more than a pipe holds by default (64 KiB), so a clean exit shows that
    // reading goes on past the 10 bytes kept.
    auto capped = RunCombined({"/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x"}, 10);
    EXPECT_TRUE(capped.Status().ok());
    EXPECT_EQ(capped.output, std::string(10, 'x'));

    auto reads = RunCombined({"/bin/sh", "-c", "cat; echo done"}, 100);
    EXPECT_TRUE(reads.Status().ok());
    EXPECT_EQ(reads.output, "done\n");  // standard input is empty

    auto missing = RunCombined({"/nonexistent-dir/prog"}, 100);
    EXPECT_FALSE(missing.Status().ok());
    EXPECT_EQ(missing.output, "");
}

}  // namespace
}  // namespace tavrel::sandbox
