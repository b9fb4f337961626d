#include "engine/supervised_execution.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "config/run_limits.hpp"
#include "engine/runners.hpp"
#include "fake_sandbox.hpp"
#include "recording_host.hpp"
#include "sandbox/containers.hpp"
#include "sandbox/docker_sandbox.hpp"
#include "sandbox/owner.hpp"
#include "sandbox/process.hpp"
#include "sandbox/workspace.hpp"
#include "sanitizers.hpp"
#include "utils/logger.hpp"

namespace tavrel::engine {
using store::Submission;
using testing::FakeSandbox;
using namespace sandbox;  // NOLINT: the sandbox is what these runs are about
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Real run steps of the python image, supervised with a host that records every push.
class SupervisedExecution : public ::testing::Test {
  protected:
    void SetUp() override {
        utils::SetupLogging();  // as the service does, before any thread of a run logs
        auto created = Workspace::Create("python", "supervised");
        ASSERT_TRUE(created.ok()) << created.error().message;
        workspace_.emplace(std::move(created).value());
    }

    // A run step planned in a sandbox, started by run().
    struct Planned {
        std::unique_ptr<sandbox::Sandbox> sandbox;
        std::string containerName;  // of a real container, else empty
        std::string cgroupParent;
    };

    // A python run step in a sandbox of the real engine.
    static Planned python(const std::string& code) {
        const auto row = config::getLanguageConfigs().at("python");
        auto made =
            ColdSandbox::Create(row, "python", "supervised", meter(), config::RowBounds(row));
        EXPECT_TRUE(made.ok()) << made.error().message;
        auto written = made.value()->WriteSource("code.py", code);
        EXPECT_TRUE(written.ok());
        const auto environment = made.value()->Environment();
        return {std::move(made).value(), environment.containerName, environment.cgroupParent};
    }

    // This host's engine's meter, asked for once.
    static const sandbox::UsageMeter& meter() {
        static const sandbox::UsageMeter meter = [] {
            const auto cgroups = sandbox::EngineCgroupSetup();
            return sandbox::UsageMeter::For(cgroups.driver, cgroups.version);
        }();
        return meter;
    }

    // A run step without a container, for what supervision does whatever the program runs in.
    static Planned shell(const std::string& script) { return local({"/bin/sh", "-c", script}); }
    static Planned local(std::vector<std::string> argv) {
        return {std::make_unique<testing::FakeSandbox>(std::move(argv)), "", ""};
    }

    models::CodeSubmission run(const Planned& command, std::string input = "",
                               config::Duration timeout = 60s, bool closeInput = false) {
        Submission submission({.ID = "sup-1",
                               .Input = std::move(input),
                               .Status = "running",
                               .CloseInput = closeInput});
        auto started = command.sandbox->StartRun("");
        if (auto* failed = std::get_if<StepError>(&started)) {
            ADD_FAILURE() << "not started: " << failed->message;
            return submission.Snapshot();
        }
        current_ = &submission;
        auto aftercare = executeWithIO(*command.sandbox, std::get<StartedStep>(std::move(started)),
                                       submission, timeout, host_);
        current_ = nullptr;
        if (aftercare) {
            aftercare();
        }
        return submission.Snapshot();
    }

    // Records, for each "error" push, the status and output the record had at that moment.
    void watchRecordAtErrorPushes() {
        host_.onPush = [this](const models::WebSocketMessage& message) {
            Submission* current = current_.load();
            if (message.Type == "error" && current != nullptr) {
                std::lock_guard lock(seenMutex_);
                seenAtError_.push_back(current->Snapshot());
            }
        };
    }
    std::vector<models::CodeSubmission> seenAtError() {
        std::lock_guard lock(seenMutex_);
        return seenAtError_;
    }

