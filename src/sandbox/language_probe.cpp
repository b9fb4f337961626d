#include "sandbox/language_probe.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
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
    std::string failure;     // empty once it ran and succeeded
    std::string timedOut{};  // the container of a probe killed at its bound, to be removed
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
    // The row's environment and directory (all its flags may give), which its tools may need.
    args.insert(args.end(), row.RunFlags.begin(), row.RunFlags.end());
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
        probe.timedOut = name.value();  // its client is gone, the container may run on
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

// The name the engine gives `image` in its answers: Docker Hub's registry, and "library/" of an
// official image, left out; ":latest" added when there is neither tag nor digest.
std::string engineName(std::string image) {
    for (std::string_view hub : {"docker.io/", "index.docker.io/"}) {
        if (image.starts_with(hub)) {
            image.erase(0, hub.size());
            break;
        }
    }
    constexpr std::string_view kOfficial = "library/";
    if (image.starts_with(kOfficial) && image.find('/', kOfficial.size()) == std::string::npos) {
        image.erase(0, kOfficial.size());
    }
    const auto colon = image.rfind(':');
    const auto slash = image.rfind('/');
    const bool tagged = colon != std::string::npos && (slash == std::string::npos || colon > slash);
    if (!tagged && image.find('@') == std::string::npos) {
        image += ":latest";
    }
    return image;
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Why a run gave no answer to read: it did not start, outlasted its bound, or said too much.
std::string notAnswered(const CombinedRun& run) {
    if (run.timedOut) {
        return "no answer within " + std::to_string(kInspectLimit.count()) + " s";
    }
    if (!run.end) {
        return run.end.error().message;
    }
    return "an answer past " + std::to_string(run.output.size()) + " bytes";
}

// The images `output` (of one inspect of all of `images`) names missing: each a line ending in
// "No such image: " and its engine name, the others' lines their Ids. Nothing, with the first
// line of another kind in `unexpected`, when it says something else or names none.
std::optional<std::set<std::string>> namedMissing(const std::vector<std::string>& images,
                                                  const std::string& output,
                                                  std::string& unexpected) {
    std::vector<std::string> names;
    for (const auto& image : images) {
        names.push_back("No such image: " + engineName(image));
    }
    std::set<std::string> missing;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            continue;  // what the format gives when none of them is there
        }
        // Spellings of one image ("x", "x:latest") share its line.
        bool named = false;
        for (std::size_t i = 0; i < images.size(); ++i) {
            if (line.ends_with(names[i])) {
                missing.insert(images[i]);
                named = true;
            }
        }
        if (!named && !line.starts_with("sha256:")) {
            unexpected = firstLine(line);
            return std::nullopt;
        }
    }
    if (missing.empty()) {
        unexpected = "a failure naming no image";
        return std::nullopt;
    }
    return missing;
}

}  // namespace

Result<std::set<std::string>> MissingImages(const std::vector<std::string>& images) {
    if (images.empty()) {
        return std::set<std::string>{};
    }
    const auto giveUp = DeadlineAfter(kInspectLimit);
    std::vector<std::string> args = {"docker", "image", "inspect", "--format", "{{.Id}}"};
    args.insert(args.end(), images.begin(), images.end());
    const auto inspected = RunCombined(args, 1 << 20, kInspectLimit);
    if (inspected.Succeeded()) {
        return std::set<std::string>{};
    }
    if (!inspected.end || inspected.truncated) {
        return Error{"docker image inspect: " + notAnswered(inspected)};
    }
    std::string unexpected;
    if (auto missing = namedMissing(images, inspected.output, unexpected)) {
        return *std::move(missing);
    }
    // An answer in other words than these: each image alone, where a failure can only be its own.
    LOG_INFO(
        "The container engine's answer on {} images was not understood ({}): asking of "
        "each alone",
        images.size(), unexpected);
    std::set<std::string> missing;
    for (const auto& image : images) {
        const auto left = giveUp - Clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            return Error{"image " + image + ": not asked within the engine's bound"};
        }
        const auto one = RunCombined({"docker", "image", "inspect", "--format", "{{.Id}}", image},
                                     64 * 1024, left);
        if (one.Succeeded()) {
            continue;
        }
        if (!one.end || one.truncated) {
            return Error{"image " + image + ": docker image inspect: " + notAnswered(one)};
        }
        if (lowerCase(one.output).find("no such image") == std::string::npos) {
            return Error{"image " + image + ": the engine answered: " + firstLine(one.output)};
        }
        missing.insert(image);
    }
    return missing;
}

void ProbeVersions(config::LanguageRows& rows, const ProbeLimits& limits) {
    // Rows sharing an image, flags and a command share one probe.
    std::map<std::tuple<std::string, std::vector<std::string>, std::vector<std::string>>,
             std::size_t>
        index;
    std::vector<Probe> probes;
    std::vector<std::size_t> probeOf;
    for (const auto& [key, row] : rows) {
        const auto [at, added] =
            index.try_emplace({row.Image, row.RunFlags, row.Probe.Command}, probes.size());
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
    // Whatever a probe throws (out of memory, a thread or pipe refused) is that probe's failure.
    const auto work = [&]() noexcept {
        for (std::size_t i = next++; i < probes.size(); i = next++) {
            try {
                runProbe(probes[i], giveUp, limits.each);
            } catch (const std::exception& error) {
                probes[i].failure = std::string("failed: ") + error.what();
            }
        }
    };
    {
        // Fewer threads when the system refuses one; none: this thread probes them all.
        std::vector<std::jthread> threads;
        const std::size_t count = std::clamp<std::size_t>(limits.atOnce, 1, probes.size());
        try {
            while (threads.size() < count) {
                threads.emplace_back(work);
            }
        } catch (const std::system_error& error) {
            LOG_INFO("Version probes run on {} threads instead of {}: {}", threads.size(), count,
                     error.what());
        }
        if (threads.empty()) {
            work();
        }
    }  // joins every thread
    // Containers of killed probes, all at once within the step's bound on their removal.
    std::vector<std::string> timedOut;
    for (const Probe& probe : probes) {
        if (!probe.timedOut.empty()) {
            timedOut.push_back(probe.timedOut);
        }
    }
    if (!timedOut.empty()) {
        std::vector<std::string> args = {"docker", "rm", "-f"};
        args.insert(args.end(), timedOut.begin(), timedOut.end());
        const auto removed = RunCombined(args, 16384, limits.removal);
        if (!removed.Succeeded()) {
            LOG_INFO(
                "Containers of {} timed-out version probes may be left ({}); the next start-up "
                "removes them",
                timedOut.size(),
                removed.timedOut
                    ? "their removal outlasted its bound"
                    : removed.Status().error().message + ": " + firstLine(removed.output));
        }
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
            "The container engine did not say which images it has ({}): every language is kept "
            "and none probed",
            missing.error().message);
        for (auto& [key, row] : rows) {
            row.Version = std::string(kVersionProbeFailed);
        }
        return rows;
    }
    config::LanguageRows kept;
    for (auto& [key, row] : rows) {
        if (missing.value().contains(row.Image)) {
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
