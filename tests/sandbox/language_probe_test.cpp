#include "sandbox/language_probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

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

// A `docker` first on PATH for the test's lifetime, running `script` (sh); REAL_DOCKER is the
// engine's client it stands in front of, and CALLS a file it may write to.
class FakeDocker {
  public:
    explicit FakeDocker(const std::string& script)
        : dir_(std::filesystem::temp_directory_path() /
               ("tavrel-fake-docker-" + std::to_string(getpid()))),
          path_(std::getenv("PATH")) {
        std::string real;
        std::istringstream entries(path_);
        for (std::string entry; real.empty() && std::getline(entries, entry, ':');) {
            if (::access((entry + "/docker").c_str(), X_OK) == 0) {
                real = entry + "/docker";
            }
        }
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "docker")
            << "#!/bin/sh\nREAL_DOCKER=" << real << "\nCALLS=" << calls() << "\n"
            << script;
        std::filesystem::permissions(dir_ / "docker", std::filesystem::perms::owner_all);
        setenv("PATH", dir_.c_str(), 1);
    }
    ~FakeDocker() {
        setenv("PATH", path_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    FakeDocker(const FakeDocker&) = delete;
    FakeDocker& operator=(const FakeDocker&) = delete;

    std::string calls() const { return (dir_ / "calls").string(); }
    // How many lines the script wrote to CALLS.
    std::size_t callCount() const {
        std::ifstream in(calls());
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);) {
            ++count;
        }
        return count;
    }

  private:
    std::filesystem::path dir_;
    std::string path_;
};

// The engine names an image in its own spelling ("x" is "x:latest", "docker.io/library/x" is
// "x"); one inspect answers for all of them. An answer in other words is asked again image by
// image (an engine that words it so is made here by a client in front of the real one).
TEST(MissingImages, TheEngineTellsWhichImagesItLacksInItsOwnSpelling) {
    using Images = std::set<std::string>;
    const std::string digest = "@sha256:" + std::string(64, '0');
    const std::pair<std::vector<std::string>, Images> cases[] = {
        {{"python:3.9-slim", kAbsent, "gcc:latest"}, {kAbsent}},
        {{"python:3.9-slim", "gcc:latest"}, {}},
        {{kAbsent}, {kAbsent}},
        {{kAbsent, "tavrel-test/another-absent:2"}, {kAbsent, "tavrel-test/another-absent:2"}},
        {{"python:3.9-slim", "tavrel-test/absent"}, {"tavrel-test/absent"}},
        {{"docker.io/tavrel-test/absent:1", "docker.io/library/python:3.9-slim"},
         {"docker.io/tavrel-test/absent:1"}},
        {{"docker.io/library/tavrel-absent", "index.docker.io/tavrel-test/absent"},
         {"docker.io/library/tavrel-absent", "index.docker.io/tavrel-test/absent"}},
        {{"library/tavrel-absent", "localhost:5000/tavrel-test/absent", "gcc:latest"},
         {"library/tavrel-absent", "localhost:5000/tavrel-test/absent"}},
        {{"tavrel-absent", "tavrel-absent:latest", "docker.io/library/tavrel-absent:latest"},
         {"tavrel-absent", "tavrel-absent:latest", "docker.io/library/tavrel-absent:latest"}},
        {{"tavrel-test/absent:1" + digest, "tavrel-test/absent" + digest},
         {"tavrel-test/absent:1" + digest, "tavrel-test/absent" + digest}},
        {{}, {}},
    };
    for (const bool reworded : {false, true}) {
        // Counts its calls; reworded, it words a failure on several images otherwise.
        FakeDocker docker(std::string("echo \"$*\" >> \"$CALLS\"\n") +
                          (reworded ? "out=$(\"$REAL_DOCKER\" \"$@\" 2>&1) && { echo \"$out\"; "
                                      "exit 0; }\n[ $# -gt 5 ] && { echo 'Error: some images are "
                                      "not here' >&2; exit 1; }\n"
                                    : "") +
                          "exec \"$REAL_DOCKER\" \"$@\"\n");
        std::size_t before = 0;
        for (const auto& [images, missing] : cases) {
            SCOPED_TRACE((reworded ? "reworded: " : "") +
                         (images.empty() ? "none" : images.back()));
            const auto found = MissingImages(images);
            ASSERT_TRUE(found.ok()) << found.error().message;
            EXPECT_EQ(found.value(), missing);
            const std::size_t asked = docker.callCount() - before;
            before += asked;
            const bool wholeAnswer = !reworded || images.size() < 2 || missing.empty();
            EXPECT_EQ(asked, images.empty() ? 0 : wholeAnswer ? 1 : 1 + images.size());
        }
    }
}

