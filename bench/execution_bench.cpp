// Execution overhead. (1) Python hello world through the engine (submit to "completed"; its
// executionTime) against the same `docker run` command line run bare with --rm and without the
// measurement flag, as a ratio; once with the usage meter (exit code, CPU time, peak memory, and
// the container kept until the engine has been asked) and once without it, so that the
// measurement's own cost shows as a third ratio. Medians of 15 alternating runs. (2) Completed runs
// per second with 8 workers against 8 parallel bare loops that also pause 5 s after each run, as
// the workers do. (3) Python hello world on a pseudo-terminal ("tty") against the same on pipes,
// submit to the recorded end, as a ratio; medians of 15 alternating runs.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "engine/runners.hpp"
#include "executor/code_executor.hpp"
#include "median.hpp"
#include "sandbox/owner.hpp"
#include "sandbox/process.hpp"
#include "sandbox/workspace.hpp"

namespace {

using namespace tavrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kHello = "print('Hello, World!')\n";

std::shared_ptr<const config::Config> configWith(std::int64_t workers) {
    auto config = std::make_shared<config::Config>();
    config->Executor.ConcurrentExecutions = workers;
    config->Executor.QueueCapacity = 1000;
    config->Languages = config::getLanguageConfigs();
    return config;
}

// Seconds for one bare run of the command line the engine builds for a Python submission.
double bareRun(const config::Config& config) {
    const auto& language = config.Languages.at("python");
    auto workspace = sandbox::Workspace::Create("python", "bench");
    if (!workspace) {
        std::cerr << "workspace: " << workspace.error().message << "\n";
        std::exit(1);
    }
    std::ofstream(workspace.value().Path() + "/code.py") << kHello;
    sandbox::ExecutionEnvironment environment{workspace.value().Path(),
                                              sandbox::NewContainerName().value(),
                                              sandbox::ThisProcess().value().Tag(), ""};
    auto command = sandbox::RunCommandLine(environment, language, "");
    // Without a meter nothing asks about the container afterwards, so the engine removes it.
    command.args.insert(command.args.begin() + 2, "--rm");
    const auto started = Clock::now();
    auto run = sandbox::RunCombined(command.args, 1 << 20);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!run.Status() || run.output != "Hello, World!\n") {
        std::cerr << "bare run failed: " << run.output << "\n";
        std::exit(1);
    }
    return seconds;
}

std::vector<store::SubmissionPtr> submitHellos(executor::CodeExecutor& engine, int count,
                                               bool tty = false) {
    std::vector<store::SubmissionPtr> submissions;
    for (int i = 0; i < count; ++i) {
        models::CodeSubmission record;
        record.ID = "bench-" + std::to_string(i);
        record.Code = kHello;
        record.Language = "python";
        record.Tty = tty;
        submissions.push_back(std::make_shared<store::Submission>(std::move(record)));
        (void)engine.SubmitCodeAsync(submissions.back(), [](const std::string&) {});
    }
    return submissions;
}

void waitAll(const std::vector<store::SubmissionPtr>& submissions) {
    for (const auto& s : submissions) {
        while (s->Read([](const models::CodeSubmission& r) { return r.ExecutionTime == 0.0; })) {
            std::this_thread::sleep_for(5ms);
        }
        if (s->Snapshot().Status != "completed") {
            std::cerr << "run failed: " << s->Snapshot().Output << "\n";
            std::exit(1);
        }
    }
}

using tavrel::bench::Median;

}  // namespace

int main() {
    constexpr int kRuns = 15;
    auto single = configWith(1);
    (void)bareRun(*single);  // warm the image's pages

    // (1) One at a time, alternating, so all three see the same machine state.
    std::vector<double> bare;
    std::vector<double> measured;
    std::vector<double> unmeasured;
    {
        constexpr auto kPause = 1s;
        auto withMeter =
            executor::CodeExecutor::NewCodeExecutor(single, engine::MeasuredExecution(), kPause);
        auto withoutMeter = executor::CodeExecutor::NewCodeExecutor(
            single,
            [](const config::Config& config, store::Submission& submission,
               engine::ExecutionHost& host) {
                return engine::executeCode(config, submission, host);
            },
            kPause);
        for (int i = 0; i < kRuns; ++i) {
            bare.push_back(bareRun(*single));
            for (auto [executor, times] : {std::pair{withMeter.get(), &measured},
                                           std::pair{withoutMeter.get(), &unmeasured}}) {
                auto submissions = submitHellos(*executor, 1);
                waitAll(submissions);
                auto result = submissions.front()->Snapshot();
                if (executor == withMeter.get() && (!result.ExitCode || !result.PeakMemory)) {
                    std::cerr << "measured run without figures\n";
                }
                times->push_back(result.ExecutionTime);
            }
        }
    }
    std::cout << "python hello world: executionTime median " << Median(measured) << " s measured, "
              << Median(unmeasured) << " s unmeasured, bare docker run " << Median(bare)
              << " s; ratio " << Median(measured) / Median(bare) << " measured, "
              << Median(unmeasured) / Median(bare) << " unmeasured (target <= 1.02); measurement "
              << Median(measured) / Median(unmeasured) << " (target <= 1.05)\n";

    // (3) On a terminal and on pipes, alternating; from the submit to the recorded end.
    {
        std::vector<double> onPipes;
        std::vector<double> onTerminal;
        auto executor = executor::CodeExecutor::NewCodeExecutor(single, engine::MeasuredExecution(),
                                                                std::chrono::milliseconds(100));
        for (int i = 0; i < kRuns; ++i) {
            for (auto [tty, times] : {std::pair{false, &onPipes}, std::pair{true, &onTerminal}}) {
                const auto began = Clock::now();
                auto submissions = submitHellos(*executor, 1, tty);
                waitAll(submissions);
                times->push_back(std::chrono::duration<double>(Clock::now() - began).count());
                const auto output = submissions.front()->Snapshot().Output;
                if (output != (tty ? "Hello, World!\r\n" : "Hello, World!\n")) {
                    std::cerr << "unexpected output: " << output << "\n";
                    std::exit(1);
                }
                std::this_thread::sleep_for(200ms);  // past the worker's pause
            }
        }
        std::cout << "python hello world e2e: median " << Median(onTerminal) << " s on a terminal, "
                  << Median(onPipes) << " s on pipes; ratio "
                  << Median(onTerminal) / Median(onPipes) << " (target <= 1.05)\n";
    }

    // (2) Throughput with 8 workers against 8 bare loops, both pausing 5 s after each run.
    constexpr int kWorkers = 8;
    constexpr int kPerWorker = 3;
    auto eight = configWith(kWorkers);
    auto started = Clock::now();
    {
        auto executor = executor::CodeExecutor::NewCodeExecutor(eight);
        auto submissions = submitHellos(*executor, kWorkers * kPerWorker);
        waitAll(submissions);
        // The last run of each worker is followed by its pause too.
        std::this_thread::sleep_for(5s);
    }
    const double engineSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    started = Clock::now();
    std::vector<std::thread> loops;
    for (int w = 0; w < kWorkers; ++w) {
        loops.emplace_back([&] {
            for (int i = 0; i < kPerWorker; ++i) {
                (void)bareRun(*eight);
                std::this_thread::sleep_for(5s);
            }
        });
    }
    for (auto& loop : loops) {
        loop.join();
    }
    const double bareSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double runs = kWorkers * kPerWorker;
    std::cout << "8 workers: " << runs / engineSeconds
              << " runs/s, 8 bare loops: " << runs / bareSeconds << " runs/s, ratio "
              << bareSeconds / engineSeconds << " (target >= 0.95)\n";
    return 0;
}
