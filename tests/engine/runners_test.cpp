/*
 * Checks how a Java class name is found in source text, and how RunInSandbox takes a submission
 * from written source through an optional compile step to the run. Each sandbox case sets up a
 * FakeSandbox to run local commands or refuse a step, then runs the submission against a
 * RecordingHost. The result is read from three places: the submission's snapshot, the calls the
 * fake noted and the pushes the host kept. Returned aftercare has to be called before the fake's
 * calls are compared, because its work is noted only when it runs.
 */
#include "engine/runners.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_sandbox.hpp"
#include "recording_host.hpp"

namespace tavrel::engine {
namespace {

// The search goes by preference, not just position: a "public class" anywhere beats an earlier
// plain "class", so "class Helper {}\npublic class Main {}" gives Main. "public final class Main
// {}" has no adjacent "public class" and gets Main from the plain search.
TEST(ExtractJavaClassName, FirstPublicClassThenFirstClassThenSolution) {
    // The code is matched as text, not parsed, so a class named in a comment counts. No word
    // boundary is needed before "class" ("subclass Shape" gives Shape), but white space must
    // follow it ("classes Foo" gives Solution). A name starting with a non-ASCII letter is passed
    // over for the next match.
    const struct {
        const char* code;
        const char* name;
    } cases[] = {
        {"public class Main { }", "Main"},
        {"class Counter { }", "Counter"},
        {"interface X {}", "Solution"},
        {"", "Solution"},
        {"// public class Demo\npublic class Main {}", "Demo"},
        {"class Helper {}\npublic class Main {}", "Main"},
        {"public final class Main {}", "Main"},
        {"abstract subclass Shape", "Shape"},
        {"public\tclass\r\n\fTabbed_1 {}", "Tabbed_1"},
        {"public class Ünicode {} class Plain {}", "Plain"},
        {"classes Foo", "Solution"},
        {"String s = \"class Quoted\"; public class Real {}", "Real"},
        {"class\vVertical {}", "Solution"},  // \v is not white space here
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extractJavaClassName(c.code), c.name) << c.code;
    }
}

// The name has no length cap, and a matcher that recursed for each character could exhaust the
// stack here. Bytes that are not valid UTF-8 are skipped before the class, and one directly after
// the name ends it.
TEST(ExtractJavaClassName, LongIdentifierAndInvalidUtf8) {
    const std::string longName(2'000'000, 'A');
    EXPECT_EQ(extractJavaClassName("public class " + longName + " {}"), longName);
    EXPECT_EQ(extractJavaClassName("\xff\xfe class Bytes\xff {}"), "Bytes");
}

// The one runner's steps in a sandbox, and what each way a step fails to start or ends makes of
// the record: the texts, the engine-failure mark, the compiler's push, and what the sandbox was
// asked to remove or stop. A step started ahead that no longer answers leaves the record as it
// was, for the cold run that follows.
TEST(RunInSandbox, StepsAndHowTheyFailToStart) {
    using sandbox::StepError;
    using Kind = StepError::Kind;
    // Succeeds without output, for rows that need a compile step but not its result.
    const std::vector<std::string> compiles = {"/bin/sh", "-c", "true"};
    const struct Case {
        const char* name;
        std::vector<std::string> compile;  // empty: the row has no compile step
        std::vector<std::string> run;
        std::optional<Error> writeError;
        std::optional<StepError> compileError;
        std::optional<StepError> runError;
        bool ran;  // false: the sandbox's step did not answer, nothing recorded
        const char* status;
        // The kind of StepError picks the prefix: kCreate with "stdin pipe: pipe2: ..." reads
        // "Failed to create stdin pipe: pipe2: ...", while kStart and kClient on the run step read
        // "Failed to start process: ...".
        const char* output;
        // Among the start failures only kClient sets the mark; kCreate, kStart and kGone leave it
        // clear.
        bool engineFailed;
        std::vector<std::string> calls;
        // Unset means no error output was pushed. An empty string means one was pushed with no
        // text, as when the compiler's client cannot start.
        std::optional<std::string> compilerPush;
    } cases[] = {
        {"runs",
         {},
         {"/bin/sh", "-c", "echo hi"},
         {},
         {},
         {},
         true,
         "completed",
         "hi\n",
         false,
         {"leftovers with container"},
         {}},
        {"compiles and runs",
         compiles,
         {"/bin/sh", "-c", "echo hi"},
         {},
         {},
         {},
         true,
         "completed",
         "hi\n",
         false,
         {"remove fake-compile", "leftovers with container"},
         {}},
        {"source not written",
         compiles,
         {},
         Error{"open /w/code.c: permission denied"},
         {},
         {},
         true,
         "failed",
         "Failed to write code file: open /w/code.c: permission denied",
         false,
         {},
         {}},
        {"compiler fails",
         {"/bin/sh", "-c", "echo bad >&2; exit 1"},
         {},
         {},
         {},
         {},
         true,
         "failed",
         "Compilation error:\nbad\n",
         false,
         {"inspect fake-compile", "remove fake-compile"},
         "bad\n"},
        {"compiler's client cannot start",
         compiles,
         {},
         {},
         StepError{Kind::kClient, "exec: x"},
         {},
         true,
         "failed",
         "Compilation error:\n",
         true,
         {},
         ""},
        {"compile step's stop cannot be prepared",
         compiles,
         {},
         {},
         StepError{Kind::kCreate, "execution environment: memfd_create: too many open files"},
         {},
         true,
         "failed",
         "Failed to create execution environment: memfd_create: too many open files",
         false,
         {},
         {}},
        {"run step's pipe cannot be made",
         {},
         {},
         {},
         {},
         StepError{Kind::kCreate, "stdin pipe: pipe2: too many open files"},
         true,
         "failed",
         "Failed to create stdin pipe: pipe2: too many open files",
         false,
         {},
         {}},
        {"run step's client cannot start",
         compiles,
         {},
         {},
         {},
         StepError{Kind::kClient, "exec: \"docker\": not found"},
         true,
         "failed",
         "Failed to start process: exec: \"docker\": not found",
         true,
         {"remove fake-compile"},
         {}},
        {"run step's stop cannot be prepared",
         {},
         {},
         {},
         {},
         StepError{Kind::kStart, "memfd_create: too many open files"},
         true,
         "failed",
         "Failed to start process: memfd_create: too many open files",
         false,
         {},
         {}},
        {"compile step gone",
         compiles,
         {},
         {},
         StepError{Kind::kGone, "no answer"},
         {},
         false,
         "running",
         "",
         false,
         {},
         {}},
        {"run step gone after compiling",
         compiles,
         {},
         {},
         {},
         StepError{Kind::kGone, "its client ended"},
         false,
         "running",
         "",
         false,
         {"remove fake-compile"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeSandbox fake(c.run, c.compile);
        fake.writeError = c.writeError;
        fake.compileError = c.compileError;
        fake.runError = c.runError;
        config::LanguageConfig row;
        row.FileExt = ".c";
        row.TimeoutSec = 30;
        if (!c.compile.empty()) {
            // Only makes the row have a compile step. The fake runs its own compile command, so
            // "cc" is not executed.
            row.CompileCommand = {"cc"};
        }
        testing::RecordingHost host;
        store::Submission submission({.ID = "r-1", .Code = "int main;", .Status = "running"});
        // The outer optional is empty when a step was gone; the value inside is the aftercare,
        // which may itself be empty.
        auto ran = RunInSandbox(fake, submission, row, host);
        ASSERT_EQ(ran.has_value(), c.ran);
        // Without this call the "runs" row would show no calls at all, since "leftovers with
        // container" is noted by the aftercare itself.
        if (ran && *ran) {
            (*ran)();
        }
        const auto result = submission.Snapshot();
        EXPECT_EQ(result.Status, c.status);
        EXPECT_EQ(result.Output, c.output);
        EXPECT_EQ(submission.EngineFailed(), c.engineFailed);
        EXPECT_EQ(fake.Calls(), c.calls);
        std::optional<std::string> pushed;
        for (const auto& push : host.pushes()) {
            // The type is tested first because std::get throws if the content holds another
            // alternative. The program's own "hi\n" is not an error output and is passed over.
            if (push.message.Type == "output" &&
                std::get<models::OutputMessage>(push.message.Content).IsError) {
                pushed = std::get<models::OutputMessage>(push.message.Content).Text;
            }
        }
        EXPECT_EQ(pushed, c.compilerPush);
        // The source is written before any step starts, so it is present even in rows where the
        // compile step fails or is gone. A refused write records nothing.
        if (!c.writeError) {
            EXPECT_EQ(fake.Sources(),
                      (std::map<std::string, std::string>{{"code.c", "int main;"}}));
        }
    }
}

// A compile step at the language's limit is stopped, not merely removed, and the run never
// starts; a class-named source is written under its class's name.
TEST(RunInSandbox, CompileStepAtItsLimitIsStopped) {
    // With exec, sleep replaces the shell, so ending the step leaves no child holding its output
    // open.
    testing::FakeSandbox fake({"/bin/sh", "-c", "echo never"}, {"/bin/sh", "-c", "exec sleep 30"});
    config::LanguageConfig row;
    row.FileExt = ".java";
    row.SourceNamedByClass = true;
    row.TimeoutSec = 1;
    row.CompileCommand = {"javac"};
    testing::RecordingHost host;
    store::Submission submission(
        {.ID = "r-2", .Code = "public class Main {}", .Status = "running"});
    auto ran = RunInSandbox(fake, submission, row, host);
    ASSERT_TRUE(ran.has_value());
    const auto result = submission.Snapshot();
    EXPECT_EQ(result.Status, "failed");
    // The compiler printed nothing, so its empty text sits between the heading's line feed and the
    // one that opens the time limit message, which makes the blank line.
    EXPECT_EQ(result.Output, "Compilation error:\n\nCompilation timed out after 1s");
    // No "inspect" and no "remove" either, unlike a compiler that fails by itself. The fake does
    // not note StartRun, so it is the output without "never" that shows the run did not start.
    EXPECT_EQ(fake.Calls(), std::vector<std::string>{"stop fake-compile"});
    EXPECT_EQ(fake.Sources().count("Main.java"), 1u);
}

}  // namespace
}  // namespace tavrel::engine
