// The life of warm sandboxes on a real engine: started, replaced, recycled, removed.
#include "sandbox/warm_pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "private_tmpdir.hpp"
#include "sandbox/owner.hpp"
#include "server_process.hpp"

namespace tavrel::sandbox {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Polls every 50 ms until the condition holds or the limit passes. The condition is tested before
// the clock, so it runs at least once even with a zero limit, and a slow check that succeeds late
// still counts. The steady clock keeps the bound immune to changes of the system time.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 90s) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class WarmPoolLife : public ::testing::Test {
  protected:
    void SetUp() override { tmpdir_.emplace("warm-pool-test"); }
    void TearDown() override {
        // Null in tests that run the whole service instead of a pool. Some tests have stopped the
        // pool already, so Stop must bear a second call. It comes before the directory goes,
        // because the sandboxes have their workspaces there.
        if (pool_) {
            pool_->Stop();
        }
        tmpdir_.reset();
    }

    // `counts` maps a language to the number of sandboxes kept waiting. The default idle lifetime
    // of 5 minutes exceeds the 90 s that a single wait may take, so recycling does not normally
    // disturb tests that are about something else.
    void start(std::map<std::string, std::int64_t, std::less<>> counts,
               std::chrono::nanoseconds idleLifetime = 5min) {
        WarmPool::Settings settings{
            std::move(counts), config::getLanguageConfigs(), {}, ThisProcess().value().Tag()};
        settings.idleLifetime = idleLifetime;
        pool_ = std::make_unique<WarmPool>(std::move(settings));
        pool_->Start();
    }

    // Containers, running or not, that mount anything from this test's temporary directory,
    // with their state.
    std::map<std::string, std::string> containers() const {
        // Without --no-trunc the mount column is shortened and the search for the directory below
        // would miss containers. With -a, stopped ones are listed too, so a dead container left
        // behind is noticed.
        auto listed = RunCombined(
            {"docker", "ps", "-a", "--no-trunc", "--format", "{{.Names}} {{.State}} {{.Mounts}}"},
            1 << 20);
        EXPECT_TRUE(listed.Status().ok()) << listed.output;
        std::map<std::string, std::string> found;
        std::istringstream lines(listed.output);
        for (std::string line; std::getline(lines, line);) {
            // The engine is shared with other tests, and the private directory's path is what
            // marks a container as this test's.
            if (line.find(tmpdir_->path()) != std::string::npos) {
                std::istringstream fields(line);
                std::string name;
                std::string state;
                // Name and state hold no spaces, so two extractions suffice; the mounts after them
                // are not needed.
                fields >> name >> state;
                found[name] = state;
            }
        }
        return found;
    }

    // Counts every direct child of the directory, so it equals the number of workspaces only in
    // tests that put nothing else there.
    std::size_t workspaces() const {
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(tmpdir_->path()), {}));
    }

    std::optional<tavrel::testing::PrivateTmpDir> tmpdir_;
    std::unique_ptr<WarmPool> pool_;
};

TEST_F(WarmPoolLife, KeepsEachLanguageAtItsCountLabelledAndRemovesAllAtStop) {
    start({{"python", 2}, {"c", 1}});
    // Two Python sandboxes of one container each and one C sandbox of two containers: 2 + 2 = 4.
    ASSERT_TRUE(eventually([&] { return pool_->ReadyContainers().size() == 4; }));
    const Names ready = pool_->ReadyContainers();
    for (const auto& name : ready) {
        auto label = RunCombined(
            {"docker", "inspect", "--format",
             "{{index .Config.Labels \"" + std::string(kInstanceLabel) + "\"}} {{.State.Status}}",
             name},
            4096);
        EXPECT_EQ(label.output, ThisProcess().value().Tag() + " running\n") << name;
    }
    EXPECT_EQ(containers().size(), 4u);
    EXPECT_EQ(workspaces(), 3u);  // one per sandbox; C's two steps share theirs

    pool_->Stop();
    // Checked at once, without polling: Stop must not return before the containers and workspaces
    // are gone.
    EXPECT_EQ(containers(), (std::map<std::string, std::string>{}));
    EXPECT_EQ(workspaces(), 0u);
    // A stopped pool hands out nothing and reports that with null, the same answer as for an empty
    // pool.
    EXPECT_EQ(pool_->Take("python"), nullptr);
}