    // The texts of the "output" pushes, in order, with their stream flags.
    std::vector<models::OutputMessage> outputs() const {
        std::vector<models::OutputMessage> out;
        for (const auto& push : host_.pushes()) {
            if (push.message.Type == "output") {
                out.push_back(std::get<models::OutputMessage>(push.message.Content));
            }
        }
        return out;
    }
    std::vector<models::ErrorMessage> errors() const {
        std::vector<models::ErrorMessage> out;
        for (const auto& push : host_.pushes()) {
            if (push.message.Type == "error") {
                out.push_back(std::get<models::ErrorMessage>(push.message.Content));
            }
        }
        return out;
    }
    static std::string joined(const std::vector<models::OutputMessage>& chunks) {
        std::string text;
        for (const auto& chunk : chunks) {
            text += chunk.Text;
        }
        return text;
    }

    std::atomic<Submission*> current_{nullptr};
    std::mutex seenMutex_;  // guards seenAtError_
    std::vector<models::CodeSubmission> seenAtError_;

    static bool containerExists(const std::string& name) {
        auto listed =
            RunCombined({"docker", "ps", "-a", "-q", "--filter", "name=^" + name + "$"}, 4096);
        EXPECT_TRUE(listed.Status().ok()) << listed.output;
        return !listed.output.empty();
    }

