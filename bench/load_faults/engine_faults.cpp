// Runs stopped, warm sandboxes killed and compiles measured under faults of the engine's own
// resources.
#include "load_faults/scenarios.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api_service.hpp"
#include "config/run_limits.hpp"
#include "engine/runners.hpp"
#include "engine/supervised_execution.hpp"
#include "http_client.hpp"
#include "sandbox/commands.hpp"
#include "sandbox/docker_sandbox.hpp"
#include "sandbox/owner.hpp"
#include "sandbox/process.hpp"
#include "sandbox/warm_pool.hpp"
#include "sandbox/workspace.hpp"
#include "server_process.hpp"

namespace tavrel::bench {
namespace {

// A host for runs without terminals: it calls `onOutput` at the first output push and notes when
// the time limit was pushed.
class QuietHost final : public tavrel::engine::ExecutionHost {
  public:
    // May be called from several threads. `exchange` returns the old value, so `onOutput` runs for
    // the first output message only; the type is tested first so that other messages leave the
    // flag alone.
    void sendToTerminals(const std::string&, const tavrel::models::WebSocketMessage& m) override {
        if (m.Type == "output" && !outputSeen_.exchange(true) && onOutput) {
            onOutput();
        }
        if (m.Type == "error") {
            std::lock_guard lock(mutex_);
            limitAt_ = Clock::now();
        }
    }
    void RegisterInputChannel(const std::string&,
                              std::shared_ptr<tavrel::engine::InputQueue>) override {}
    void RemoveInputChannel(const std::string&,
                            const std::shared_ptr<tavrel::engine::InputQueue>& queue) override {
        // Registering keeps nothing, so closing the queue is all there is to do on removal.
        queue->Close();
    }
    // Stays at the clock's epoch until an error message has come; a later one overwrites the time.
    Clock::time_point limitAt() const {
        std::lock_guard lock(mutex_);
        return limitAt_;
    }
    // Set it before the run starts: it is read without the lock, and it runs on the thread that
    // pushes the output.
    std::function<void()> onOutput;

  private:
    std::atomic<bool> outputSeen_{false};
    mutable std::mutex mutex_;  // guards limitAt_
    Clock::time_point limitAt_{};
};

// Docker's name filter matches parts of names, so the anchors are needed to find exactly this one;
// -a lists stopped containers too.
bool containerListed(const std::string& name) {
    auto listed = tavrel::sandbox::RunCombined(
        {"docker", "ps", "-a", "-q", "--filter", "name=^" + name + "$"}, 4096, 30s);
    // A docker command that fails counts as "still listed", so an error can't be mistaken for a
    // removal.
    return !listed.Status() || !listed.output.empty();
}

}  // namespace

// A run at its time limit while this process has no descriptor left: seconds from the limit to
// its container's removal, which docker ps then confirms.
bool StopWithoutDescriptors() {
    const auto row = tavrel::config::getLanguageConfigs().at("python");
    auto sandbox = tavrel::sandbox::ColdSandbox::Create(row, "python", "bench", {},
                                                        tavrel::config::RowBounds(row));
    if (!sandbox ||
        !sandbox.value()
             ->WriteSource("code.py",
                           "import time\nprint('started', flush=True)\ntime.sleep(300)\n")
             .ok()) {
        return false;
    }
    const std::string name = sandbox.value()->Environment().containerName;
    auto started = sandbox.value()->StartRun("");
    if (!std::holds_alternative<tavrel::sandbox::StartedStep>(started)) {
        return false;
    }
    rlimit before{};
    getrlimit(RLIMIT_NOFILE, &before);
    std::vector<tavrel::sandbox::UniqueFd> hoard;
    QuietHost host;
    host.onOutput = [&] {
        rlimit low = before;
        low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 4096);
        setrlimit(RLIMIT_NOFILE, &low);
        for (tavrel::sandbox::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); fd.valid();
             fd = tavrel::sandbox::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))) {
            hoard.push_back(std::move(fd));
        }
    };
    tavrel::store::Submission submission(tavrel::models::CodeSubmission{.ID = "no-fds"});
    auto aftercare = tavrel::engine::executeWithIO(
        *sandbox.value(), std::get<tavrel::sandbox::StartedStep>(std::move(started)), submission,
        8s, host);
    const auto stopped = Clock::now();
    const std::size_t held = hoard.size();
    hoard.clear();
    setrlimit(RLIMIT_NOFILE, &before);
    if (aftercare) {
        aftercare();
    }
    const bool gone = !containerListed(name);
    if (!gone) {
        (void)tavrel::sandbox::RunCombined({"docker", "rm", "-f", name}, 4096, 30s);
    }
    const double seconds = std::chrono::duration<double>(stopped - host.limitAt()).count();
    std::cout << "stop without descriptors: " << held << " descriptors held by the load; "
              << "container " << (gone ? "gone" : "STILL THERE") << ", removed " << seconds
              << " s after the time limit\n";
    return held > 0 && gone;
}

