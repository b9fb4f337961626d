#include "sandbox/workspace.hpp"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "private_tmpdir.hpp"
#include "sandbox/owner.hpp"

namespace tavrel::sandbox {
namespace {

class WorkspaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tmpdir_.emplace("workspace-test");
        tmp_ = tmpdir_->path();
    }
    void TearDown() override { tmpdir_.reset(); }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tmp_),
                                                      std::filesystem::directory_iterator()));
    }
    std::optional<tavrel::testing::PrivateTmpDir> tmpdir_;
    std::string tmp_;
};

bool mounted(const std::string& path) {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
        if (line.find(" " + path + " ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(WorkspaceTest, PrivateDirectChildOfTheTemporaryDirectoryRemovedWithItsContent) {
    std::string root;
    std::string path;
    {
        auto workspace = Workspace::Create("Python", "abc");
        ASSERT_TRUE(workspace.ok()) << workspace.error().message;
        root = workspace.value().Root();
        path = workspace.value().Path();
        const std::filesystem::path r(root);
        EXPECT_EQ(r.parent_path(), tmp_);
        EXPECT_EQ(path, root + "/code");
        const std::string name = r.filename().string();
        EXPECT_TRUE(name.starts_with("Python-code-abc-tavrel." + ThisProcess().value().Tag() + "."))
            << name;
        EXPECT_EQ(Workspace::OwnerOf(name), ThisProcess().value());
        struct stat info {};
        ASSERT_EQ(::stat(root.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(info.st_uid, ::geteuid());
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(info.st_uid, kSandboxUid);
        EXPECT_EQ(info.st_gid, kSandboxGid);
        std::filesystem::create_directories(std::filesystem::path(path) / "nested" / "deeper");
        { std::ofstream(path + "/nested/file") << "x"; }

        auto other = Workspace::Create("Python", "abc");
        ASSERT_TRUE(other.ok());
        EXPECT_NE(other.value().Root(), root);
    }
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_FALSE(mounted(path));
    EXPECT_EQ(entries(), 0u);
}

// The service runs as root here, so the bound is a tmpfs of its own.
TEST_F(WorkspaceTest, CodeDirectoryIsATmpfsOfTheDocumentedSize) {
    ASSERT_EQ(::geteuid(), 0u) << "mounting needs root";
    auto workspace = Workspace::Create("c", "bounded");
    ASSERT_TRUE(workspace.ok()) << workspace.error().message;
    struct statfs fs {};
    ASSERT_EQ(::statfs(workspace.value().Path().c_str(), &fs), 0);
    EXPECT_EQ(fs.f_type, TMPFS_MAGIC);
    EXPECT_EQ(static_cast<std::uint64_t>(fs.f_blocks) * fs.f_bsize, kWorkspaceBytes);
    EXPECT_EQ(fs.f_files, kWorkspaceInodes);
    EXPECT_TRUE(mounted(workspace.value().Path()));
}

TEST_F(WorkspaceTest, OwnerIsReadBackOnlyFromNamesTheServiceMakes) {
    const std::string tag = ThisProcess().value().Tag();
    const struct {
        std::string name;
        bool owned;
    } cases[] = {
        {"python-code-abc-tavrel." + tag + ".Ab12xZ", true},
        {"python-code-a-tavrel.1-tavrel." + tag + ".Ab12xZ", true},  // the last mark counts
        {"python-code-abc-tavrel." + tag + ".Ab12x", false},
        {"python-code-abc-tavrel." + tag, false},
        {"python-abc-tavrel." + tag + ".Ab12xZ", false},
        {"python-code-abc-" + tag + ".Ab12xZ", false},
        {"python-code-abc-tavrel.0123abcd.1.x.2.Ab12xZ", false},
        {"python-code-abc-XXXXXX", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Workspace::OwnerOf(c.name).has_value(), c.owned) << c.name;
    }
}

TEST_F(WorkspaceTest, NamesThatWouldLeaveTheDirectoryOrBendTheMountAreRefused) {
    const struct {
        std::string language;
        std::string id;
        std::string reason;
    } cases[] = {
        {"python", "a/b", "pattern contains path separator"},
        {"python", "../../etc", "pattern contains path separator"},
        {"py/thon", "x", "pattern contains path separator"},
        {"python", "a:b", "pattern contains ':'"},
        {"python:3", "x", "pattern contains ':'"},
        {"python", std::string("a\0b", 3), "invalid argument"},
    };
    for (const auto& c : cases) {
        auto workspace = Workspace::Create(c.language, c.id);
        ASSERT_FALSE(workspace.ok()) << c.id;
        EXPECT_TRUE(workspace.error().message.ends_with(c.reason)) << workspace.error().message;
    }
    EXPECT_EQ(entries(), 0u);
}

TEST_F(WorkspaceTest, OperatingSystemFailureIsDescribed) {
    auto workspace = Workspace::Create("python", std::string(300, 'x'));
    ASSERT_FALSE(workspace.ok());
    EXPECT_TRUE(workspace.error().message.starts_with("mkdir " + tmp_ + "/python-code-xxx"));
    EXPECT_TRUE(workspace.error().message.ends_with(": file name too long"))
        << workspace.error().message;
}

}  // namespace
}  // namespace tavrel::sandbox
