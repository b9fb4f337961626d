#include "sandbox/docker_sandbox.hpp"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tavrel::sandbox {
namespace {

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A name that another file's directory holds, or one inside a file, is an error naming the path
// as the programs see it: the host's workspace path is never shown.
TEST(ColdSandbox, WriteErrorsNameThePathInsideTheSandbox) {
    const auto row = config::getLanguageConfigs().at("c");
    auto made = ColdSandbox::Create(row, "c", "files", UsageMeter{}, config::RowBounds(row), {},
                                    {"code.c/x.h", "data"});
    ASSERT_TRUE(made.ok()) << made.error().message;
    ColdSandbox& sandbox = *made.value();
    ASSERT_TRUE(sandbox.WriteSource("code.c/x.h", "").ok());
    ASSERT_TRUE(sandbox.WriteSource("data", "").ok());
    const auto directory = sandbox.WriteSource("code.c", "int main(){}");
    const auto inFile = sandbox.WriteSource("data/x", "");
    ASSERT_FALSE(directory.ok());
    ASSERT_FALSE(inFile.ok());
    EXPECT_EQ(directory.error().message, "open /code/code.c: " + SystemErrorText(EISDIR));
    EXPECT_EQ(inFile.error().message, "open /code/data/x: " + SystemErrorText(ENOTDIR));
}

// A request's file in directories gets them, readable and writable by the sandbox user (javac
// writes a package's classes there, Python its caches), whatever the umask; a file the
// workspace has no room for is an error naming the call and the path, not a crash.
TEST(ColdSandbox, WritesFilesInTheirDirectoriesAndTellsWhenTheWorkspaceIsFull) {
    const auto row = config::getLanguageConfigs().at("python");
    auto made = ColdSandbox::Create(row, "python", "files", UsageMeter{}, config::RowBounds(row),
                                    {}, {"pkg/sub/mod.py"});
    ASSERT_TRUE(made.ok()) << made.error().message;
    ColdSandbox& sandbox = *made.value();
    const std::string workspace = sandbox.Environment().workspace;
    EXPECT_EQ(sandbox.Environment().files, std::vector<std::string>{"pkg/sub/mod.py"});
    const mode_t umask = ::umask(077);
    const auto written = sandbox.WriteSource("pkg/sub/mod.py", "x = 1\n");
    const auto again = sandbox.WriteSource("pkg/other.py", std::string("a\0b", 3));
    ::umask(umask);
    ASSERT_TRUE(written.ok()) << written.error().message;
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(contentOf(workspace + "/pkg/sub/mod.py"), "x = 1\n");
    EXPECT_EQ(contentOf(workspace + "/pkg/other.py"), std::string("a\0b", 3));
    for (const char* dir : {"/pkg", "/pkg/sub"}) {
        struct stat status {};
        ASSERT_EQ(::lstat((workspace + dir).c_str(), &status), 0) << dir;
        EXPECT_TRUE(S_ISDIR(status.st_mode)) << dir;
        if (::geteuid() == 0) {
            EXPECT_EQ(status.st_uid, kSandboxUid) << dir;
            EXPECT_EQ(status.st_mode & 07777, 0755u) << dir;
        } else {
            EXPECT_EQ(status.st_mode & 07777, 0777u) << dir;
        }
    }
    struct statfs fs {};
    ASSERT_EQ(::statfs(workspace.c_str(), &fs), 0);
    if (fs.f_type != TMPFS_MAGIC) {
        GTEST_SKIP() << "the workspace has no size bound here (no tmpfs without CAP_SYS_ADMIN)";
    }
    const auto full = sandbox.WriteSource("big.bin", std::string(kWorkspaceBytes, 'x'));
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().message, "write /code/big.bin: " + SystemErrorText(ENOSPC));
}

}  // namespace
}  // namespace tavrel::sandbox