    std::optional<Workspace> workspace_;
    testing::RecordingHost host_;
};

TEST_F(SupervisedExecution, LargeWriteArrivesInChunksOfAtMost1024Bytes) {
    auto result = run(shell("head -c 3000 /dev/zero | tr '\\0' a"));
    EXPECT_EQ(result.Status, "completed");
    EXPECT_EQ(result.Output, std::string(3000, 'a'));
    const auto chunks = outputs();
    EXPECT_GE(chunks.size(), 3u);
    for (const auto& chunk : chunks) {
        EXPECT_LE(chunk.Text.size(), 1024u);
        EXPECT_FALSE(chunk.IsError);
    }
    EXPECT_EQ(joined(chunks), result.Output);
    for (const auto& push : host_.pushes()) {
        EXPECT_EQ(push.id, "sup-1");
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(SupervisedExecution, StandardErrorIsMarkedLiveButNotInOutput) {
    auto result = run(shell("echo oops >&2"));
    EXPECT_EQ(result.Status, "completed");
    EXPECT_EQ(result.Output, "oops\n");
    const auto chunks = outputs();
    ASSERT_FALSE(chunks.empty());
    for (const auto& chunk : chunks) {
        EXPECT_TRUE(chunk.IsError);
    }
    EXPECT_EQ(joined(chunks), "oops\n");
}

TEST_F(SupervisedExecution, InitialInputGetsOneLineFeedAndEmptyInputWritesNothing) {
    const struct {
        std::string input;
        int lines;  // read by the program
        std::string output;
    } cases[] = {
        {"5", 1, "[5]\n"},
        {"a\n", 2, "[a]\n[]\n"},
        {"x\ny", 2, "[x]\n[y]\n"},
    };
    for (const auto& c : cases) {
        auto result = run(shell("for i in $(seq " + std::to_string(c.lines) +
                                "); do IFS= read -r line; echo \"[$line]\"; done"),
                          c.input);
        EXPECT_EQ(result.Status, "completed");
        EXPECT_EQ(result.Output, c.output) << c.input;
    }
    // Nothing written: the program sees no data before the limit.
    auto silent = run(shell("IFS= read -r line; echo \"[$line]\""), "", 1s);
    EXPECT_EQ(silent.Status, "failed");
    EXPECT_EQ(silent.Output, "\nExecution timed out after 1s");
}

TEST_F(SupervisedExecution, TerminalItemsFollowTheInitialInputInOrder) {
    const auto command = shell("for i in 1 2 3; do read -r line; echo \"got $line\"; done");
    std::thread feeder([&] {
        std::shared_ptr<InputQueue> queue;
        while (!(queue = host_.queue("sup-1"))) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(queue->TryOffer("second"));
        EXPECT_TRUE(queue->TryOffer("third"));
    });
    auto result = run(command, "first");
    feeder.join();
    EXPECT_EQ(result.Status, "completed");
    EXPECT_EQ(result.Output, "got first\ngot second\ngot third\n");
    EXPECT_EQ(host_.queue("sup-1"), nullptr);  // unregistered at the end
}

// The end of input reaches the program after everything queued before it; what comes after it
// is not written, and each such item is told so.
TEST_F(SupervisedExecution, EndOfInputClosesStandardInputAfterTheItemsBeforeIt) {
    const auto command = shell("cat; echo \"[end]\"; sleep 1");
    std::thread feeder([&] {
        std::shared_ptr<InputQueue> queue;
        while (!(queue = host_.queue("sup-1"))) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(queue->TryOffer("second"));
        EXPECT_TRUE(queue->TryOfferEnd());
        while (outputs().empty() || joined(outputs()).find("[end]") == std::string::npos) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(queue->TryOffer("late"));
        EXPECT_TRUE(queue->TryOfferEnd());
    });
    auto result = run(command, "first", 10s);
    feeder.join();
    EXPECT_EQ(result.Status, "completed");
    EXPECT_EQ(result.Output, "first\nsecond\n[end]\n");
    const auto reported = errors();
    ASSERT_EQ(reported.size(), 2u);
    for (const auto& error : reported) {
        EXPECT_EQ(error.ErrorType, "input_error");
        EXPECT_EQ(error.Message, "Input is closed");
    }
}

TEST_F(SupervisedExecution, CloseInputEndsStandardInputRightAfterTheInitialInput) {
    const struct {
        std::string input;
        std::string output;
    } cases[] = {
        {"a\nb", "a\nb\n[eof]\n"},
        {"", "[eof]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto result = run(shell("cat; echo \"[eof]\""), c.input, 10s, true);
        EXPECT_EQ(result.Status, "completed");
        EXPECT_EQ(result.Output, c.output);
    }
}

TEST_F(SupervisedExecution, NonZeroExitFailsKeepingTheOutputAndPushesNoError) {
    auto result = run(shell("echo partial; exit 3"));
    EXPECT_EQ(result.Status, "failed");
    EXPECT_EQ(result.Output, "partial\n");
    EXPECT_TRUE(errors().empty());

    auto quiet = run(shell("true"));
    EXPECT_EQ(quiet.Status, "completed");
    EXPECT_EQ(quiet.Output, "");
}

TEST_F(SupervisedExecution, TimeLimitStopsTheContainerAndReportsTheDuration) {
    const auto command = python("import time\nprint('started')\ntime.sleep(120)\n");
    watchRecordAtErrorPushes();
    const auto began = Clock::now();
    // Wide enough that a loaded engine still starts the program well before the limit.
    auto result = run(command, "", 8s);
    const auto took = Clock::now() - began;
    EXPECT_EQ(result.Status, "failed");
    EXPECT_EQ(result.Output, "started\n\nExecution timed out after 8s");
    EXPECT_GE(took, 8s);
    EXPECT_LT(took, 20s);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].ErrorType, "timeout");
    EXPECT_EQ(errors()[0].Message, "Execution timed out after 8s");
    EXPECT_EQ(joined(outputs()), "started\n");
    EXPECT_FALSE(containerExists(command.containerName));
    // A client that fetches the result on hearing of the limit finds it final.
    ASSERT_EQ(seenAtError().size(), 1u);
    EXPECT_EQ(seenAtError()[0].Status, "failed");
    EXPECT_EQ(seenAtError()[0].Output, result.Output);
}

