// End-to-end runs through CodeExecutor and its workers, in real containers.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include <sys/stat.h>
#include "private_tmpdir.hpp"

#include <filesystem>
#include <functional>
#include <iomanip>
#include <map>
#include <sstream>
#include <thread>

#include "engine/runners.hpp"
#include "engine/supervised_execution.hpp"
#include "executor/code_executor.hpp"
#include "recording_host.hpp"
#include "sandbox/process.hpp"
#include "sandbox/workspace.hpp"

namespace tavrel::engine {
using executor::CodeExecutor;
using store::Submission;
using store::SubmissionPtr;
using namespace sandbox;  // NOLINT: the sandbox is what these runs are about
namespace {

using namespace std::chrono_literals;

// Seconds and nanoseconds are subtracted separately, and a negative nanosecond part corrects the
// seconds. From 10 s 900000000 ns to 12 s 100000000 ns this gives 2 - 0.8 = 1.2.
double secondsBetween(const models::Timestamp& from, const models::Timestamp& to) {
    return static_cast<double>(to.UnixSeconds() - from.UnixSeconds()) +
           static_cast<double>(to.Nanoseconds() - from.Nanoseconds()) / 1e9;
}

// Each test gets its own temporary directory (TMPDIR), so the workspaces it leaves and the
// containers that mount them are its own even while other tests run.
class Engine : public ::testing::Test {
  protected:
    void SetUp() override {
        tmpdir_.emplace("engine-test");
        tmp_ = tmpdir_->path();
    }
    void TearDown() override {
        // The executor is let go before the directory, since its workers keep their workspaces
        // there.
        executor_.reset();
        tmpdir_.reset();
    }

    // Workers pause `pause` after each submission (the service's 5 s only where a test is about
    // it, so that the others do not wait it out).
    void start(std::int64_t workers, const std::function<void(config::Config&)>& adjust = {},
               std::chrono::nanoseconds pause = std::chrono::milliseconds(10)) {
        auto config = std::make_shared<config::Config>();
        config->Executor.ConcurrentExecutions = workers;
        // The largest test here submits seven programs, so the queue has room for them even while
        // no worker has taken one yet.
        config->Executor.QueueCapacity = 100;
        config->Languages = config::getLanguageConfigs();
        // An empty function tests false and is skipped. The call comes after the language table is
        // filled and before the executor is built, so a test can change a single language's entry
        // and leave the rest as configured.
        if (adjust) {
            adjust(*config);
        }
        executor_ = CodeExecutor::NewCodeExecutor(config, MeasuredExecution(), pause);
    }

    SubmissionPtr submit(std::string id, std::string language, std::string code,
                         std::string input = "") {
        auto submission = std::make_shared<Submission>(models::CodeSubmission{
            .ID = std::move(id),
            .Code = std::move(code),
            .Language = std::move(language),
            .Input = std::move(input),
        });
        // A refused submission fails the test without ending it. The caller still gets the record,
        // and waiting for it then reports that it never finished.
        EXPECT_TRUE(executor_->SubmitCode(submission).ok());
        return submission;
    }

    // The record once its run has ended (CompletedAt is set with the final status; the
    // container and workspace may still be going: expectNothingLeft waits for the workers).
    static models::CodeSubmission finished(const SubmissionPtr& submission,
                                           std::chrono::seconds limit = 180s) {
        // The steady clock keeps the deadline right even if the system time is changed during a
        // run.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto snapshot = submission->Snapshot();
            if (!snapshot.CompletedAt.IsZero()) {
                return snapshot;
            }
            std::this_thread::sleep_for(20ms);
        }
        // A run that misses the limit is recorded as a failure, but the latest snapshot is still
        // returned. The caller goes on to its own checks and clean-up instead of stopping here.
        ADD_FAILURE() << "not finished: " << submission->Snapshot().ID;
        return submission->Snapshot();
    }

