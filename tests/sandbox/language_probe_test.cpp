#include "sandbox/language_probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include "sandbox/owner.hpp"
#include "sandbox/process.hpp"

namespace tavrel::sandbox {
namespace {

using namespace std::chrono_literals;

const std::string kAbsent = "tavrel-test/no-such-image:1";
const std::string kFailed(kVersionProbeFailed);

// The shipped row `key` with `change` applied, under the key `as`.
std::pair<std::string, config::LanguageConfig> row(
    const std::string& key, const std::string& as,
    const std::function<void(config::LanguageConfig&)>& change = {}) {
    for (const auto& [shippedKey, shipped] : config::LanguageTable()) {
        if (shippedKey == key) {
            auto copy = shipped;
            if (change) {
                change(copy);
            }
            return {as, copy};
        }
    }
    throw std::runtime_error("no row " + key);
}

// This process's containers that the engine still has.
std::string ownContainers() {
    return RunCombined({"docker", "ps", "-aq", "--filter",
                        "label=" + std::string(kInstanceLabel) + "=" + ThisProcess().value().Tag()},
                       4096, 30s)
        .output;
}

TEST(MissingImages, OneInspectTellsWhichImagesTheEngineLacks) {
    using Images = std::set<std::string>;
    const std::pair<std::vector<std::string>, Images> cases[] = {
        {{"python:3.9-slim", kAbsent, "gcc:latest"}, {kAbsent}},
        {{"python:3.9-slim", "gcc:latest"}, {}},
        {{kAbsent}, {kAbsent}},
        {{kAbsent, "tavrel-test/another-absent:2"}, {kAbsent, "tavrel-test/another-absent:2"}},
        {{}, {}},
    };
    for (const auto& [images, missing] : cases) {
        SCOPED_TRACE(images.empty() ? "none" : images.front());
        EXPECT_EQ(MissingImages(images), missing);
    }
}

// Each shipped row's probe finds a version of its text's form; a probe that fails, prints
// something else, outlasts its bound or is not reached within the start-up's says so.
TEST(ProbeVersions, EachRowShowsItsProbedVersionOrThatTheProbeFailed) {
    config::LanguageRows rows = config::LanguageTable();
    rows.push_back(row("python", "failing", [](auto& r) {
        r.Probe.Command = {"python", "-c", "import sys; print('3.1'); sys.exit(3)"};
    }));
    rows.push_back(row("python", "unmatched", [](auto& r) { r.Probe.Pattern = "Ruby (\\d+)"; }));
    rows.push_back(row("python", "hanging", [](auto& r) { r.Probe.Command = {"sleep", "60"}; }));
    const auto started = std::chrono::steady_clock::now();
    ProbeVersions(rows, {.atOnce = 8, .each = 3s, .total = 30s});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    std::map<std::string, std::string> versions;
    const std::size_t shipped = config::LanguageTable().size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [key, language] = rows[i];
        versions[key] = language.Version;
        if (i < shipped) {
            SCOPED_TRACE(key);
            const std::string form = std::regex_replace(
                std::regex_replace(language.Probe.Text, std::regex(R"([.+])"), R"(\$&)"),
                std::regex(R"(\{version\})"), R"([0-9]+(\.[0-9]+)?)");
            EXPECT_TRUE(std::regex_match(language.Version, std::regex(form))) << language.Version;
        }
    }
    EXPECT_EQ(versions["c"], versions["cpp"]);  // one compiler in one image
    EXPECT_EQ(versions["failing"], kFailed);
    EXPECT_EQ(versions["unmatched"], kFailed);
    EXPECT_EQ(versions["hanging"], kFailed);
    EXPECT_EQ(ownContainers(), "");  // the hanging probe's container went with it
}

TEST(ProbeVersions, ProbesNotStartedWithinTheTotalBoundFail) {
    config::LanguageRows rows = {
        row("python", "hanging",
            [](auto& r) {
                r.Probe.Command = {"sleep", "60"};
            }),
        row("python", "python"),
    };
    const auto started = std::chrono::steady_clock::now();
    ProbeVersions(rows, {.atOnce = 1, .each = 20s, .total = 2s});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(rows[0].second.Version, kFailed);
    EXPECT_EQ(rows[1].second.Version, kFailed);
    EXPECT_EQ(ownContainers(), "");
}

TEST(PrepareLanguages, RowsWithoutTheirImageAreLeftOutInFileOrder) {
    config::LanguageRows rows = {
        row("golang", "golang"),
        row("python", "ghost", [](auto& r) { r.Image = kAbsent; }),
        row("python", "python"),
    };
    const auto prepared = PrepareLanguages(rows);
    ASSERT_EQ(prepared.size(), 2u);
    EXPECT_EQ(prepared[0].first, "golang");
    EXPECT_EQ(prepared[1].first, "python");
    EXPECT_NE(prepared[0].second.Version, kFailed);
    EXPECT_NE(prepared[1].second.Version, kFailed);
    EXPECT_FALSE(prepared[1].second.Version.empty());
}

// An engine that does not answer (a client that cannot reach it, made here since a real engine
// cannot be stopped for a test): every row is kept, none is probed.
TEST(PrepareLanguages, AnEngineThatDoesNotAnswerKeepsEveryRow) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tavrel-unreachable-docker-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "docker")
        << "#!/bin/sh\necho 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. "
           "Is the docker daemon running?' >&2\nexit 1\n";
    std::filesystem::permissions(dir / "docker", std::filesystem::perms::owner_all);
    const std::string path = std::getenv("PATH");
    setenv("PATH", dir.c_str(), 1);
    EXPECT_EQ(MissingImages({"python:3.9-slim", kAbsent}), std::nullopt);
    const auto prepared = PrepareLanguages(
        {row("python", "python"), row("python", "ghost", [](auto& r) { r.Image = kAbsent; })});
    setenv("PATH", path.c_str(), 1);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(prepared.size(), 2u);
    EXPECT_EQ(prepared[0].second.Version, kFailed);
    EXPECT_EQ(prepared[1].second.Version, kFailed);
}

}  // namespace
}  // namespace tavrel::sandbox