// At the time limit with every descriptor the process may open in use (a flood of connections,
// a leak), the container is still stopped: what its removal needs was opened with the run.
TEST_F(SupervisedExecution, TimeLimitStopsTheContainerWhenNoDescriptorIsLeft) {
    if (tavrel::testing::kAddressSanitizer) {
        GTEST_SKIP() << "the sanitizer's own checks need descriptors";
    }
    const auto command = python("import time\nprint('started', flush=True)\ntime.sleep(120)\n");
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    std::vector<UniqueFd> hoard;  // the reader's while the run lives, the test's after
    host_.onPush = [&](const models::WebSocketMessage& message) {
        if (message.Type != "output" || !hoard.empty()) {
            return;
        }
        rlimit low = before;
        low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 4096);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        while (true) {
            UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!fd.valid()) {
                EXPECT_EQ(errno, EMFILE);
                break;
            }
            hoard.push_back(std::move(fd));
        }
    };
    // Wide enough that a loaded engine still starts the program well before the limit.
    auto result = run(command, "", 8s);
    const bool exhausted = !hoard.empty();
    hoard.clear();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_TRUE(exhausted);
    EXPECT_EQ(result.Status, "failed");
    EXPECT_EQ(result.Output, "started\n\nExecution timed out after 8s");
    const bool left = containerExists(command.containerName);
    EXPECT_FALSE(left);
    if (left) {  // not left behind for other tests
        (void)RunCombined({"docker", "rm", "-f", command.containerName}, 4096);
        meter().Release(command.cgroupParent);
    }
}

// An engine cannot be made to refuse a removal on demand, so a stand-in client refuses the
// first four, each after 4 s (16 s of failures in all); the fifth goes to the real engine.
TEST_F(SupervisedExecution, TheStopAtTheLimitIsTriedAgainUntilTheContainerIsGone) {
    auto docker = FindExecutable("docker");
    ASSERT_TRUE(docker.ok());
    const std::string bin = workspace_->Root() + "/bin";
    const std::string count = workspace_->Root() + "/removals";
    std::filesystem::create_directory(bin);
    std::ofstream(bin + "/docker")
        << "#!/bin/sh\n"
           "if [ \"$1\" = rm ]; then\n"
           "  n=$(cat '"
        << count << "' 2>/dev/null || echo 0)\n"
        << "  echo $((n + 1)) > '" << count << "'\n"
        << "  if [ \"$n\" -lt 4 ]; then sleep 4; echo refused >&2; exit 1; fi\n"
           "fi\n"
           "exec '"
        << docker.value() << "' \"$@\"\n";
    std::filesystem::permissions(bin + "/docker", std::filesystem::perms::owner_all);
    const auto command = python("import time\nprint('started', flush=True)\ntime.sleep(120)\n");
    const std::string path = std::getenv("PATH");
    ASSERT_EQ(setenv("PATH", (bin + ":" + path).c_str(), 1), 0);
    auto result = run(command, "", 5s);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(result.Status, "failed");
    std::string removals;
    std::ifstream(count) >> removals;
    EXPECT_EQ(removals, "5");
    const bool left = containerExists(command.containerName);
    EXPECT_FALSE(left);
    if (left) {  // not left behind for other tests
        (void)RunCombined({"docker", "rm", "-f", command.containerName}, 4096);
        meter().Release(command.cgroupParent);
    }
}

// The limit holds whatever the program does with its input. Standard input stays open for
// terminal input, so a program that reads to its end runs into the limit.
TEST_F(SupervisedExecution, TimeLimitHoldsWhateverTheProgramDoesWithItsInput) {
    const struct {
        const char* name;
        const char* script;
        std::string input;
        std::string output;
    } cases[] = {
        {"reads to the end", "cat > /dev/null; echo done", "some input", ""},
        {"never reads 8 MiB", "exec sleep 120", std::string(8 << 20, 'x'), ""},
        {"prints, then waits", "echo started; exec sleep 120", "", "started\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto began = Clock::now();
        auto result = run(shell(c.script), c.input, 1s);
        EXPECT_LT(Clock::now() - began, 10s);
        EXPECT_EQ(result.Status, "failed");
        EXPECT_EQ(result.Output, c.output + "\nExecution timed out after 1s");
    }
}

TEST_F(SupervisedExecution, EndlessOutputStopsAtTheLimitAndRemovesTheContainer) {
    const auto command = python("while True:\n    print('y' * 999)\n");
    watchRecordAtErrorPushes();
    auto result = run(command);
    const std::string suffix = "\nOutput limit exceeded";
    EXPECT_EQ(result.Status, "failed");
    ASSERT_EQ(result.Output.size(), kOutputLimitBytes + suffix.size());
    EXPECT_TRUE(result.Output.ends_with(suffix));
    std::string expected;
    while (expected.size() < kOutputLimitBytes) {
        expected += std::string(999, 'y') + "\n";
    }
    expected.resize(kOutputLimitBytes);
    EXPECT_EQ(result.Output.substr(0, kOutputLimitBytes), expected);
    EXPECT_EQ(joined(outputs()), expected);  // live output up to the limit, none beyond
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].ErrorType, "output_limit");
    EXPECT_EQ(errors()[0].Message, "Output limit exceeded");
    EXPECT_FALSE(containerExists(command.containerName));
    ASSERT_EQ(seenAtError().size(), 1u);
    EXPECT_EQ(seenAtError()[0].Status, "failed");
    EXPECT_EQ(seenAtError()[0].Output, result.Output);
}

