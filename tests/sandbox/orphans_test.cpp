#include "sandbox/orphans.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <optional>

#include <sys/mount.h>
#include <unistd.h>
#include "private_tmpdir.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sandbox/commands.hpp"
#include "sandbox/owner.hpp"
#include "sandbox/process.hpp"
#include "sandbox/workspace.hpp"

namespace tavrel::sandbox {
namespace {

const Owner& self() {
    const auto& owner = ThisProcess();
    EXPECT_TRUE(owner.ok()) << owner.error().message;
    return owner.value();
}

// A pid no process can have: pids stay below pid_max.
std::int64_t unusedPid() {
    std::int64_t max = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> max;
    EXPECT_GT(max, 0);
    return max;
}

Owner with(Owner owner, auto change) {
    change(owner);
    return owner;
}

TEST(OrphanOwner, TagRoundTripsAndOnlyCanonicalTagsParse) {
    EXPECT_EQ(Owner::FromTag(self().Tag()), self());
    EXPECT_EQ(Owner::FromTag("0123abcd.4026531836.42.7"), (Owner{"0123abcd", 4026531836u, 42, 7}));
    for (const char* bad : {"", "0123abcd.1.2", "0123abcd.1.2.3.4", "0123ABCD.1.2.3",
                            "0123abc.1.2.3", "0123abcd.1.0.3", "0123abcd.1.-2.3", "0123abcd.1.+2.3",
                            "0123abcd.01.2.3", "0123abcd.1.2.3 ", "0123abcd.1..3", "0123abcg.1.2.3",
                            "0123abcd.1.2.99999999999999999999"}) {
        EXPECT_FALSE(Owner::FromTag(bad).has_value()) << bad;
    }
}

TEST(OrphanOwner, StateTellsEndedOwnersFromLiveAndUnknownOnes) {
    const Owner me = self();
    const auto initStart = StartTicksOf(1);
    ASSERT_TRUE(initStart.has_value());
    const struct {
        const char* what;
        Owner owner;
        OwnerState state;
    } cases[] = {
        {"this process", me, OwnerState::kRunning},
        {"another live process", with(me, [&](Owner& o) { o.pid = 1, o.startTicks = *initStart; }),
         OwnerState::kRunning},
        {"an earlier boot", with(me, [](Owner& o) { o.boot = o.boot == "00000000" ? "1" : "0"; }),
         OwnerState::kGone},
        {"a pid nobody has", with(me, [](Owner& o) { o.pid = unusedPid(); }), OwnerState::kGone},
        {"this pid, reused", with(me, [](Owner& o) { o.startTicks += 1; }), OwnerState::kGone},
        {"another pid namespace",
         with(me, [](Owner& o) { o.pidNamespace += 1, o.pid = unusedPid(); }),
         OwnerState::kUnknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StateOf(c.owner, me), c.state) << c.what;
    }
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Real containers on the engine and workspaces in a temporary directory of the test's own.
class OrphanCleanup : public ::testing::Test {
  protected:
    void SetUp() override {
        tmpdir_.emplace("orphans-test");
        tmp_ = tmpdir_->path();
    }
    void TearDown() override {
        for (const auto& id : containers_) {
            (void)RunCombined({"docker", "rm", "-f", id}, 4096);
        }
        for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
            (void)Workspace::Remove(entry.path().string());
        }
        tmpdir_.reset();
    }

    // A sleeping container labelled with `tag`. A service starting meanwhile (other tests run
    // side by side) removes one with an ended owner's tag, even between its creation and its
    // start; then another is made.
    std::string container(const std::string& tag) {
        CombinedRun run;
        for (int attempt = 0; attempt < 5; ++attempt) {
            run = RunCombined({"docker", "run", "-d", "--log-driver=none",
                               "--label=tavrel.instance=" + tag, "python:3.9-slim", "sleep", "300"},
                              4096);
            if (run.Status().ok()) {
                break;
            }
        }
        EXPECT_TRUE(run.Status().ok()) << run.output;
        const std::string id = run.output.substr(0, run.output.find('\n'));
        containers_.push_back(id);
        return id;
    }
    static bool exists(const std::string& id) {
        return RunCombined({"docker", "inspect", "--format", "{{.Id}}", id}, 4096).Status().ok();
    }
    // Another test process's cleaning may be removing it at this very moment ("removal ... is
    // already in progress"), so its end is waited for, within a bound.
    static bool goneWithin(const std::string& id, std::chrono::seconds limit) {
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        while (exists(id)) {
            if (std::chrono::steady_clock::now() >= giveUp) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // What a crashed owner leaves: the workspace layout with its tmpfs still mounted.
    std::string crashedWorkspace(const std::string& tag, const std::string& suffix) {
        const std::string root = tmp_ + "/python-code-x-tavrel." + tag + "." + suffix;
        std::filesystem::create_directories(root + "/code");
        EXPECT_EQ(::mount("tmpfs", (root + "/code").c_str(), "tmpfs", 0, "size=1m"), 0);
        std::ofstream(root + "/code/program") << "left";
        return root;
    }

    std::optional<tavrel::testing::PrivateTmpDir> tmpdir_;
    std::string tmp_;
    std::vector<std::string> containers_;
};

TEST_F(OrphanCleanup, RemovesWhatEndedOwnersLeftAndKeepsTheRest) {
    const Owner me = self();
    const std::string dead = with(me, [](Owner& o) { o.pid = unusedPid(); }).Tag();
    const std::string elsewhere =
        with(me, [](Owner& o) { o.pidNamespace += 1, o.pid = unusedPid(); }).Tag();

    const std::string deadContainer = container(dead);
    const std::string liveContainer = container(me.Tag());
    const std::string foreignContainer = container(elsewhere);
    const std::string oddContainer = container("not-a-tag");

    const std::string deadWorkspace = crashedWorkspace(dead, "Ab12xZ");
    const std::string foreignWorkspace = crashedWorkspace(elsewhere, "Cd34yW");
    auto live = Workspace::Create("python", "live");
    ASSERT_TRUE(live.ok());
    const std::string otherUsers = tmp_ + "/python-code-y-tavrel." + dead + ".Ef56vU";
    std::filesystem::create_directory(otherUsers);
    ASSERT_EQ(::chown(otherUsers.c_str(), 12345, 12345), 0);
    const std::string plainFile = tmp_ + "/python-code-z-tavrel." + dead + ".Gh78tS";
    std::ofstream(plainFile) << "not a directory";
    const std::string unrelated = tmp_ + "/python-code-notes";
    std::filesystem::create_directory(unrelated);

    // The container count is not looked at: another test process may clean the engine too.
    EXPECT_EQ(RemoveLeftovers(Leftovers::kOfEndedProcesses).workspaces, 1u);
    EXPECT_TRUE(goneWithin(deadContainer, std::chrono::seconds(10)));
    EXPECT_FALSE(std::filesystem::exists(deadWorkspace));
    for (const auto& id : {liveContainer, foreignContainer, oddContainer}) {
        EXPECT_TRUE(exists(id)) << id;
    }
    for (const auto& path : {live.value().Path(), foreignWorkspace + "/code/program", otherUsers,
                             plainFile, unrelated}) {
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }

    // The shutdown's cleanup takes this process's own and nothing else.
    const auto own = RemoveLeftovers(Leftovers::kOfThisProcess);
    EXPECT_EQ(own.containers, 1u);
    EXPECT_EQ(own.workspaces, 1u);
    EXPECT_FALSE(exists(liveContainer));
    EXPECT_FALSE(std::filesystem::exists(live.value().Root()));
    EXPECT_TRUE(exists(foreignContainer));
    EXPECT_TRUE(std::filesystem::exists(foreignWorkspace + "/code/program"));
}

// The real case: a process that made a workspace and a hardened container is killed with
// SIGKILL, and the next start-up finds both.
TEST_F(OrphanCleanup, WhatAKilledProcessLeftIsRemovedAtTheNextStart) {
    auto out = Pipe::Make();
    ASSERT_TRUE(out.ok());
    auto maker = ChildProcess::Spawn({TAVREL_ORPHAN_MAKER}, {0, out.value().write.get(), 2});
    ASSERT_TRUE(maker.ok()) << maker.error().message;
    out.value().write.reset();
    std::string printed;
    char buffer[256];
    while (lines(printed).size() < 2) {
        const ssize_t n = ::read(out.value().read.get(), buffer, sizeof buffer);
        ASSERT_GT(n, 0) << "the maker ended early";
        printed.append(buffer, static_cast<std::size_t>(n));
    }
    const auto made = lines(printed);
    const std::string root = made[0];
    const std::string id = made[1];
    containers_.push_back(id);
    ASSERT_TRUE(maker.value()->Kill().ok());
    const auto ended = maker.value()->Wait();
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(ended.value().signal, SIGKILL);
    ASSERT_TRUE(exists(id));
    ASSERT_TRUE(std::filesystem::exists(root + "/code"));
    const auto owner = Workspace::OwnerOf(std::filesystem::path(root).filename().string());
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->pid, maker.value()->Pid());

    EXPECT_EQ(RemoveLeftovers(Leftovers::kOfEndedProcesses).workspaces, 1u);
    // The engine may still be finishing a removal it had begun itself (the container's own
    // --rm): allow it a moment, on a loaded host too.
    for (int i = 0; i < 50 && exists(id); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(exists(id));
    EXPECT_FALSE(std::filesystem::exists(root));
    std::ifstream mounts("/proc/self/mounts");
    const std::string table((std::istreambuf_iterator<char>(mounts)), {});
    EXPECT_EQ(table.find(root), std::string::npos);
}

}  // namespace
}  // namespace tavrel::sandbox