    std::vector<std::string> leftoverWorkspaces() const {
        std::vector<std::string> names;
        // Whatever is found counts as a leftover, without looking at its name, because the
        // directory belongs to this test alone.
        for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Containers, running or not, that mount anything from this test's temporary directory.
    std::vector<std::string> leftoverContainers() const {
        // Stopped containers are listed too, because of -a. Without --no-trunc docker shortens
        // long mount paths, and the search for the temporary directory below would then miss a
        // container that is still there.
        auto listed = RunCombined(
            {"docker", "ps", "-a", "--no-trunc", "--format", "{{.Names}} {{.Mounts}}"}, 1 << 20);
        EXPECT_TRUE(listed.Status().ok()) << listed.output;
        std::vector<std::string> found;
        std::istringstream lines(listed.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(tmp_) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    // Stops the workers first: a worker removes a run's container after telling its end.
    void expectNothingLeft() const {
        // There is no executor in the ExecuteCode tests, which never call start. Elsewhere this
        // comes as a test's last step, as the workers are stopped by it.
        if (executor_) {
            executor_->StopWorkers();
        }
        // Comparing with an empty list, rather than asking whether the list is empty, makes a
        // failure print the names of what was left.
        EXPECT_EQ(leftoverWorkspaces(), std::vector<std::string>{});
        EXPECT_EQ(leftoverContainers(), std::vector<std::string>{});
    }

    // Optional, so that the directory is made in SetUp and removed at a chosen moment in TearDown,
    // after the executor.
    std::optional<tavrel::testing::PrivateTmpDir> tmpdir_;
    std::string tmp_;
    std::shared_ptr<CodeExecutor> executor_;
};

TEST_F(Engine, HelloWorldInEveryLanguage) {
    // The language names are spelled in mixed case on purpose of coverage: "JavaScript" and "CPP"
    // must find their runners just as "python" does.
    const struct {
        const char* language;
        const char* code;
    } cases[] = {
        {"python", "print('Hello, World!')\n"},
        {"JavaScript", "console.log('Hello, World!');\n"},
        {"golang",
         "package main\nimport \"fmt\"\nfunc main() { fmt.Println(\"Hello, World!\") }\n"},
        {"c", "#include <stdio.h>\nint main(void) { puts(\"Hello, World!\"); return 0; }\n"},
        {"CPP",
         "#include <iostream>\nint main() { std::cout << \"Hello, World!\" << std::endl; }\n"},
        {"java",
         "public class Main { public static void main(String[] a) { "
         "System.out.println(\"Hello, World!\"); } }\n"},
    };
    // One worker for each of the six rows, so the containers of different languages run side by
    // side.
    start(6);
    std::vector<SubmissionPtr> submissions;
    for (const auto& c : cases) {
        submissions.push_back(submit(std::string("hello-") + c.language, c.language, c.code));
    }
    for (std::size_t i = 0; i < submissions.size(); ++i) {
        const auto result = finished(submissions[i]);
        SCOPED_TRACE(cases[i].language);
        EXPECT_EQ(result.Status, "completed");
        EXPECT_EQ(result.Output, "Hello, World!\n");
        EXPECT_FALSE(result.StartedAt.IsZero());
        EXPECT_GT(result.ExecutionTime, 0.0);
        // The reported time must agree with the two timestamps to within 50 ms, so it covers the
        // whole span from start to end and not just a part of it.
        EXPECT_NEAR(result.ExecutionTime, secondsBetween(result.StartedAt, result.CompletedAt),
                    0.05);
    }
    expectNothingLeft();
}

TEST_F(Engine, ProgramsReadTheSubmittedInput) {
    start(2);
    // The input has no newline after 22, so the second input() must be ended by the end of the
    // stream. If standard input were left open, the program would hang until its time limit.
    auto python =
        submit("in-py", "python", "a = int(input())\nb = int(input())\nprint(a + b)\n", "20\n22");
    auto c = submit("in-c", "c",
                    "#include <stdio.h>\nint main(void) { char w[32]; scanf(\"%31s\", w); "
                    "printf(\"[%s]\\n\", w); return 0; }\n",
                    "word");
    EXPECT_EQ(finished(python).Output, "42\n");
    auto cResult = finished(c);
    EXPECT_EQ(cResult.Status, "completed");
    EXPECT_EQ(cResult.Output, "[word]\n");
}

TEST_F(Engine, CompileErrorsStopBeforeTheRunStep) {
    const struct {
        const char* language;
        const char* code;
        // Only one word is looked for, since the rest of a diagnostic varies with the compiler and
        // its release.
        const char* mentions;  // a word of the compiler's diagnostics
    } cases[] = {
        {"c", "int main(void) { return undefined_name; }\n", "undefined_name"},
        {"cpp", "int main() { std::vector<int> v; }\n", "vector"},
        {"java", "public class Main { void f() { int x = \"s\"; } }\n", "incompatible types"},
        // The comment names the file Demo.java, which cannot hold the public class Main.
        {"java", "// public class Demo\npublic class Main { }\n", "Main"},
    };
    start(4);
    std::vector<SubmissionPtr> submissions;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        submissions.push_back(
            submit("compile-" + std::to_string(i), cases[i].language, cases[i].code));
    }
    for (std::size_t i = 0; i < submissions.size(); ++i) {
        const auto result = finished(submissions[i]);
        SCOPED_TRACE(cases[i].code);
        EXPECT_EQ(result.Status, "failed");
        // The prefix tells a compile failure from a program that ran and failed, as both end with
        // the status "failed".
        EXPECT_TRUE(result.Output.starts_with("Compilation error:\n")) << result.Output;
        EXPECT_NE(result.Output.find(cases[i].mentions), std::string::npos) << result.Output;
    }
    expectNothingLeft();
}

TEST_F(Engine, JavaClassNameChoosesTheFileAndTheMainClass) {
    start(2);
    // The class is neither public nor called Main, so printing "counted" shows that the name was
    // taken from the source text and used to start the program.
    auto counter = submit("java-counter", "java",
                          "class Counter { public static void main(String[] a) { "
                          "System.out.println(\"counted\"); } }\n");
    auto solution = submit("java-solution", "java",
                           "enum E { A; public static void main(String[] a) { "
                           "System.out.println(\"none\"); } }\n");
    auto counted = finished(counter);
    EXPECT_EQ(counted.Status, "completed");
    EXPECT_EQ(counted.Output, "counted\n");
    // Without the word "class" the file is Solution.java and "Solution" is run, which javac
    // compiled fine (E is not public) but which does not exist.
    auto none = finished(solution);
    EXPECT_EQ(none.Status, "failed");
    EXPECT_NE(none.Output.find("Solution"), std::string::npos) << none.Output;
}

TEST_F(Engine, FailuresBeforeAnyContainerAreExplained) {
    const struct {
        const char* id;
        const char* language;
        std::string output;  // exact, or a prefix when it ends with ": "
    } cases[] = {
        {"lang-1", "klingon", "Unsupported language: klingon"},
        {"lang-2", "py", "Unsupported language: py"},
        {"lang-3", "Klingon", "Unsupported language: Klingon"},
    };
    start(3);
    std::vector<SubmissionPtr> submissions;
    for (const auto& c : cases) {
        submissions.push_back(submit(c.id, c.language, "print('never')\n"));
    }
    for (std::size_t i = 0; i < submissions.size(); ++i) {
        const auto result = finished(submissions[i]);
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(result.Status, "failed");
        if (cases[i].output.ends_with(": ")) {
            EXPECT_TRUE(result.Output.starts_with(cases[i].output)) << result.Output;
        } else {
            EXPECT_EQ(result.Output, cases[i].output);
        }
        EXPECT_FALSE(result.StartedAt.IsZero());
        EXPECT_GT(result.ExecutionTime, 0.0);
        EXPECT_LT(result.ExecutionTime, 1.0);
    }
    expectNothingLeft();
}

// An image removed after start-up (its rows were kept then) is never pulled: the run fails at
// once with a message naming it, compile step or not, on pipes and on a terminal.
TEST_F(Engine, AnImageGoneSinceStartUpFailsTheRunNamingIt) {
    const std::string image = "tavrel-test/gone-" + std::to_string(getpid()) + ":1";
    ASSERT_TRUE(RunCombined({"docker", "tag", "python:3.9-slim", image}, 4096, 30s).Succeeded());
    start(3, [&image](config::Config& config) {
        for (const char* key : {"python", "c"}) {
            config.Languages.at(key).Image = image;
        }
    });
    ASSERT_TRUE(RunCombined({"docker", "rmi", image}, 4096, 30s).Succeeded());
    const auto started = std::chrono::steady_clock::now();
    std::vector<SubmissionPtr> submissions = {
        submit("gone-1", "python", "print('never')\n"),
        submit("gone-2", "c", "int main(void) { return 0; }\n"),
    };
    auto onTerminal = std::make_shared<Submission>(models::CodeSubmission{
        .ID = "gone-3", .Code = "print('never')\n", .Language = "python", .Tty = true});
    ASSERT_TRUE(executor_->SubmitCode(onTerminal).ok());
    submissions.push_back(onTerminal);
    for (const auto& submission : submissions) {
        const auto result = finished(submission);
        SCOPED_TRACE(result.ID);
        EXPECT_EQ(result.Status, "failed");
        EXPECT_EQ(result.Output, MissingImageMessage(image));
        EXPECT_TRUE(submission->EngineFailed());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    expectNothingLeft();
}

// The workspace is named after the id by an encoding, so an id of any bytes and any length runs
// like any other, compile step included.
TEST_F(Engine, IdsOfAnyBytesAndLengthRun) {
    const struct {
        // The ids hold what could upset a path or a mount argument: a zero byte, slashes, dots,
        // and the colon that separates the fields of a docker volume. The explicit lengths keep
        // the text after the zero byte, which a plain literal would lose. 4000 characters is far
        // beyond the 255 bytes that common file systems allow for one name.
        std::string id;
        const char* language;
        const char* code;
    } cases[] = {
        {std::string("nul\0byte", 8), "python", "print('ran')\n"},
        {"a/b", "python", "print('ran')\n"},
        {"..", "python", "print('ran')\n"},
        {"../escape", "python", "print('ran')\n"},
        {"a:/etc", "python", "print('ran')\n"},
        {std::string(4000, 'x'), "python", "print('ran')\n"},
        {std::string("c/\0:", 4) + std::string(4000, 'y'), "c",
         "#include <stdio.h>\nint main(void) { puts(\"ran\"); return 0; }\n"},
    };
    start(4);
    std::vector<SubmissionPtr> submissions;
    for (const auto& c : cases) {
        submissions.push_back(submit(c.id, c.language, c.code));
    }
    for (std::size_t i = 0; i < submissions.size(); ++i) {
        SCOPED_TRACE(i);
        const auto result = finished(submissions[i]);
        // The id must come back byte for byte, whatever name the workspace was given.
        EXPECT_EQ(result.ID, cases[i].id);
        EXPECT_EQ(result.Status, "completed") << result.Output;
        EXPECT_EQ(result.Output, "ran\n");
    }
    expectNothingLeft();
}

TEST_F(Engine, ExitStatusAndBothStreams) {
    start(2);
    // What was printed before the exit is kept as it is, and a non-zero exit code adds no message
    // of its own to the output.
    auto exits = submit("exit-1", "python", "import sys\nprint('partial')\nsys.exit(1)\n");
    auto streams =
        submit("streams", "python",
               "import sys, time\nprint('out')\ntime.sleep(0.3)\nprint('err', file=sys.stderr)\n");
    auto exited = finished(exits);
    EXPECT_EQ(exited.Status, "failed");
    EXPECT_EQ(exited.Output, "partial\n");
    auto both = finished(streams);
    EXPECT_EQ(both.Status, "completed");
    EXPECT_EQ(both.Output, "out\nerr\n");
}

TEST_F(Engine, SourceFileHoldsTheSubmittedBytesExactly) {
    start(1);
    // No trailing newline, a CR, non-ASCII text; the program prints its own file in hex.
    const std::string code =
        "import sys; sys.stdout.write(open('/code/code.py','rb').read().hex()) # \xc3\xa9\r";
    auto submission = submit("bytes", "Python", code);
    std::ostringstream hex;
    // The loop variable is unsigned because a signed char holding 0xc3 would turn into a negative
    // int and print as ffffffc3. The width has to be set for each byte, as the stream forgets it
    // after one output; the carriage return then gives 0d and not d.
    for (unsigned char byte : code) {
        hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(byte);
    }
    const auto result = finished(submission);
    EXPECT_EQ(result.Status, "completed");
    EXPECT_EQ(result.Output, hex.str());
}

TEST_F(Engine, TimeLimitAndOutputLimitLeaveNothingRunning) {
    // The sleeper must print before its limit even on a loaded engine.
    start(2, [](config::Config& config) { config.Languages["python"].TimeoutSec = 8; });
    auto sleeper = submit("sleeper", "python", "import time\nprint('up')\ntime.sleep(300)\n");
    auto printer = submit("printer", "python", "while True:\n    print('z' * 100)\n");
    // Status, output and the end's timestamps become visible together: a reader polling as
    // fast as it can never sees a final status without them.
    std::atomic<bool> watching{true};
    // Only the watcher writes this list, and the test reads it after joining the thread, so it
    // needs no lock.
    std::vector<std::string> early;
    std::thread watcher([&] {
        while (watching.load()) {
            // Pointers to the two shared pointers are enough here, since both outlive the thread.
            for (const auto* record : {&sleeper, &printer}) {
                const auto seen = (*record)->Snapshot();
                // A snapshot with a final status but no end time or no duration is recorded as a
                // violation. Five of them are enough to explain a failure; without the bound this
                // tight loop could collect a huge list.
                if ((seen.Status == "failed" || seen.Status == "completed") &&
                    (seen.CompletedAt.IsZero() || seen.ExecutionTime <= 0.0) && early.size() < 5) {
                    early.push_back(seen.ID + ": " + seen.Status);
                }
            }
        }
    });
    // The checks from here to the join are of the kind that lets the test go on. Leaving the test
    // early would destroy a thread that is still joinable, and that ends the whole process.
    auto slept = finished(sleeper);
    EXPECT_EQ(slept.Status, "failed");
    // What the program printed comes first, then a newline and the reason: "up\n" followed by
    // "\nExecution timed out after 8s" gives the empty line in between.
    EXPECT_EQ(slept.Output, "up\n\nExecution timed out after 8s");
    // The run must have had its full 8 s; the upper bound leaves 12 s for starting the container
    // and killing the program.
    EXPECT_GE(slept.ExecutionTime, 8.0);
    EXPECT_LT(slept.ExecutionTime, 20.0);
    auto printed = finished(printer);
    EXPECT_EQ(printed.Status, "failed");
    std::string expected;
    // Each line is 101 bytes, so the loop can overshoot the limit by up to 100 bytes, and the
    // resize cuts the text back to it. The output is therefore expected to stop exactly at the
    // limit, even in the middle of a line.
    while (expected.size() < kOutputLimitBytes) {
        expected += std::string(100, 'z') + "\n";
    }
    expected.resize(kOutputLimitBytes);
    EXPECT_EQ(printed.Output, expected + "\nOutput limit exceeded");
    watching.store(false);
    watcher.join();
    EXPECT_EQ(early, std::vector<std::string>{});
    expectNothingLeft();
}

// Programs end by signals as they would at a shell, and the children they orphan are reaped: as
// PID 1 of its container a program would ignore its own SIGTERM and SIGKILL.
TEST_F(Engine, SignalsEndProgramsAsAtAShell) {
    const struct {
        const char* id;
        const char* language;
        // The programs flush before the signal, since text still in a buffer would be lost with
        // the process. "after" must not appear in the output: it would mean that the signal was
        // ignored.
        const char* code;
        const char* status;
        // A shell reports death by a signal as 128 plus its number: 128 + 15 = 143 for SIGTERM,
        // 128 + 9 = 137 for SIGKILL and 128 + 6 = 134 for abort.
        std::int64_t exitCode;
        const char* output;
    } cases[] = {
        {"sigterm", "python",
         "import os, signal\nprint('before', flush=True)\nos.kill(os.getpid(), signal.SIGTERM)\n"
         "print('after')\n",
         "failed", 143, "before\n"},
        // Not the memory limit: the engine says no out-of-memory kill happened.
        {"sigkill", "python",
         "import os, signal\nprint('before', flush=True)\nos.kill(os.getpid(), signal.SIGKILL)\n"
         "print('after')\n",
         "failed", 137, "before\n"},
        {"abort", "c",
         "#include <stdio.h>\n#include <stdlib.h>\n"
         "int main(void) { puts(\"before\"); fflush(stdout); abort(); }\n",
         "failed", 134, "before\n"},
        // A grandchild orphaned by its parent's exit ends later; someone must reap it.
        {"orphan", "python",
         "import os, time\n"
         "if os.fork() == 0:\n"
         "    if os.fork() == 0:\n"
         "        time.sleep(0.2)\n"
         "        os._exit(0)\n"
         "    os._exit(0)\n"
         "os.wait()\ntime.sleep(1.5)\n"
         "zombies = 0\n"
         "for pid in filter(str.isdigit, os.listdir('/proc')):\n"
         "    try:\n"
         "        state = open(f'/proc/{pid}/stat').read().rsplit(')', 1)[1].split()[0]\n"
         "    except OSError:\n"
         "        continue\n"
         "    zombies += state == 'Z'\n"
         "print('zombies', zombies)\n",
         "completed", 0, "zombies 0\n"},
    };
    start(std::size(cases));
    std::vector<SubmissionPtr> submissions;
    for (const auto& c : cases) {
        submissions.push_back(submit(c.id, c.language, c.code));
    }
    for (std::size_t i = 0; i < submissions.size(); ++i) {
        const auto result = finished(submissions[i]);
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(result.Status, cases[i].status);
        EXPECT_EQ(result.ExitCode, cases[i].exitCode);
        // In the orphan row the child exits at once and the grandchild lives on for 0.2 s. The
        // program looks through /proc 1.5 s after its wait, so a grandchild that nobody reaped
        // would still be there in state Z and be counted. It reads the state after the last
        // closing parenthesis, because the command name before it may hold spaces.
        EXPECT_EQ(result.Output, cases[i].output);
    }
    expectNothingLeft();
}

TEST_F(Engine, HostileProgramsEndAndWorkersServeAgain) {
    const struct {
        const char* id;
        const char* code;
        const char* status;
        // Only the end is compared. A program that printed nothing still gets the newline before
        // the time-out message.
        const char* outputEnd;
    } cases[] = {
        {"busy", "while True:\n    pass\n", "failed", "\nExecution timed out after 10s"},
        {"no-read", "import time\ntime.sleep(600)\n", "failed", "\nExecution timed out after 10s"},
        {"stderr-only", "import sys\nfor _ in range(3):\n    print('e', file=sys.stderr)\n",
         "completed", "e\ne\ne\n"},
        {"closes-stdin", "import os\nos.close(0)\nprint('closed')\n", "completed", "closed\n"},
        {"forks",
         "import os, time\nfor _ in range(50):\n    try:\n        os.fork()\n"
         "    except OSError:\n        pass\ntime.sleep(600)\n",
         "failed", "\nExecution timed out after 10s"},
    };
    // Long enough for the quick ones to start and end on a busy engine and a loaded host.
    start(std::size(cases),
          [](config::Config& config) { config.Languages["python"].TimeoutSec = 10; });
    std::vector<SubmissionPtr> submissions;
    for (const auto& c : cases) {
        submissions.push_back(submit(c.id, "python", c.code));
    }
    // The fork row doubles its processes each round, 2, 4, 8 and so on, until fork is refused. The
    // refusals are swallowed and the processes then sleep, so the time limit has to end the whole
    // group and not just the first process.
    for (std::size_t i = 0; i < submissions.size(); ++i) {
        const auto result = finished(submissions[i]);
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(result.Status, cases[i].status);
        EXPECT_TRUE(result.Output.ends_with(cases[i].outputEnd)) << result.Output;
    }
    auto after = submit("after", "python", "print('still serving')\n");
    // This one is submitted after the hostile runs have ended and gets 60 s instead of the usual
    // 180 s, so a worker has to be free again by then.
    EXPECT_EQ(finished(after, 60s).Output, "still serving\n");
    expectNothingLeft();
}

// A program that writes one file without end, reporting the error that stops it, how far it got
// and the type of the file system that took the writes ("ENOSPC 67108864 tmpfs").
std::string pythonFilling(const std::string& target) {
    // kind() looks for the mount that holds the path: among the mount points that are a prefix of
    // it, the longest wins, so /code beats / for /code/fill. The added slash keeps /code from
    // matching /codex, and on equal length the later mount wins because it covers the earlier one.
    // The file system type is the first field after the lone dash. Writing is unbuffered, so n
    // counts the bytes the kernel really accepted, a short last write included.
    return "import errno\n"
           "def kind(path):\n"
           "    best, found = '', ''\n"
           "    for line in open('/proc/self/mountinfo'):\n"
           "        fields = line.split()\n"
           "        point = fields[4]\n"
           "        if path.startswith(point.rstrip('/') + '/') and len(point) >= len(best):\n"
           "            best, found = point, fields[fields.index('-') + 1]\n"
           "    return found\n"
           "n = 0\nblock = b'x' * 65536\ntry:\n"
           "    with open('" +
           target +
           "', 'wb', buffering=0) as f:\n"
           "        while True:\n            n += f.write(block)\n"
           "except OSError as e:\n    print(errno.errorcode[e.errno], n, kind('" +
           target + "'))\n";
}

TEST_F(Engine, EndlessDiskWritesStopAtTheBoundsAndSpareTheHostDisk) {
    const struct {
        const char* id;
        const char* language;
        std::string code;
        const char* status;
        const char* error;    // the output's first word; all of it for the C program
        // Zero stands for a place where nothing may be written at all. The C row also has zero,
        // but its check is finished before the bound is looked at.
        std::uint64_t bound;  // the most the program may get written, into memory
    } cases[] = {
        {"fill-code", "python", pythonFilling("/code/fill"), "completed", "ENOSPC",
         kWorkspaceBytes},
        {"fill-tmp", "python", pythonFilling("/tmp/fill"), "completed", "ENOSPC", kScratchBytes},
        {"fill-shm", "python", pythonFilling("/dev/shm/fill"), "completed", "ENOSPC",
         kSharedMemoryBytes},
        {"fill-root", "python", pythonFilling("/fill"), "completed", "EROFS", 0},
        {"fill-c", "c",
         "#include <stdio.h>\nint main(void) { static char b[65536]; FILE* f = "
         "fopen(\"/code/fill\", \"wb\");\n  for (;;) { if (fwrite(b, 1, sizeof b, f) != sizeof b "
         "|| fflush(f) != 0) { perror(\"fill\"); return 1; } }\n}\n",
         "failed", "fill: No space left on device\n", 0},
    };
    // The limit only bounds the damage should the bounds be broken (432 MB/s into a workspace).
    start(std::size(cases), [](config::Config& config) {
        config.Languages["python"].TimeoutSec = 10;
        config.Languages["c"].TimeoutSec = 10;
    });
    std::vector<SubmissionPtr> submissions;
    for (const auto& c : cases) {
        submissions.push_back(submit(c.id, c.language, c.code));
    }
    for (std::size_t i = 0; i < submissions.size(); ++i) {
        const auto result = finished(submissions[i]);
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(result.Status, cases[i].status);
        // The view makes this a comparison of text; two plain char pointers would be compared by
        // address. The C program reports through perror and returns 1, so its whole output is
        // known in advance.
        if (std::string_view(cases[i].language) == "c") {
            EXPECT_EQ(result.Output, cases[i].error);
            continue;
        }
        std::istringstream words(result.Output);
        std::string error;
        std::uint64_t written = 0;
        std::string fileSystem;
        // The three words must be there before they are compared, so a malformed output ends the
        // test here and shows what was printed.
        ASSERT_TRUE(words >> error >> written >> fileSystem) << result.Output;
        EXPECT_EQ(error, cases[i].error);
        // On the read-only root the open itself is refused, before the first block, so the count
        // is still 0.
        if (cases[i].bound == 0) {
            EXPECT_EQ(written, 0u);
            continue;
        }
        // Full up to the documented size, less what the file system keeps for itself, and held
        // in memory: nothing of it reaches the host's disks.
        EXPECT_LE(written, cases[i].bound);
        // At most 1 MiB may be missing from the bound. Together with the check above, this catches
        // a limit that is set too small as well as one that is not applied.
        EXPECT_GE(written, cases[i].bound - (1 << 20)) << "bound smaller than documented";
        EXPECT_EQ(fileSystem, "tmpfs");
    }
    expectNothingLeft();
}

// /proc/self/status as each language's program sees it, with the owner of the compile step's
// product where there is one.
TEST_F(Engine, EveryLanguageRunsAsTheSandboxUserWithoutCapabilities) {
    const struct {
        const char* language;
        const char* code;
        // True where the program itself prints an Owner line after its status. The C++ program
        // prints none, so its row is false although it is compiled as well.
        bool compiled;
    } cases[] = {
        {"python", "import sys\nsys.stdout.write(open('/proc/self/status').read())\n", false},
        {"javascript",
         "process.stdout.write(require('fs').readFileSync('/proc/self/status', 'utf8'));\n", false},
        {"golang",
         "package main\nimport \"os\"\nfunc main() { b, _ := os.ReadFile(\"/proc/self/status\"); "
         "os.Stdout.Write(b) }\n",
         false},
        {"c",
         "#include <stdio.h>\n#include <sys/stat.h>\nint main(void) { FILE* f = "
         "fopen(\"/proc/self/status\", \"r\"); int c;\n  while ((c = fgetc(f)) != EOF) "
         "putchar(c);\n  struct stat s; stat(\"/code/program\", &s); printf(\"Owner:\\t%u\\n\", "
         "(unsigned)s.st_uid); return 0; }\n",
         true},
        {"cpp",
         "#include <fstream>\n#include <iostream>\nint main() { std::ifstream "
         "f(\"/proc/self/status\"); std::cout << f.rdbuf(); }\n",
         false},
        {"java",
         "import java.nio.file.*;\npublic class Main { public static void main(String[] a) "
         "throws Exception {\n  System.out.print(new "
         "String(Files.readAllBytes(Paths.get(\"/proc/self/status\"))));\n  "
         "System.out.println(\"Owner:\\t\" + Files.getAttribute(Paths.get(\"/code/Main.class\"), "
         "\"unix:uid\")); } }\n",
         true},
    };
    start(std::size(cases));
    std::vector<SubmissionPtr> submissions;
    for (const auto& c : cases) {
        submissions.push_back(submit(std::string("status-") + c.language, c.language, c.code));
    }
    for (std::size_t i = 0; i < submissions.size(); ++i) {
        const auto result = finished(submissions[i]);
        SCOPED_TRACE(cases[i].language);
        ASSERT_EQ(result.Status, "completed") << result.Output;
        std::map<std::string, std::string> fields;
        std::istringstream lines(result.Output);
        for (std::string line; std::getline(lines, line);) {
            // The key is the text before the first colon, and the value starts after the blanks
            // that follow it. "Uid:\t65534\t65534" gives "Uid" and "65534\t65534", with the inner
            // tabs kept for the comparison below.
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                fields[line.substr(0, colon)] = line.substr(line.find_first_not_of(":\t ", colon));
            }
        }
        // The four numbers are the real, effective, saved and file system ids. All of them must be
        // the sandbox user's, or the program could switch back to another one.
        EXPECT_EQ(fields["Uid"], "65534\t65534\t65534\t65534");
        EXPECT_EQ(fields["Gid"], "65534\t65534\t65534\t65534");
        // The bounding set matters as much as the effective one: while it is empty, running
        // another program cannot bring a capability back. A line missing from the output reads as
        // an empty string here and fails the comparison.
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
            EXPECT_EQ(fields[set], "0000000000000000") << set;
        }
        // With this flag set, a set-uid program gives its caller no further rights.
        EXPECT_EQ(fields["NoNewPrivs"], "1");
        if (cases[i].compiled) {
            EXPECT_EQ(fields["Owner"], "65534");  // the compile step ran as the sandbox user too
        }
    }
    expectNothingLeft();
}

TEST_F(Engine, OpenFilesAreLimitedAndSwapIsOff) {
    start(1);
    // Soft and hard limit are both expected to be 256, so the program cannot raise its own. Swap
    // is read in two ways: cgroup v1 limits memory and swap together, so the memory limit is
    // subtracted from that sum, while v2 has a limit for swap alone. Either way 0 means no swap.
    auto limits =
        submit("limits", "python",
               "import resource\nprint(*resource.getrlimit(resource.RLIMIT_NOFILE))\n"
               "def read(p):\n    try:\n        return open(p).read().strip()\n"
               "    except OSError:\n        return None\n"
               "v1 = read('/sys/fs/cgroup/memory/memory.memsw.limit_in_bytes')\n"
               "if v1 is None:\n    print('swap', read('/sys/fs/cgroup/memory.swap.max'))\n"
               "else:\n    print('swap', int(v1) - "
               "int(read('/sys/fs/cgroup/memory/memory.limit_in_bytes')))\n");
    const auto result = finished(limits);
    EXPECT_EQ(result.Status, "completed");
    EXPECT_EQ(result.Output, "256 256\nswap 0\n");
}

TEST_F(Engine, OneWorkerTakesTheNextSubmissionOnlyAfterItsPause) {
    // The real pause replaces the fixture's 10 ms here, and the single worker makes the second
    // program wait for it.
    start(1, {}, kClosePause);
    auto first = submit("first", "python", "print(1)\n");
    auto second = submit("second", "python", "print(2)\n");
    EXPECT_EQ(second->Snapshot().Status, "queued");
    EXPECT_TRUE(second->Snapshot().StartedAt.IsZero());
    const auto one = finished(first);
    const auto two = finished(second);
    EXPECT_EQ(one.Output, "1\n");
    EXPECT_EQ(two.Output, "2\n");
    // The gap runs from the end of the first run to the start of the second. 4.9 leaves a tenth of
    // a second of tolerance below the service's 5 s.
    EXPECT_GE(secondsBetween(one.CompletedAt, two.StartedAt), 4.9);
}

// A compiler that grows without end or never finishes meets the compile step's bounds, and the
// one worker goes on to the next submission.
TEST_F(Engine, CompileStepsEndAtTheirMemoryAndTimeBounds) {
    start(1, [](config::Config& config) {
        config.Languages["c"].TimeoutSec = 60;  // memory must run out first
        config.Languages["cpp"].TimeoutSec = 3;
    });
    // Each constant hits the evaluation limit only after seconds of work, one after another.
    std::string endless =
        "template <int N> constexpr long spin() { long s = 0;\n"
        "for (long i = 0; i < 200000; ++i) for (long j = 0; j < 200000; ++j)\n"
        "for (long k = 0; k < 200000; ++k) s += i ^ j ^ k ^ N; return s; }\n";
    // Eight constants, spin<0> to spin<7>, each need their own evaluation, because a different
    // template argument makes a different function. Their time adds up past the 3 s limit even if
    // the compiler gives up on each of them.
    for (int n = 0; n < 8; ++n) {
        endless +=
            "constexpr long v" + std::to_string(n) + " = spin<" + std::to_string(n) + ">();\n";
    }
    endless += "int main() { return 0; }\n";
    // The 50 s allowed at the end are less than the C time limit of 60 s, so the first compile
    // cannot have passed by running into its time limit.
    const auto began = std::chrono::steady_clock::now();
    // Including /dev/zero gives the compiler a file that never ends, so its memory grows until the
    // limit stops it.
    auto zero = submit("dev-zero", "c", "#include \"/dev/zero\"\n");
    auto spinning = submit("endless", "cpp", endless);
    auto next = submit("after", "c", "#include <stdio.h>\nint main(void) { puts(\"next\"); }\n");

    const auto bomb = finished(zero);
    EXPECT_EQ(bomb.Status, "failed");
    EXPECT_TRUE(bomb.Output.starts_with("Compilation error:\n")) << bomb.Output;
    // What the compiler wrote between the prefix and the closing reason is left open, as it
    // depends on how far it got.
    EXPECT_TRUE(bomb.Output.ends_with("\nCompilation exceeded its memory limit (512m)"))
        << bomb.Output;
    const auto slow = finished(spinning);
    EXPECT_EQ(slow.Status, "failed");
    EXPECT_TRUE(slow.Output.starts_with("Compilation error:\n")) << slow.Output;
    EXPECT_TRUE(slow.Output.ends_with("\nCompilation timed out after 3s")) << slow.Output;
    EXPECT_LT(slow.ExecutionTime, 15.0);
    const auto after = finished(next);
    EXPECT_EQ(after.Status, "completed");
    EXPECT_EQ(after.Output, "next\n");
    // The bounded compiles and one real run.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 50s);
    expectNothingLeft();
}

// A hardened host's umask narrows every file the service creates; the sandbox user must still
// read the source and write the compiled program.
TEST_F(Engine, RunsSucceedUnderARestrictiveUmask) {
    // The mask belongs to the whole process, so it also holds for the workers started next. Under
    // 077 a file created with mode 0644 ends up as 0600, which would shut out the sandbox user.
    const mode_t previous = ::umask(077);
    start(2);
    auto python = submit("umask-python", "python", "print('readable')\n");
    auto c = submit("umask-c", "c", "#include <stdio.h>\nint main(void) { puts(\"built\"); }\n");
    // Both runs are awaited before the old mask is put back, so that their files are created under
    // the narrow one. The expectations come after that, on the saved results.
    const auto ran = finished(python);
    const auto built = finished(c);
    ::umask(previous);
    EXPECT_EQ(ran.Status, "completed") << ran.Output;
    EXPECT_EQ(ran.Output, "readable\n");
    EXPECT_EQ(built.Status, "completed") << built.Output;
    EXPECT_EQ(built.Output, "built\n");
    expectNothingLeft();
}

// executeCode on its own, with the pushes it makes recorded.
class ExecuteCode : public Engine {
  protected:
    models::CodeSubmission execute(const config::Config& config, std::string language,
                                   std::string code,
                                   std::optional<models::RunLimits> limits = std::nullopt) {
        Submission submission({.ID = "direct",
                               .Code = std::move(code),
                               .Language = std::move(language),
                               .Status = "running",
                               .Limits = std::move(limits)});
        if (auto aftercare = executeCode(config, submission, host_)) {
            aftercare();
        }
        engineFailed_ = submission.EngineFailed();
        return submission.Snapshot();
    }
    testing::RecordingHost host_;
    bool engineFailed_ = false;  // of the last execute
};

TEST_F(ExecuteCode, CompileErrorIsPushedOnceWithoutThePrefix) {
    config::Config config;
    config.Languages = config::getLanguageConfigs();
    const auto result = execute(config, "cpp", "int main() { return nope; }\n");
    EXPECT_FALSE(engineFailed_);  // the program's fault, not the engine's
    EXPECT_EQ(result.Status, "failed");
    // This must hold before the prefix is cut off below, since the expected message is built from
    // what follows it.
    ASSERT_TRUE(result.Output.starts_with("Compilation error:\n"));
    const auto pushes = host_.pushes();
    // The count is asserted because the next check reads the first push, which would not exist in
    // an empty list.
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].message,
              models::NewOutputMessage(
                  result.Output.substr(std::string("Compilation error:\n").size()), true));
    EXPECT_EQ(host_.registrations(), 0);  // no run step
    expectNothingLeft();
}