// A run killed for memory and one that ends with the status of a SIGKILL both exit 137; only the
// engine can tell them apart, and it is asked with the docker client alone, so a host without
// other tools neither misses the memory limit nor blames the engine. (The program is its
// container's init process, which its own SIGKILL cannot reach, so it exits with the status.)
TEST_F(SupervisedExecution, OnlyTheEngineTellsAMemoryKillFromAnyOtherKill) {
    auto docker = FindExecutable("docker");
    ASSERT_TRUE(docker.ok());
    const std::string bin = workspace_->Root() + "/bin";
    std::filesystem::create_directory(bin);
    std::filesystem::create_symlink(docker.value(), bin + "/docker");
    const std::string path = std::getenv("PATH");
    ASSERT_EQ(setenv("PATH", bin.c_str(), 1), 0);
    watchRecordAtErrorPushes();
    const auto bomb = python("print('allocating', flush=True)\nx = bytearray(400 * 1024 * 1024)\n");
    auto killed = run(bomb);
    const auto own = python("import os\nprint('bye', flush=True)\nos._exit(128 + 9)\n");
    const std::size_t errorsBefore = errors().size();
    auto self = run(own);
    setenv("PATH", path.c_str(), 1);

    EXPECT_EQ(killed.Status, "failed");
    EXPECT_EQ(killed.Output, "allocating\n\nMemory limit exceeded");
    EXPECT_EQ(killed.ExitCode, 137);
    ASSERT_EQ(errorsBefore, 1u);
    EXPECT_EQ(errors()[0].ErrorType, "memory_limit");
    EXPECT_EQ(errors()[0].Message, "Memory limit exceeded");
    ASSERT_EQ(seenAtError().size(), 1u);  // recorded before the push
    EXPECT_EQ(seenAtError()[0].Output, killed.Output);
    EXPECT_FALSE(containerExists(bomb.containerName));

    EXPECT_EQ(self.Status, "failed");
    EXPECT_EQ(self.Output, "bye\n");
    EXPECT_EQ(self.ExitCode, 137);
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_FALSE(containerExists(own.containerName));
}