TEST_F(WarmPoolLife, ASandboxThatDiedWhileWaitingIsNeverHandedOutAndIsReplaced) {
    start({{"python", 1}});
    ASSERT_TRUE(eventually([&] { return pool_->ReadyContainers().size() == 1; }));
    const std::string killed = pool_->ReadyContainers().front();
    ASSERT_TRUE(RunCombined({"docker", "kill", killed}, 4096).Status().ok());
    ASSERT_TRUE(eventually([&] {
        const Names ready = pool_->ReadyContainers();
        // Both halves are needed: the dead sandbox may still be listed for a moment, and the list
        // may be empty until its replacement is ready.
        return ready.size() == 1 && ready.front() != killed;
    }));
    auto sandbox = pool_->Take("python");
    ASSERT_NE(sandbox, nullptr);
    EXPECT_NE(sandbox->Environment().containerName, killed);
    EXPECT_TRUE(sandbox->Waiting());
    // Waited for, since the replacement may be ready before the old container has been removed.
    EXPECT_TRUE(eventually([&] { return !containers().contains(killed); }));
}

TEST_F(WarmPoolLife, IdleSandboxesAreRecycled) {
    // Two seconds of idling is enough to be replaced, so the name changes here without anything
    // having died.
    start({{"python", 1}}, 2s);
    ASSERT_TRUE(eventually([&] { return pool_->ReadyContainers().size() == 1; }));
    const std::string first = pool_->ReadyContainers().front();
    ASSERT_TRUE(eventually([&] {
        const Names ready = pool_->ReadyContainers();
        return ready.size() == 1 && ready.front() != first;
    }));
    EXPECT_TRUE(eventually([&] { return !containers().contains(first); }));
    // Recycled sandboxes do not count as handed out.
    EXPECT_EQ(pool_->HandedOut(), 0u);
}

// An engine cannot be stopped on demand here, so a stand-in client plays one: its engine is
// up while a flag file exists; a waiting step's client ends as a real one does when its engine
// goes away.
TEST_F(WarmPoolLife, AnEngineThatGoesAwayEmptiesThePoolWhichRefillsWhenItAnswers) {
    const std::string bin = tmpdir_->path() + "/bin";
    const std::string flag = tmpdir_->path() + "/engine-up";
    std::filesystem::create_directory(bin);
    {
        // The inner scope closes the script before it is run: its text must be flushed, and Linux
        // refuses to execute a file still open for writing. The flag's path stands in single
        // quotes in the script, so it must not contain one.
        std::ofstream script(bin + "/docker");
        script << "#!/bin/sh\n"
                  "up() { [ -e '"
               << flag
               << "' ]; }\n"
                  "case \"$1\" in\n"
                  "  info) up ;;\n"
                  "  run) up || { echo 'Cannot connect to the Docker daemon' >&2; exit 125; }\n"
                  "       printf R; while up; do sleep 0.05; done; exit 125 ;;\n"
                  "  *) up ;;\n"
                  "esac\n";
    }
    std::filesystem::permissions(bin + "/docker", std::filesystem::perms::owner_all);
    // The temporary stream creates the empty file and closes it at once, which brings the engine
    // up.
    std::ofstream{flag};
    const std::string path = std::getenv("PATH");
    // Put in front, so that docker resolves to the script while the sleep it calls is still found
    // in the old PATH.
    setenv("PATH", (bin + ":" + path).c_str(), 1);

    start({{"python", 2}});
    ASSERT_TRUE(eventually([&] { return pool_->ReadyContainers().size() == 2; }));
    const Names before = pool_->ReadyContainers();
    // Each running client looks at the flag every 0.05 s, so all of them end shortly after this.
    std::filesystem::remove(flag);
    EXPECT_TRUE(eventually([&] { return pool_->ReadyContainers().empty(); }, 30s));
    EXPECT_EQ(pool_->Take("python"), nullptr);
    std::ofstream{flag};
    EXPECT_TRUE(eventually([&] { return pool_->ReadyContainers().size() == 2; }, 30s));
    for (const auto& name : pool_->ReadyContainers()) {
        // The names must be new: the old clients have ended, so an old name would mean a dead
        // sandbox was kept.
        EXPECT_EQ(std::count(before.begin(), before.end(), name), 0) << name;
    }
    // Stopped while PATH still leads to the script, so that the pool's last commands do not reach
    // the real engine.
    pool_->Stop();
    setenv("PATH", path.c_str(), 1);
}