TEST_F(ExecuteCode, CompilerWarningsAreNeverShown) {
    config::Config config;
    config.Languages = config::getLanguageConfigs();
    // Initialising an int with a string draws a diagnostic from the compiler. The program is still
    // expected to be built and run, with only its own line in the output and in the single push.
    const auto result = execute(config, "c",
                                "#include <stdio.h>\nint main(void) { int x = \"s\"; "
                                "printf(\"ran\\n\"); return 0; }\n");
    EXPECT_EQ(result.Status, "completed");
    EXPECT_EQ(result.Output, "ran\n");
    const auto pushes = host_.pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].message, models::NewOutputMessage("ran\n", false));
}

// Limits checked at the submit against higher maxima than those now in force: each value past
// them is lowered to them, the others kept, and the record shows what the run went by.
TEST_F(ExecuteCode, LimitsPastTheMaximaNowInForceAreLoweredToThem) {
    config::Config config;
    config.Languages = config::getLanguageConfigs();
    config.Languages.at("python").TimeoutSec = 5;  // no maxima: the row's values are the most
    const struct {
        const char* name;
        models::RunLimits asked;
        const char* code;
        const char* output;
        models::RunLimits applied;
    } cases[] = {
        {"output kept, time lowered",
         {.TimeSeconds = 30, .OutputBytes = 10},
         "print('x' * 100)\n",
         "xxxxxxxxxx\nOutput limit exceeded",
         {.TimeSeconds = 5, .OutputBytes = 10}},
        {"each lowered",
         {.TimeSeconds = 30, .Memory = "300m", .OutputBytes = 1 << 21, .Processes = 30},
         "import time\ntime.sleep(30)\n",
         "\nExecution timed out after 5s",
         {.TimeSeconds = 5, .Memory = "100m", .OutputBytes = 1 << 20, .Processes = 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = execute(config, "python", c.code, c.asked);
        EXPECT_EQ(result.Status, "failed");
        EXPECT_EQ(result.Output, c.output);
        EXPECT_EQ(result.Limits, c.applied);
    }
    expectNothingLeft();
}

TEST_F(ExecuteCode, MissingDockerClient) {
    config::Config config;
    config.Languages = config::getLanguageConfigs();
    const struct {
        const char* language;
        const char* output;
    } cases[] = {
        {"python", "Failed to start process: no executable \"docker\" found in PATH"},
        {"c", "Compilation error:\n"},
    };
    // The value is copied, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string path = std::getenv("PATH");
    // The test's own temporary directory becomes the whole search path, and it holds no docker
    // executable.
    ASSERT_EQ(setenv("PATH", tmp_.c_str(), 1), 0);
    // Nothing in this loop ends the test early, so the search path is put back afterwards even
    // when a check fails.
    for (const auto& c : cases) {
        const auto result = execute(config, c.language, "whatever");
        EXPECT_EQ(result.Status, "failed");
        // Python has no compile step and fails when the run is started. C already fails at its
        // compile step, with no diagnostics to show after the prefix.
        EXPECT_EQ(result.Output, c.output);
        EXPECT_TRUE(engineFailed_) << "counted as a container-engine error";
    }
    setenv("PATH", path.c_str(), 1);
    // Nothing may stay registered under the id that execute gives its submissions, even though the
    // runs failed to start.
    EXPECT_EQ(host_.queue("direct"), nullptr);
    EXPECT_EQ(leftoverWorkspaces(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrel::engine