// What a finished run used, read from its control group once it has gone: a program that
// touches 50 MiB peaks above that and below its 100m limit, and burns measurable CPU.
TEST_F(SupervisedExecution, FinishedRunsReportTheirExitCodeCpuTimeAndPeakMemory) {
    const auto busy = python(
        "x = bytearray(50 * 1024 * 1024)\n"
        "for i in range(0, len(x), 4096):\n    x[i] = 1\n"
        "print(sum(range(3_000_000)))\n");
    auto result = run(busy);
    EXPECT_EQ(result.Status, "completed");
    EXPECT_EQ(result.Output, "4499998500000\n");
    EXPECT_EQ(result.ExitCode, 0);
    if (!meter().On()) {
        GTEST_SKIP() << "this host's engine cannot be measured from here";
    }
    ASSERT_TRUE(result.PeakMemory.has_value());
    EXPECT_GT(*result.PeakMemory, 50 << 20);
    EXPECT_LT(*result.PeakMemory, 100 << 20);
    ASSERT_TRUE(result.CPUTime.has_value());
    EXPECT_GT(*result.CPUTime, 0.01);
    EXPECT_LT(*result.CPUTime, 30.0);
    // The parent group goes with the container.
    EXPECT_FALSE(std::filesystem::exists("/sys/fs/cgroup/memory" + busy.cgroupParent));
    EXPECT_FALSE(std::filesystem::exists("/sys/fs/cgroup" + busy.cgroupParent));

    const auto failing = python("import sys\nsys.exit(3)\n");
    auto three = run(failing);
    EXPECT_EQ(three.Status, "failed");
    EXPECT_EQ(three.ExitCode, 3);
    EXPECT_TRUE(three.PeakMemory.has_value());
    EXPECT_FALSE(containerExists(failing.containerName));

    // A run cut short by its limit has no exit code of its own, but what it used so far.
    const auto spinning = python("while True:\n    pass\n");
    auto limited = run(spinning, "", 5s);
    EXPECT_EQ(limited.Status, "failed");
    EXPECT_FALSE(limited.ExitCode.has_value());
    ASSERT_TRUE(limited.CPUTime.has_value());
    EXPECT_GT(*limited.CPUTime, 0.0);
}

// Through the docker client a program's closed stdin is not seen (the client keeps reading), so
// this case runs a local program directly.
TEST_F(SupervisedExecution, ItemThatCannotBeWrittenIsReportedAndTheNextIsTriedToo) {
    const auto command = local({"/bin/sh", "-c", "exec 0<&-; echo closed; sleep 2"});
    std::thread feeder([&] {
        std::shared_ptr<InputQueue> queue;
        while (!(queue = host_.queue("sup-1")) || outputs().empty()) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(queue->TryOffer("one"));
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(queue->TryOffer("two"));
    });
    auto result = run(command, "", 10s);
    feeder.join();
    EXPECT_EQ(result.Status, "completed");
    EXPECT_EQ(result.Output, "closed\n");
    const auto reported = errors();
    ASSERT_EQ(reported.size(), 2u);
    for (const auto& error : reported) {
        EXPECT_EQ(error.ErrorType, "input_error");
        EXPECT_EQ(error.Message, "Failed to send input to process");
    }
}