// The service's own: removed when it shuts down, and by the next start after a kill -9.
TEST_F(WarmPoolLife, NoneIsLeftAfterShutdownOrAfterAKillAndARestart) {
    // TMPDIR puts the service's workspaces in this test's directory, which is how containers()
    // recognises its sandboxes.
    const std::map<std::string, std::optional<std::string>> env = {{"WARM_SANDBOXES", "python=2"},
                                                                   {"TMPDIR", tmpdir_->path()}};
    const auto running = [&](std::size_t count) {
        return eventually([&] {
            const auto found = containers();
            // The count matters, as all_of is true for an empty map.
            return found.size() == count &&
                   std::all_of(found.begin(), found.end(),
                               [](const auto& entry) { return entry.second == "running"; });
        });
    };
    auto first = tavrel::testing::ServerProcess::StartListening(env);
    ASSERT_TRUE(running(2));
    const auto before = containers();
    first->Signal(SIGKILL);
    // The second instance removes only what ended owners left, so the first must be gone before it
    // starts.
    first->WaitExit();

    auto second = tavrel::testing::ServerProcess::StartListening(env);
    ASSERT_TRUE(eventually([&] {
        // Two containers with no old name among them proves both the cleaning and the refill;
        // either alone would fail this.
        const auto now = containers();
        return now.size() == 2 &&
               std::none_of(before.begin(), before.end(),
                            [&](const auto& entry) { return now.contains(entry.first); });
    })) << "the killed instance's sandboxes are still there";
    // The check above ignores the state, so a container may still be starting; the shutdown should
    // meet two running ones.
    ASSERT_TRUE(running(2));
    second->Signal(SIGTERM);
    // The next checks do not poll: the service must finish its cleanup before it exits with 0.
    EXPECT_EQ(second->WaitExit(30s), 0);
    EXPECT_EQ(containers(), (std::map<std::string, std::string>{}));
    EXPECT_EQ(workspaces(), 0u);
}

// A steady stream of runs, each taken the moment the one before it is over: the pool holds back
// its starts for a while at most, so the stream outlasts the sandboxes that were ready when it
// began, and none of its Takes finds the pool empty. Each run lasts long enough that the refills
// started after the hold are ready before the first sandboxes run out on a busy engine (a hold
// that never ended would leave none, however long the runs).
TEST_F(WarmPoolLife, AStreamOfRunsWithoutPausesStillGetsItsRefills) {
    constexpr std::int64_t kCount = 8;
    start({{"python", kCount}});
    ASSERT_TRUE(eventually([&] { return pool_->ReadyContainers().size() == kCount; }));
    std::unique_ptr<WarmSandbox> current = pool_->Take("python");
    ASSERT_NE(current, nullptr);
    int taken = 1;
    for (; taken < 2 * kCount; ++taken) {
        std::this_thread::sleep_for(500ms);
        pool_->Discard(std::move(current));
        pool_->Finished();
        current = pool_->Take("python");  // at once: no pause the thread could work in
        if (current == nullptr) {
            break;
        }
    }
    if (current != nullptr) {
        pool_->Discard(std::move(current));
        pool_->Finished();
    }
    EXPECT_EQ(taken, 2 * kCount) << "the pool ran empty while runs were on";
}

}  // namespace
}  // namespace tavrel::sandbox