// Every waiting sandbox's container killed, then as many runs at once: each result is the cold
// run's, and how long the runs took.
bool KilledWarmPool() {
    tavrel::config::Config config;
    config.Languages = tavrel::config::getLanguageConfigs();
    const std::string tag = tavrel::sandbox::ThisProcess().value().Tag();
    tavrel::sandbox::WarmPool pool(
        tavrel::sandbox::WarmPool::Settings{{{"python", 8}, {"c", 2}}, config.Languages, {}, tag});
    pool.Start();
    const auto giveUp = Clock::now() + 120s;
    // The wait counts containers, not sandboxes: twelve names for the ten sandboxes asked for.
    // After 120 s the scenario goes on with those that are ready.
    while (pool.ReadyContainers().size() < 12 && Clock::now() < giveUp) {
        std::this_thread::sleep_for(50ms);
    }
    std::vector<std::string> kill = {"docker", "kill"};
    // All the names go into one docker command, so the containers die close together, and the pool
    // is not told.
    for (auto& container : pool.ReadyContainers()) {
        kill.push_back(container);
    }
    (void)tavrel::sandbox::RunCombined(kill, 1 << 16, 60s);
    const std::map<std::string, std::string> programs = {
        {"python", "print('hello')\n"},
        {"c", "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n"}};
    // A null `warm` gives the cold run; everything else is the same for both, which makes the
    // results comparable.
    const auto runOnce = [&](const std::string& id, const std::string& language,
                             tavrel::sandbox::WarmPool* warm) {
        tavrel::store::Submission submission(tavrel::models::CodeSubmission{
            .ID = id, .Code = programs.at(language), .Language = language});
        QuietHost host;
        const auto began = Clock::now();
        auto aftercare = tavrel::engine::executeCode(config, submission, host, {}, warm);
        // Taken before the aftercare, so the clean-up after a run is not part of its time.
        const double took = std::chrono::duration<double>(Clock::now() - began).count();
        if (aftercare) {
            aftercare();
        }
        const auto record = submission.Snapshot();
        return std::tuple{record.Status, record.Output, record.ExitCode, took};
    };
    // Eight Python and two C runs, the same numbers as in the pool's settings, so there is one run
    // for each waiting sandbox.
    std::vector<std::string> languages(8, "python");
    languages.insert(languages.end(), {"c", "c"});
    std::vector<std::thread> threads;
    // One slot a thread, sized beforehand, so the threads can write without a lock.
    std::vector<std::tuple<std::string, std::string, std::optional<std::int64_t>, double>> warm(
        languages.size());
    for (std::size_t i = 0; i < languages.size(); ++i) {
        threads.emplace_back(
            [&, i] { warm[i] = runOnce("killed-" + std::to_string(i), languages[i], &pool); });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Stopped before the cold runs, so that work of the pool does not weigh on their times.
    pool.Stop();
    std::map<std::string, std::tuple<std::string, std::string, std::optional<std::int64_t>, double>>
        cold;
    for (const auto* language : {"python", "c"}) {
        cold[language] = runOnce(std::string("cold-") + language, language, nullptr);
    }
    int equal = 0;
    double slowest = 0;
    for (std::size_t i = 0; i < languages.size(); ++i) {
        const auto& [status, output, exitCode, took] = warm[i];
        const auto& [coldStatus, coldOutput, coldExit, coldTook] = cold[languages[i]];
        // The time is left out of the comparison: a run may be slower after its sandbox was
        // killed, but status, output and exit code must agree.
        equal += status == coldStatus && output == coldOutput && exitCode == coldExit ? 1 : 0;
        slowest = std::max(slowest, took);
    }
    std::cout << "killed warm pool: " << equal << "/" << languages.size()
              << " results equal to the cold run's; slowest run " << slowest
              << " s (cold alone: Python " << std::get<3>(cold["python"]) << " s, C "
              << std::get<3>(cold["c"]) << " s)\n";
    return equal == static_cast<int>(languages.size());
}

// A compile step's CPU use, sampled from its container's control group (cgroup v1, engine
// driver cgroupfs) while it runs: the most cores it held over a second, and on average.
struct CpuShare {
    double peak = 0;
    double mean = 0;
    double seconds = 0;
};

std::optional<CpuShare> compileShare(const std::vector<std::string>& args,
                                     const std::string& container) {
    std::atomic<bool> done{false};
    // The command blocks until the compile ends, so it gets its own thread and this one is free to
    // take samples.
    std::thread compile([&] {
        (void)tavrel::sandbox::RunCombined(args, 1 << 20, 300s);
        done.store(true);
    });
    std::vector<std::pair<double, double>> samples;  // seconds, CPU seconds
    std::string usageFile;
    const auto began = Clock::now();
    while (!done.load()) {
        // The container may not exist yet, in which case inspect fails and the next round, 50 ms
        // later, asks again.
        if (usageFile.empty()) {
            auto id = tavrel::sandbox::RunCombined(
                {"docker", "inspect", "--format", "{{.Id}}", container}, 256, 10s);
            if (id.Status() && id.output.size() > 1) {
                // The control group's directory is named after the full id; the last character cut
                // here is the line end docker prints.
                usageFile = "/sys/fs/cgroup/cpuacct/docker/" +
                            id.output.substr(0, id.output.size() - 1) + "/cpuacct.usage";
            }
        } else if (std::ifstream in(usageFile); in) {
            // The counter is cumulative, in nanoseconds. When the file can't be opened or read,
            // the round simply adds no sample.
            double nanos = 0;
            if (in >> nanos) {
                samples.emplace_back(std::chrono::duration<double>(Clock::now() - began).count(),
                                     nanos / 1e9);
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    compile.join();
    (void)tavrel::sandbox::RunCombined({"docker", "rm", "-f", container}, 4096, 30s);
    // A rate needs two points; one sample or none, as on a host without this cgroup path, gives no
    // figure.
    if (samples.size() < 2) {
        return std::nullopt;
    }
    CpuShare share;
    share.seconds = samples.back().first - samples.front().first;
    // CPU seconds per second of wall time are cores: 3 CPU seconds used over 2 s is a mean of 1.5.
    share.mean = (samples.back().second - samples.front().second) / share.seconds;
    // A sliding window over the samples: `from` moves up until the window is at most 1 s long, and
    // windows under 0.9 s are skipped. With 0.20 CPU seconds at 0.10 s and 1.18 at 1.08 s, the
    // share is 0.98 / 0.98 = 1 core.
    for (std::size_t from = 0, to = 0; to < samples.size(); ++to) {
        while (samples[to].first - samples[from].first > 1.0) {
            ++from;
        }
        if (samples[to].first - samples[from].first >= 0.9) {
            share.peak = std::max(share.peak, (samples[to].second - samples[from].second) /
                                                  (samples[to].first - samples[from].first));
        }
    }
    return share;
}

// Java (javac's threads) and C++ compiles with the service's compile command line, and the same
// line without its CPU quota: a compile holds at most one core.
bool CompileCpu() {
    const auto languages = tavrel::config::getLanguageConfigs();
    std::string java = "public class Big {\n";
    // Each method is distinct and has a generic call to resolve, such as `x * 7 +
    // java.util.Arrays.asList(x, 7).size()`, which gives the compiler enough work to be sampled.
    for (int i = 0; i < 3000; ++i) {
        java += "  static int m" + std::to_string(i) + "(int x) { return x * " + std::to_string(i) +
                " + java.util.Arrays.asList(x, " + std::to_string(i) + ").size(); }\n";
    }
    java += "  public static void main(String[] a) {}\n}\n";
    const std::string cpp =
        "#include <bits/stdc++.h>\nint main() { std::map<std::string, std::vector<int>> m; "
        "std::regex r(\"a+b\"); return m.size(); }\n";
    // A public Java class must sit in a file of its own name, so "Big" and "Big.java" go together;
    // C++ needs no class name.
    const struct {
        const char* language;
        std::string className;
        std::string file;
        std::string code;
    } cases[] = {{"java", "Big", "Big.java", java}, {"cpp", "", "code.cpp", cpp}};
    bool ok = true;
    for (const auto& c : cases) {
        for (const bool bounded : {true, false}) {
            // A new workspace and container name each round, so the unbounded compile finds
            // nothing left by the bounded one.
            auto workspace = tavrel::sandbox::Workspace::Create(c.language, "bench");
            auto name = tavrel::sandbox::NewContainerName();
            if (!workspace || !name) {
                return false;
            }
            const std::string path = workspace.value().Path() + "/" + c.file;
            // The temporary stream is closed at the end of this statement, so the source is fully
            // written before the compile starts. The mode set next makes it readable to other
            // users whatever the umask.
            std::ofstream(path) << c.code;
            ::chmod(path.c_str(), 0644);
            const tavrel::sandbox::ExecutionEnvironment env{
                workspace.value().Path(), "unused", tavrel::sandbox::ThisProcess().value().Tag(),
                name.value()};
            auto args =
                tavrel::sandbox::CompileCommandLine(env, languages.at(c.language), c.className);
            if (!bounded) {
                // Only an argument equal to this whole string is removed, so it must be spelled
                // just as CompileCommandLine spells it.
                std::erase(args,
                           "--cpu-quota=" + std::to_string(tavrel::sandbox::kCompileCpuQuota));
            }
            const auto share = compileShare(args, name.value());
            // A host where the use can't be read is reported and skipped; it does not fail the
            // scenario.
            if (!share) {
                std::cout << "compile cpu: " << c.language << " not measured (cgroup v1 only)\n";
                continue;
            }
            std::cout << "compile cpu: " << c.language << (bounded ? " bounded" : " unbounded")
                      << ": " << share->peak << " cores at most over 1 s, " << share->mean
                      << " on average, over " << share->seconds << " s\n";
            // Only the bounded compile is judged; the other is printed for comparison. The 0.1
            // above one core allows for the coarseness of the samples.
            ok = ok && (!bounded || share->peak <= 1.1);
        }
    }
    return ok;
}

}  // namespace tavrel::bench