// What the engine makes of a run's end, by what the client's exit status was and what the
// container engine says of the container: only 137 and 125 ask it, the memory limit is the
// out-of-memory mark alone, and an end the engine cannot tell is the client's, or the engine's
// loss when it no longer answers.
TEST(EndOfRun, DecidedByTheExitStatusAndWhatTheEngineTells) {
    utils::SetupLogging();  // as the service does, before any thread of a run logs
    using sandbox::ContainerEnd;
    const std::string run = FakeSandbox::kRunContainer;
    const struct Case {
        const char* name;
        int exit;
        std::optional<ContainerEnd> end;
        bool engineAnswers;
        const char* status;
        std::string output;
        std::optional<int> exitCode;
        bool engineFailed;
        std::vector<std::string> calls;
        const char* errorPush;
    } cases[] = {
        {"success", 0, std::nullopt, true, "completed", "out\n", 0, false, {}, nullptr},
        {"program's own status", 3, std::nullopt, true, "failed", "out\n", 3, false, {}, nullptr},
        {"memory limit",
         137,
         ContainerEnd{"exited", 137, true},
         true,
         "failed",
         "out\n\nMemory limit exceeded",
         137,
         false,
         {"inspect " + run},
         "memory_limit"},
        {"killed, not for memory",
         137,
         ContainerEnd{"exited", 137, false},
         true,
         "failed",
         "out\n",
         137,
         false,
         {"inspect " + run},
         nullptr},
        {"125 from the program",
         125,
         ContainerEnd{"exited", 125, false},
         true,
         "failed",
         "out\n",
         125,
         false,
         {"inspect " + run},
         nullptr},
        {"125 from the client",
         125,
         ContainerEnd{"created", 0, false},
         true,
         "failed",
         "out\n",
         std::nullopt,
         true,
         {"inspect " + run},
         nullptr},
        {"137, the engine cannot tell",
         137,
         std::nullopt,
         true,
         "failed",
         "out\n",
         std::nullopt,
         false,
         {"inspect " + run, "engine"},
         nullptr},
        {"125, the engine cannot tell",
         125,
         std::nullopt,
         true,
         "failed",
         "out\n",
         std::nullopt,
         true,
         {"inspect " + run, "engine"},
         nullptr},
        {"no answer from the engine",
         137,
         std::nullopt,
         false,
         "failed",
         "out\n\nContainer engine unavailable: the run was stopped",
         std::nullopt,
         true,
         {"inspect " + run, "engine"},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSandbox fake({"/bin/sh", "-c", "echo out; exit " + std::to_string(c.exit)});
        fake.end = c.end;
        fake.engineAnswers = c.engineAnswers;
        testing::RecordingHost host;
        Submission submission({.ID = "end-1", .Status = "running"});
        auto started = fake.StartRun("");
        ASSERT_TRUE(std::holds_alternative<StartedStep>(started));
        auto aftercare =
            executeWithIO(fake, std::get<StartedStep>(std::move(started)), submission, 30s, host);
        const auto result = submission.Snapshot();
        EXPECT_EQ(result.Status, c.status);
        EXPECT_EQ(result.Output, c.output);
        EXPECT_EQ(result.ExitCode, c.exitCode);
        EXPECT_EQ(result.CPUTime, std::optional<double>(1.5));
        EXPECT_EQ(submission.EngineFailed(), c.engineFailed);
        EXPECT_EQ(fake.Calls(), c.calls);
        std::vector<std::string> pushedErrors;
        for (const auto& push : host.pushes()) {
            if (push.message.Type == "error") {
                pushedErrors.push_back(
                    std::get<models::ErrorMessage>(push.message.Content).ErrorType);
            }
        }
        EXPECT_EQ(pushedErrors,
                  c.errorPush ? std::vector<std::string>{c.errorPush} : std::vector<std::string>{});
        EXPECT_EQ(result.PeakMemory, std::optional<std::int64_t>(4096));
        ASSERT_TRUE(aftercare);
        aftercare();
        EXPECT_EQ(fake.Calls().back(), "leftovers with container");
    }
}

// A run cut short at a limit has its container stopped before anything else is asked of the
// sandbox, and the aftercare then has only the control group left to remove.
TEST(EndOfRun, CutShortTheContainerIsStoppedAndNotLeftToTheAftercare) {
    utils::SetupLogging();  // as the service does, before any thread of a run logs
    const struct {
        const char* name;
        const char* script;
        config::Duration timeout;
        const char* tail;
    } cases[] = {
        {"time limit", "echo started; exec sleep 30", 1s,
         "started\n\nExecution timed out after 1s"},
        {"output limit", "exec yes", 30s, "\nOutput limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSandbox fake({"/bin/sh", "-c", c.script});
        testing::RecordingHost host;
        Submission submission({.ID = "cut-1", .Status = "running"});
        auto started = fake.StartRun("");
        ASSERT_TRUE(std::holds_alternative<StartedStep>(started));
        auto aftercare = executeWithIO(fake, std::get<StartedStep>(std::move(started)), submission,
                                       c.timeout, host);
        const auto result = submission.Snapshot();
        EXPECT_EQ(result.Status, "failed");
        EXPECT_TRUE(result.Output.ends_with(c.tail)) << result.Output.substr(0, 80);
        EXPECT_EQ(result.ExitCode, std::nullopt);
        ASSERT_TRUE(aftercare);
        aftercare();
        EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"stop fake-run", "leftovers"}));
    }
}

}  // namespace
}  // namespace tavrel::engine
