/*
 * Tests what is needed to run several test cases in one container: the command line with the
 * driver in front of the program, the files laid out for it, and the reset of the workspace. The
 * file tests work on real directories below a temporary one and check contents, modes and owners.
 * The pristine copy ties the steps together: PrepareCaseFiles makes it while the workspace is
 * still as compiled, and RestoreWorkspace later puts the workspace back from it, so it has to
 * exist before the first case runs.
 */
#include "sandbox/case_driver.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "private_tmpdir.hpp"
#include "sandbox/workspace.hpp"

namespace tavrel::sandbox {
namespace {

using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// The run step of test cases is the row's run step with one process more and the driver's words
// in front of the program's, which stay as they are (with the arguments).
TEST(CaseRunCommandLine, TheRunStepWithTheDriverBeforeTheProgram) {
    ExecutionEnvironment environment{"/tmp/ws", "tavrel-run", "0123abcd.4026531836.42.7",
                                     "tavrel-compile"};
    environment.runArgs = {"two words", "{class}"};
    environment.channels = "/tmp/run";
    const CasePlan plan{{"1\n", "", "2\n"}, 2500ms, 1000};
    // The first number is the count of inputs, an empty input included, and the time is given in
    // seconds with three decimals: 2500ms becomes 2.500. The plan's 1000 goes in as 1001. The --
    // marks where the driver's own words end.
    const Args words = {"/run/tavrel/case-driver", "3", "2.500", "1001", "--"};
    EXPECT_EQ(CaseDriverWords(plan), words);
    for (const auto& [key, row] : config::LanguageTable()) {
        SCOPED_TRACE(key);
        const RunCommand run = RunCommandLine(environment, row, "Main");
        const RunCommand cases = CaseRunCommandLine(environment, row, "Main", plan);
        // Derived from the plain run step, so an option added there is expected here as well
        // without a change to this test.
        Args expected = run.args;
        // erase returns how many words it removed, so this also checks that the plain run step has
        // --init exactly once.
        ASSERT_EQ(std::erase(expected, "--init"), 1u);  // the driver is the first process
        // The program's words stand last, so the place for the driver is counted from the end: a
        // row with a two-word command and the two arguments above puts it four words before the
        // end.
        const std::size_t programWords = row.RunCommand.size() + environment.runArgs.size();
        expected.insert(expected.end() - static_cast<std::ptrdiff_t>(programWords), words.begin(),
                        words.end());
        EXPECT_EQ(cases.args, expected);
        EXPECT_EQ(cases.containerName, run.containerName);
        // Words after the image are the command run in the container, so the driver has to follow
        // it directly.
        EXPECT_EQ(*(std::find(cases.args.begin(), cases.args.end(), row.Image) + 1), words[0]);
    }
}

// Reads a whole file; one that cannot be opened gives an empty string.
std::string contentOf(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PrepareCaseFiles, TheDriverTheInputsAndACopyOfTheWorkspace) {
    testing::PrivateTmpDir tmp("case-files");
    const std::string workspace = tmp.path() + "/code";
    const std::string channels = tmp.path() + "/run";
    std::filesystem::create_directories(workspace + "/sub");
    std::filesystem::create_directories(channels);
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before anything copies it.
    std::ofstream(workspace + "/program") << "binary";
    std::ofstream(workspace + "/sub/data") << "data";
    std::ofstream(tmp.path() + "/driver") << "driver";
    ::chmod((workspace + "/program").c_str(), 0700);
    ::chmod((tmp.path() + "/driver").c_str(), 0600);
    // Not created here: PrepareCaseFiles makes this directory itself.
    const std::string pristine = tmp.path() + "/cases-code";
    ASSERT_TRUE(
        PrepareCaseFiles(channels, tmp.path() + "/driver", workspace, pristine, {"1 2\n", "", "x"})
            .ok());
    EXPECT_EQ(contentOf(channels + "/case-driver"), "driver");
    EXPECT_EQ(contentOf(pristine + "/program"), "binary");
    EXPECT_EQ(contentOf(pristine + "/sub/data"), "data");
    // Input files are numbered from 1 in the order of the plan, and an empty input gets its number
    // too, so the file names stay in step with the cases.
    EXPECT_EQ(contentOf(channels + "/cases/in/1"), "1 2\n");
    EXPECT_EQ(contentOf(channels + "/cases/in/2"), "");
    EXPECT_EQ(contentOf(channels + "/cases/in/3"), "x");
    EXPECT_FALSE(std::filesystem::exists(channels + "/cases/in/4"));
    struct stat info {};
    ASSERT_EQ(::stat((channels + "/case-driver").c_str(), &info), 0);
    // The source was 0600, so this mode is set and not copied: other users may read and run the
    // driver but not write to it.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(info.st_uid, ::getuid());  // the service's: the program cannot change it
    ASSERT_EQ(::stat((channels + "/cases/in").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((pristine + "/program").c_str(), &info), 0);
    // The copy of the workspace does keep the modes, or a compiled program could lose its execute
    // bit.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Made here: a directory already there is an error, not a merge.
    EXPECT_FALSE(PrepareCaseFiles(channels, tmp.path() + "/driver", workspace, pristine, {}).ok());
}

// What a case leaves in the workspace is gone for the next, links it planted are removed and
// never followed, and the copy is the sandbox user's again.
TEST(RestoreWorkspace, TheWorkspaceAsTheCompileStepLeftItWhateverTheCaseDid) {
    testing::PrivateTmpDir tmp("case-restore");
    const std::string workspace = tmp.path() + "/code";
    const std::string pristine = tmp.path() + "/cases-code";
    // Target of a link planted further down. Its file must survive, which shows that the clean-up
    // removes the link and does not go through it.
    const std::string outside = tmp.path() + "/outside";
    std::filesystem::create_directories(workspace + "/sub");
    std::filesystem::create_directories(outside);
    std::ofstream(outside + "/keep") << "not the program's";
    std::ofstream(workspace + "/program") << "binary";
    std::ofstream(workspace + "/sub/data") << "data";
    std::filesystem::create_symlink("program", workspace + "/link");
    ::chmod(workspace.c_str(), 0700);
    // Stands for the copy made before the cases run. copy_symlinks keeps "link" a link; without it
    // the copy would hold a second regular file.
    std::filesystem::copy(
        workspace, pristine,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    // What a case may do: change, remove, add, link out, lock a directory, close /code.
    std::ofstream(workspace + "/program") << "changed";
    std::filesystem::remove_all(workspace + "/sub");
    std::filesystem::create_directories(workspace + "/locked/deep");
    // Written before the directory is locked. With mode 0 an owner who is not root cannot list or
    // empty it, so the restore has to open it up first; the same goes for the 0500 put on the
    // workspace itself at the end.
    std::ofstream(workspace + "/locked/deep/file") << "x";
    ::chmod((workspace + "/locked").c_str(), 0);
    std::filesystem::create_directory_symlink(outside, workspace + "/out");
    ::chmod(workspace.c_str(), 0500);
    ASSERT_TRUE(RestoreWorkspace(workspace, pristine).ok());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(workspace)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    // The exact list: "sub" is back, and "locked" and "out" are gone.
    EXPECT_EQ(names, (Args{"link", "program", "sub"}));
    EXPECT_EQ(contentOf(workspace + "/program"), "binary");
    EXPECT_EQ(contentOf(workspace + "/sub/data"), "data");
    EXPECT_TRUE(std::filesystem::is_symlink(workspace + "/link"));
    EXPECT_EQ(contentOf(outside + "/keep"), "not the program's");
    struct stat info {};
    ASSERT_EQ(::stat(workspace.c_str(), &info), 0);
    // The workspace's own mode is put back as well, from the 0500 the case left to the 0700 it
    // had.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat((workspace + "/sub/data").c_str(), &info), 0);
    // Giving a file to another user takes root, so the owner is checked only when the test runs as
    // root.
    if (::geteuid() == 0) {
        EXPECT_EQ(info.st_uid, kSandboxUid);
    }
    // A copy that is not there must be reported as an error, not taken for an empty workspace.
    EXPECT_FALSE(RestoreWorkspace(workspace, tmp.path() + "/missing").ok());
}

}  // namespace
}  // namespace tavrel::sandbox
