#include "sandbox/language_probe.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "sandbox/commands.hpp"
#include "sandbox/containers.hpp"
#include "sandbox/owner.hpp"
#include "sandbox/process.hpp"
#include "utils/logger.hpp"

namespace tavrel::sandbox {
namespace {

using Clock = std::chrono::steady_clock;

// A healthy engine answers an inspect of a few dozen images in well under a second.
constexpr auto kInspectLimit = std::chrono::seconds(30);
// A version banner is a line or two; a probe that prints more is cut there.
constexpr std::size_t kProbeOutputCap = 64 * 1024;

// One distinct probe: where it runs and what it runs, and what it found.
struct Probe {
    const config::LanguageConfig* row;  // the first row with it: its image, limit and pattern
    std::string output;
    std::string failure;  // empty once it ran and succeeded
};

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        text += text.empty() ? word : " " + word;
    }
    return text;
}

std::vector<std::string> probeCommandLine(const config::LanguageConfig& row,
                                          const std::string& containerName) {
    ExecutionEnvironment environment;
    const auto& self = ThisProcess();
    environment.instance = self ? self.value().Tag() : std::string();
    std::vector<std::string> args = {"docker",
                                     "run",
                                     "--rm",
                                     "--name",
                                     containerName,
                                     "--network=none",
                                     "--pull=never",
                                     "--memory=" + row.MemoryLimit,
                                     "--memory-swap=" + row.MemoryLimit,
                                     "--cpu-quota=" + std::to_string(kCompileCpuQuota),
                                     "--pids-limit=20",
                                     "--log-driver=none"};
    const auto flags = SandboxFlags(environment);
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(row.Image);
    args.insert(args.end(), row.Probe.Command.begin(), row.Probe.Command.end());
    return args;
}

void runProbe(Probe& probe, Clock::time_point giveUp, std::chrono::nanoseconds each) {
    const auto left = giveUp - Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
        probe.failure = "not started within the start-up's bound";
        return;
    }
    auto name = NewContainerName();
    if (!name) {
        probe.failure = name.error().message;
        return;
    }
    const auto limit = std::min(each, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    auto run = RunCombined(probeCommandLine(*probe.row, name.value()), kProbeOutputCap, limit);
    probe.output = std::move(run.output);
    if (run.timedOut) {
        probe.failure = "timed out after " +
                        std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) +
                        " s";
        RemoveContainer(name.value());  // its client is gone, the container may run on
        return;
    }
    if (auto status = run.Status(); !status) {
        probe.failure = status.error().message;
    }
}

// The version `probe` shows, or why it has none.
std::string versionOf(const config::LanguageConfig& row, const Probe& probe, std::string& failure) {
    if (!probe.failure.empty()) {
        failure = probe.failure;
        return std::string(kVersionProbeFailed);
    }
    const RE2 pattern(row.Probe.Pattern, RE2::Quiet);
    std::string version;
    if (!pattern.ok() || !RE2::PartialMatch(probe.output, pattern, &version) || version.empty()) {
        failure = "its output does not match the pattern";
        return std::string(kVersionProbeFailed);
    }
    std::string text = row.Probe.Text;
    constexpr std::string_view kPlaceholder = "{version}";
    for (auto at = text.find(kPlaceholder); at != std::string::npos;
         at = text.find(kPlaceholder, at + version.size())) {
        text.replace(at, kPlaceholder.size(), version);
    }
    return text;
}

// The first line of `output`, for a log line.
std::string firstLine(const std::string& output) {
    return output.substr(0, std::min(output.find('\n'), std::size_t{200}));
}

}  // namespace

std::optional<std::set<std::string>> MissingImages(const std::vector<std::string>& images) {
    if (images.empty()) {
        return std::set<std::string>{};
    }
    std::vector<std::string> args = {"docker", "image", "inspect", "--format", "{{.Id}}"};
    args.insert(args.end(), images.begin(), images.end());
    const auto inspected = RunCombined(args, 1 << 20, kInspectLimit);
    if (inspected.Succeeded()) {
        return std::set<std::string>{};
    }
    if (!inspected.end || inspected.truncated) {
        return std::nullopt;
    }
    // Each image it lacks is a line ending in "No such image: NAME"; its Ids are the others.
    std::set<std::string> missing;
    std::istringstream lines(inspected.output);
    for (std::string line; std::getline(lines, line);) {
        const auto found = std::find_if(
            images.begin(), images.end(),
            [&](const std::string& image) { return line.ends_with("No such image: " + image); });
        if (line.empty()) {
            continue;  // what the format gives when none of them is there
        }
        if (found != images.end()) {
            missing.insert(*found);
        } else if (!line.starts_with("sha256:")) {
            return std::nullopt;  // an answer other than which images it has
        }
    }
    if (missing.empty()) {
        return std::nullopt;
    }
    return missing;
}

void ProbeVersions(config::LanguageRows& rows, const ProbeLimits& limits) {
    // Rows sharing an image and a command share one probe.
    std::map<std::pair<std::string, std::vector<std::string>>, std::size_t> index;
    std::vector<Probe> probes;
    std::vector<std::size_t> probeOf;
    for (const auto& [key, row] : rows) {
        const auto [at, added] = index.try_emplace({row.Image, row.Probe.Command}, probes.size());
        if (added) {
            probes.push_back({&row, {}, {}});
        }
        probeOf.push_back(at->second);
    }
    if (probes.empty()) {
        return;
    }
    const auto giveUp = DeadlineAfter(limits.total);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < probes.size(); i = next++) {
            runProbe(probes[i], giveUp, limits.each);
        }
    };
    std::vector<std::thread> threads;
    const std::size_t count = std::clamp<std::size_t>(limits.atOnce, 1, probes.size());
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back(work);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& [key, row] = rows[i];
        const Probe& probe = probes[probeOf[i]];
        std::string failure;
        row.Version = versionOf(row, probe, failure);
        if (!failure.empty()) {
            LOG_INFO("Version probe of language {} failed ({} in {}): {}; output: {}", key,
                     joined(row.Probe.Command), row.Image, failure, firstLine(probe.output));
        }
    }
}

config::LanguageRows PrepareLanguages(config::LanguageRows rows, const ProbeLimits& limits) {
    std::vector<std::string> images;
    for (const auto& [key, row] : rows) {
        if (std::find(images.begin(), images.end(), row.Image) == images.end()) {
            images.push_back(row.Image);
        }
    }
    const auto missing = MissingImages(images);
    if (!missing) {
        LOG_INFO(
            "The container engine did not say which images it has: every language is kept "
            "and none probed");
        for (auto& [key, row] : rows) {
            row.Version = std::string(kVersionProbeFailed);
        }
        return rows;
    }
    config::LanguageRows kept;
    for (auto& [key, row] : rows) {
        if (missing->contains(row.Image)) {
            LOG_INFO("Language {} left out: the container engine has no image {}", key, row.Image);
            continue;
        }
        kept.emplace_back(std::move(key), std::move(row));
    }
    const auto started = Clock::now();
    ProbeVersions(kept, limits);
    LOG_INFO("Probed the versions of {} languages in {} ms", kept.size(),
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    return kept;
}

}  // namespace tavrel::sandbox
