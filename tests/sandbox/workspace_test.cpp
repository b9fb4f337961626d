/*
 * Checks where a workspace is created, how its name is built, who may enter it, how large it can
 * grow and that it goes away with its object. Workspace::Create makes a root directly under
 * TMPDIR, with the sandbox's directory inside it as a separate mount. The root's name joins the
 * language, the id, the owner's tag and a random suffix, and OwnerOf reads the tag back from it.
 * The fixture gives each test a private temporary directory, so counting its entries shows exactly
 * what was made or left.
 */
#include "sandbox/workspace.hpp"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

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

// Fields in this table are separated by spaces, so the spaces around the path stop it from
// matching a longer path that merely begins with it. The kernel escapes spaces inside paths, so
// `path` must contain none.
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
        // The mask drops the file type bits that st_mode also carries. The root is open to the
        // service's user alone.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(info.st_uid, ::geteuid());
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // With mode 0700 only the owner gets in, so the code directory has to belong to the
        // sandbox's user for programs to use it.
        EXPECT_EQ(info.st_uid, kSandboxUid);
        EXPECT_EQ(info.st_gid, kSandboxGid);
        // Nested content makes a plain rmdir fail, so the checks after the scope prove that
        // removal is recursive.
        std::filesystem::create_directories(std::filesystem::path(path) / "nested" / "deeper");
        { std::ofstream(path + "/nested/file") << "x"; }

        // The same language and id may be in use twice at once; the suffix keeps the two roots
        // apart.
        auto other = Workspace::Create("Python", "abc");
        ASSERT_TRUE(other.ok());
        EXPECT_NE(other.value().Root(), root);
    }
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_FALSE(mounted(path));
    // Zero entries covers the second workspace as well, whose path was not kept.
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
    // The size is blocks times block size, widened to 64 bits before multiplying so that the
    // product cannot overflow a narrower type.
    EXPECT_EQ(static_cast<std::uint64_t>(fs.f_blocks) * fs.f_bsize, kWorkspaceBytes);
    EXPECT_EQ(fs.f_files, kWorkspaceInodes);
    EXPECT_TRUE(mounted(workspace.value().Path()));
}

TEST_F(WorkspaceTest, OwnerIsReadBackOnlyFromNamesTheServiceMakes) {
    const std::string tag = ThisProcess().value().Tag();
    // The rejected names each break one part: a suffix of five characters instead of six, no
    // suffix, no "-code-", no "tavrel." mark, a pid that is not a number, no tag, or nothing at
    // all.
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

// Any language and id name a workspace directly inside the temporary directory: ordinary ids
// read as themselves, any other byte is escaped, and long ones are cut and end in their digest.
TEST_F(WorkspaceTest, AnyIdNamesItsOwnDirectChildOfTheTemporaryDirectory) {
    // Far beyond what a file name may hold. Such ids keep 16 readable characters and then a "~"; a
    // "~" in an ordinary id is escaped to %7E, so a cut name cannot be mistaken for an uncut one.
    const std::string longId(4000, 'x');
    const struct {
        std::string language;
        std::string id;
        std::string segments;  // what the name starts with
    } cases[] = {
        {"python", "abc-1.2_3", "python-code-abc-1.2_3-"},
        {"python", "a/b", "python-code-a%2Fb-"},
        {"python", "..", "python-code-..-"},
        {"python", "../../etc", "python-code-..%2F..%2Fetc-"},
        {"py/thon", "x", "py%2Fthon-code-x-"},
        {"python", "a:b", "python-code-a%3Ab-"},
        {"python", std::string("a\0b", 3), "python-code-a%00b-"},
        {"python", "a%2Fb", "python-code-a%252Fb-"},  // not the name of "a/b"
        {"python", "a~b \xff", "python-code-a%7Eb%20%FF-"},
        {"python", longId, "python-code-" + longId.substr(0, 16) + "~"},
        {"python", longId + "y", "python-code-" + longId.substr(0, 16) + "~"},
    };
    std::set<std::string> names;
    // Keeps every workspace alive until the end; otherwise each would be removed at the end of its
    // turn and the final count would be zero.
    std::vector<Workspace> held;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segments);
        auto workspace = Workspace::Create(c.language, c.id);
        ASSERT_TRUE(workspace.ok()) << workspace.error().message;
        const std::filesystem::path root(workspace.value().Root());
        EXPECT_EQ(root.parent_path(), tmp_);
        const std::string name = root.filename().string();
        EXPECT_TRUE(name.starts_with(c.segments)) << name;
        EXPECT_EQ(Workspace::OwnerOf(name), ThisProcess().value());
        // 255 bytes is the longest file name Linux file systems commonly accept, and the tag and
        // suffix have to fit in it too.
        EXPECT_LE(name.size(), 255u);
        // The name without its random suffix: two ids never share it.
        EXPECT_TRUE(names.insert(name.substr(0, name.size() - 6)).second) << name;
        // Moving must hand over the duty to remove the directory, or the moved-from object would
        // delete it here.
        held.push_back(std::move(workspace).value());
    }
    EXPECT_EQ(entries(), std::size(cases));
}

TEST_F(WorkspaceTest, NameSegmentsAreBoundedAndDistinct) {
    const std::string mebibyte(1 << 20, '\xfe');
    // 16 readable characters, the "~" and 64 more for the digest make 81, whatever the length of
    // the input.
    EXPECT_EQ(Workspace::NameSegment(mebibyte).size(), 81u);
    // 64 is the longest plain text kept whole; one character more and the cut form is used.
    EXPECT_EQ(Workspace::NameSegment(std::string(64, 'a')), std::string(64, 'a'));
    EXPECT_EQ(Workspace::NameSegment(std::string(65, 'a')).size(), 81u);
    // Long texts that differ only past the readable prefix, in their last byte, or in length.
    const std::string base(5000, 'q');
    std::set<std::string> segments;
    // Escaping triples a slash, so 21 of them become 63 characters and 22 become 66, one on each
    // side of 64.
    for (const std::string& text :
         {base, base + "q", base.substr(0, 4999) + "r", std::string(21, '/'), std::string(22, '/'),
          std::string(64, 'a'), std::string(65, 'a')}) {
        // insert reports false for a value already present, so any two texts sharing a segment
        // fail here.
        EXPECT_TRUE(segments.insert(Workspace::NameSegment(text)).second) << text.size();
    }
}

TEST_F(WorkspaceTest, OperatingSystemFailureIsDescribed) {
    const std::string missing = tmp_ + "/missing";
    ASSERT_EQ(setenv("TMPDIR", missing.c_str(), 1), 0);
    auto workspace = Workspace::Create("python", "xxx");
    // Set back before the checks, so that a failed one does not leave the variable pointing at a
    // missing directory.
    ASSERT_EQ(setenv("TMPDIR", tmp_.c_str(), 1), 0);
    ASSERT_FALSE(workspace.ok());
    // The path ends in a random suffix, so only the operation with the known start of the path and
    // the system's reason can be compared.
    EXPECT_TRUE(workspace.error().message.starts_with("mkdir " + missing + "/python-code-xxx-"));
    EXPECT_TRUE(workspace.error().message.ends_with(": no such file or directory"))
        << workspace.error().message;
}

}  // namespace
}  // namespace tavrel::sandbox