// A shipped row's probe finds a version of its text's form; a probe that fails, prints
// something else, outlasts its bound or is not reached within the start-up's says so. The
// shipped rows probed are a fixed few whose images are small and always set up.
TEST(ProbeVersions, EachRowShowsItsProbedVersionOrThatTheProbeFailed) {
    config::LanguageRows rows = {row("python", "python"), row("c", "c"), row("cpp", "cpp")};
    const std::size_t shipped = rows.size();
    rows.push_back(row("python", "failing", [](auto& r) {
        r.Probe.Command = {"python", "-c", "import sys; print('3.1'); sys.exit(3)"};
    }));
    rows.push_back(row("python", "unmatched", [](auto& r) { r.Probe.Pattern = "Ruby (\\d+)"; }));
    rows.push_back(row("python", "hanging", [](auto& r) { r.Probe.Command = {"sleep", "60"}; }));
    // The row's flags reach its probe; a row with other flags is probed on its own.
    const auto inEnvironment = [](std::vector<std::string> flags) {
        return [flags](config::LanguageConfig& r) {
            r.RunFlags = flags;
            r.Probe = {
                {"sh", "-c", "echo \"v$TOOL_VERSION in $(pwd)\""}, "v(\\S* in \\S*)", "{version}"};
        };
    };
    rows.push_back(row("python", "environment",
                       inEnvironment({"-e", "TOOL_VERSION=7.3", "--env=X=1", "-w", "/tmp"})));
    rows.push_back(row("python", "otherEnvironment", inEnvironment({"-e", "TOOL_VERSION=8"})));
    // Eight containers start at once beside the rest of the suite (under TSan too): the bound on
    // each is well above such a start, the hanging probe's only cost.
    const auto started = std::chrono::steady_clock::now();
    ProbeVersions(rows, {.atOnce = 8, .each = 12s, .total = 40s});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    std::map<std::string, std::string> versions;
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
    EXPECT_EQ(versions["environment"], "7.3 in /tmp");
    EXPECT_EQ(versions["otherEnvironment"], "8 in /");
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

// A removal that hangs (an engine slow to remove, made here by a client in front of the real one)
// holds the probes no longer than its own bound; the container is left to the next start-up.
TEST(ProbeVersions, TheRemovalOfKilledProbesIsBounded) {
    config::LanguageRows rows = {
        row("python", "hanging",
            [](auto& r) {
                r.Probe.Command = {"sleep", "60"};
            }),
    };
    std::chrono::steady_clock::duration took{};
    {
        FakeDocker docker("[ \"$1\" = rm ] && exec /bin/sleep 30\nexec \"$REAL_DOCKER\" \"$@\"\n");
        const auto started = std::chrono::steady_clock::now();
        ProbeVersions(rows, {.atOnce = 1, .each = 2s, .total = 20s, .removal = 2s});
        took = std::chrono::steady_clock::now() - started;
    }
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 8s);
    EXPECT_EQ(rows[0].second.Version, kFailed);
    const std::string left = ownContainers();
    EXPECT_NE(left, "");
    std::istringstream names(left);
    for (std::string name; names >> name;) {
        (void)RunCombined({"docker", "rm", "-f", name}, 4096, 30s);
    }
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
    const std::string notRunning =
        "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker "
        "daemon running?";
    config::LanguageRows prepared;
    {
        FakeDocker docker("echo '" + notRunning + "' >&2\nexit 1\n");
        const auto missing = MissingImages({"python:3.9-slim", kAbsent});
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().message,
                  "image python:3.9-slim: the engine answered: " + notRunning);
        prepared = PrepareLanguages(
            {row("python", "python"), row("python", "ghost", [](auto& r) { r.Image = kAbsent; })});
    }
    ASSERT_EQ(prepared.size(), 2u);
    EXPECT_EQ(prepared[0].second.Version, kFailed);
    EXPECT_EQ(prepared[1].second.Version, kFailed);
}

}  // namespace
}  // namespace tavrel::sandbox
