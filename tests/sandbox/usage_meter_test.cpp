/*
 * Checks how memory peaks and CPU time are read from cgroup files, using ordinary files in place
 * of the kernel's. Each test writes a mount table, builds a meter from it with UsageMeter::For,
 * and places figures or directories where the meter should look. A parent path from ParentFor
 * links the steps: it is appended to each hierarchy's mount point for Read, Release and
 * RemoveLeftParents. The owner's tag in its last component lets a later process tell whose it was.
 */
#include "sandbox/usage_meter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "private_tmpdir.hpp"

namespace tavrel::sandbox {
namespace {

namespace fs = std::filesystem;

// A fake mount table and hierarchy tree under a temporary directory, laid out as the kernel
// shows them, so that both cgroup versions are read here whatever this host runs.
class UsageMeterFixture : public ::testing::Test {
  protected:
    std::string root() const { return tmp_.path(); }

    // Parent directories are made first because ofstream does not create them and would fail
    // silently.
    void write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }

    std::string mountTable(const std::string& lines) {
        const std::string path = root() + "/mountinfo";
        write(path, lines);
        return path;
    }

    testing::PrivateTmpDir tmp_{"usage-meter-test"};
};

TEST_F(UsageMeterFixture, CgroupV1ReadsTheParentOfTheMemoryAndCpuAccountingHierarchies) {
    // In each line the fourth field is the root inside the hierarchy and the fifth the mount
    // point; after the lone dash come the type, the source and the options that name the v1
    // controllers. The /nested line also offers memory, but from a subtree: taking it would lose
    // the peak, as no figures are written there.
    const std::string r = root();
    // Spaces in a mount point come escaped; cpu and cpuacct mounted together, as many hosts do.
    const auto table = mountTable(
        "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
        "33 32 0:30 / " +
        r +
        "/cpu,cpuacct rw,relatime shared:5 - cgroup cgroup rw,cpu,cpuacct\n"
        "36 32 0:33 / " +
        r +
        "/mem\\040ory rw,relatime - cgroup cgroup rw,memory\n"
        "40 32 0:37 / " +
        r +
        "/pids rw,relatime - cgroup cgroup rw,pids\n"
        "41 32 0:38 /nested " +
        r +
        "/nested rw - cgroup cgroup rw,memory\n"
        "42 32 0:39 / " +
        r + "/unified rw,relatime - cgroup2 cgroup2 rw\n");
    const auto meter = UsageMeter::For("cgroupfs", "1", table);
    ASSERT_TRUE(meter.On());
    const std::string parent = meter.ParentFor("tavrel-abc", "0123abcd.4026531836.42.7");
    EXPECT_EQ(parent, "/tavrel/tavrel-abc.0123abcd.4026531836.42.7");
    // OwnerOf takes the last path component, without the leading /tavrel/. The tag has dots of its
    // own, so it is the four fields after the name, not just the text after the last dot.
    EXPECT_EQ(UsageMeter::OwnerOf("tavrel-abc.0123abcd.4026531836.42.7"),
              (Owner{"0123abcd", 4026531836u, 42, 7}));
    // The table says mem\040ory while the directory has a real space, so the figure is found only
    // if the escape is decoded.
    write(r + "/mem ory" + parent + "/memory.max_usage_in_bytes", "57712640\n");
    write(r + "/cpu,cpuacct" + parent + "/cpuacct.usage", "194156258\n");
    // These two hierarchies hold no figures; their directories exist only to show that Release
    // reaches them as well.
    fs::create_directories(r + "/pids" + parent);
    fs::create_directories(r + "/unified" + parent);

    const auto use = meter.Read(parent);
    ASSERT_TRUE(use.peakBytes && use.cpuSeconds);
    EXPECT_EQ(*use.peakBytes, 57712640);
    // cpuacct.usage counts nanoseconds: 194156258 / 1e9 = 0.194156258 seconds.
    EXPECT_DOUBLE_EQ(*use.cpuSeconds, 0.194156258);

    // Release removes the parent from every hierarchy, also from those not read; the figures
    // files are the kernel's and vanish with their directory there, so this fake empties them.
    fs::remove(r + "/mem ory" + parent + "/memory.max_usage_in_bytes");
    fs::remove(r + "/cpu,cpuacct" + parent + "/cpuacct.usage");
    meter.Release(parent);
    for (const char* hierarchy : {"/mem ory", "/cpu,cpuacct", "/pids", "/unified"}) {
        EXPECT_FALSE(fs::exists(r + hierarchy + parent)) << hierarchy;
        // The /tavrel level is shared by the parents of all runs, so releasing one must leave it
        // in place.
        EXPECT_TRUE(fs::exists(r + hierarchy + "/tavrel")) << hierarchy;
    }
    // Reading a released parent gives two empty values, not zeros, so a missing measurement cannot
    // pass for a measured 0.
    const auto gone = meter.Read(parent);
    EXPECT_FALSE(gone.peakBytes || gone.cpuSeconds);
}

TEST_F(UsageMeterFixture, CgroupV2ReadsPeakAndUsageMicroseconds) {
    const std::string r = root();
    const auto table =
        mountTable("25 1 0:22 / " + r + "/cg rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n");
    const auto meter = UsageMeter::For("cgroupfs", "2", table);
    ASSERT_TRUE(meter.On());
    const std::string parent = meter.ParentFor("tavrel-v2", "0123abcd.1.2.3");
    write(r + "/cg" + parent + "/memory.peak", "104857600\n");
    // The first line is a decoy whose key merely begins with usage_usec: a prefix match would
    // yield 1 microsecond. The right line gives 2500000 / 1e6 = 2.5 seconds.
    write(r + "/cg" + parent + "/cpu.stat",
          "usage_usec_total 1\nusage_usec 2500000\nuser_usec 2000000\nsystem_usec 500000\n");
    const auto use = meter.Read(parent);
    ASSERT_TRUE(use.peakBytes && use.cpuSeconds);
    EXPECT_EQ(*use.peakBytes, 104857600);
    EXPECT_DOUBLE_EQ(*use.cpuSeconds, 2.5);

    // A kernel without memory.peak gives the CPU figure alone.
    fs::remove(r + "/cg" + parent + "/memory.peak");
    // The two figures are independent, so a missing file empties its own value and leaves the
    // other.
    const auto partial = meter.Read(parent);
    EXPECT_FALSE(partial.peakBytes);
    EXPECT_TRUE(partial.cpuSeconds);
}

// What killed instances left: only the parents whose owner is picked go, from every hierarchy,
// with the groups left inside them.
TEST_F(UsageMeterFixture, LeftParentsGoByTheirOwnerFromEveryHierarchy) {
    const std::string r = root();
    const auto table = mountTable("36 32 0:33 / " + r + "/memory rw - cgroup cgroup rw,memory\n" +
                                  "34 32 0:31 / " + r + "/cpuacct rw - cgroup cgroup rw,cpuacct\n" +
                                  "40 32 0:37 / " + r + "/pids rw - cgroup cgroup rw,pids\n");
    const auto meter = UsageMeter::For("cgroupfs", "1", table);
    ASSERT_TRUE(meter.On());
    // The two tags differ only in the pid, 42 against 43, so the choice has to rest on the whole
    // parsed owner.
    const std::string dead = "0123abcd.1.42.7";
    const std::string live = "0123abcd.1.43.7";
    const std::string doomed[] = {meter.ParentFor("tavrel-a", dead),
                                  meter.ParentFor("tavrel-b", dead)};
    // Kept for different reasons: an owner not picked, no tag at all, a tag that does not parse,
    // and a picked owner's tag with no name before it.
    const std::string kept[] = {meter.ParentFor("tavrel-c", live), "/tavrel/tavrel-d",
                                "/tavrel/tavrel-e.not-a-tag", "/tavrel/." + dead};
    for (const char* hierarchy : {"/memory", "/cpuacct", "/pids"}) {
        for (const auto& parent : doomed) {
            // A cgroup directory can be removed only once it has no child groups, so the removal
            // has to work from the innermost level outwards.
            fs::create_directories(r + hierarchy + parent + "/docker-child/nested");
        }
        for (const auto& parent : kept) {
            fs::create_directories(r + hierarchy + parent);
        }
    }
    const auto owner = Owner::FromTag(dead);
    // Parents are counted once each, not once per hierarchy: two doomed parents in three
    // hierarchies are six directories, yet the result is 2.
    EXPECT_EQ(meter.RemoveLeftParents([&](const Owner& o) { return o == owner; }), 2u);
    for (const char* hierarchy : {"/memory", "/cpuacct", "/pids"}) {
        SCOPED_TRACE(hierarchy);
        for (const auto& parent : doomed) {
            EXPECT_FALSE(fs::exists(r + hierarchy + parent)) << parent;
        }
        for (const auto& parent : kept) {
            EXPECT_TRUE(fs::exists(r + hierarchy + parent)) << parent;
        }
    }
}

TEST_F(UsageMeterFixture, OffWhereNothingCanBeMeasured) {
    const std::string r = root();
    const auto v1 = mountTable("36 32 0:33 / " + r + "/memory rw - cgroup cgroup rw,memory\n" +
                               "34 32 0:31 / " + r + "/cpuacct rw - cgroup cgroup rw,cpuacct\n");
    // Shows that this table does turn a meter on when the driver and version suit it.
    EXPECT_TRUE(UsageMeter::For("cgroupfs", "1", v1).On());
    const struct {
        const char* name;
        std::string driver;
        std::string version;
        std::string table;
    } cases[] = {
        {"systemd driver", "systemd", "1", v1},
        {"engine did not answer", "", "", v1},
        {"v2 engine, only v1 hierarchies", "cgroupfs", "2", v1},
        {"no cpu accounting hierarchy", "cgroupfs", "1",
         mountTable("36 32 0:33 / " + r + "/memory rw - cgroup cgroup rw,memory\n")},
        {"hierarchy mounted from a subtree", "cgroupfs", "2",
         mountTable("25 1 0:22 /docker/x " + r + "/cg rw - cgroup2 cgroup2 rw\n")},
        {"no mount table", "cgroupfs", "1", r + "/missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto meter = UsageMeter::For(c.driver, c.version, c.table);
        EXPECT_FALSE(meter.On());
        // An empty parent is how callers learn that there is no group to place a container under.
        EXPECT_EQ(meter.ParentFor("tavrel-x", "0123abcd.1.2.3"), "");
        EXPECT_EQ(meter.RemoveLeftParents([](const Owner&) { return true; }), 0u);
        // A literal path is needed, as ParentFor has just given an empty one.
        const auto use = meter.Read("/tavrel/tavrel-x");
        EXPECT_FALSE(use.peakBytes || use.cpuSeconds);
        meter.Release("/tavrel/tavrel-x");  // does nothing
    }
    // A default-constructed meter is off too, so it can stand in before an engine has been asked.
    EXPECT_FALSE(UsageMeter().On());
}

}  // namespace
}  // namespace tavrel::sandbox
