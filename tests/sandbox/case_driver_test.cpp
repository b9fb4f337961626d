#include "sandbox/case_driver.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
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

// The run step of test cases is the row's run step with the case files mounted read-only and
// the driver in front of the program's words, which stay as they are (with the arguments).
TEST(CaseRunCommandLine, TheRunStepWithTheCaseFilesAndTheDriverBeforeTheProgram) {
    ExecutionEnvironment environment{"/tmp/ws", "tavrel-run", "0123abcd.4026531836.42.7",
                                     "tavrel-compile"};
    environment.runArgs = {"two words", "{class}"};
    const CasePlan plan{{"1\n", "", "2\n"}, 2500ms, 1000};
    for (const auto& [key, row] : config::LanguageTable()) {
        SCOPED_TRACE(key);
        const RunCommand run = RunCommandLine(environment, row, "Main");
        const RunCommand cases = CaseRunCommandLine(environment, row, "Main", "/tmp/c", plan);
        ExecutionEnvironment withDriver = environment;
        withDriver.processes += 2;
        Args expected = RunCommandLine(withDriver, row, "Main").args;
        const std::size_t programWords = row.RunCommand.size() + environment.runArgs.size();
        expected.insert(expected.end() - static_cast<std::ptrdiff_t>(programWords),
                        {"sh", "-c", CaseDriverScript(), "sh", "3", "2.500", "1001", "/.cases"});
        expected.insert(expected.begin() + 3, {"-v", "/tmp/c:/.cases:ro"});
        EXPECT_EQ(cases.args, expected);
        EXPECT_EQ(cases.containerName, run.containerName);
        EXPECT_EQ(*(std::find(cases.args.begin(), cases.args.end(), row.Image) + 1), "sh");
    }
}

TEST(WriteCaseFiles, ACopyOfTheWorkspaceForTheSandboxUserAndEachInput) {
    testing::PrivateTmpDir tmp("case-files");
    const std::string workspace = tmp.path() + "/ws";
    std::filesystem::create_directories(workspace + "/sub");
    std::ofstream(workspace + "/program") << "binary";
    std::ofstream(workspace + "/sub/data") << "data";
    ::chmod((workspace + "/program").c_str(), 0700);
    const std::string cases = tmp.path() + "/cases";
    ASSERT_TRUE(WriteCaseFiles(cases, workspace, {"1 2\n", "", "x"}).ok());
    const auto read = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(cases + "/code/program"), "binary");
    EXPECT_EQ(read(cases + "/code/sub/data"), "data");
    EXPECT_EQ(read(cases + "/in/1"), "1 2\n");
    EXPECT_EQ(read(cases + "/in/2"), "");
    EXPECT_EQ(read(cases + "/in/3"), "x");
    EXPECT_FALSE(std::filesystem::exists(cases + "/in/4"));
    struct stat info {};
    ASSERT_EQ(::stat((cases + "/code/program").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kSandboxUid);  // readable by the driver whatever the mode
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((cases + "/in").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // Made here: a directory already there is an error, not a merge.
    EXPECT_FALSE(WriteCaseFiles(cases, workspace, {}).ok());
}

TEST(DecodeBase64, LinesAsBase64WritesThem) {
    const struct {
        std::string text;
        std::optional<std::string> bytes;
    } rows[] = {
        {"", ""},
        {"Zg==\n", "f"},
        {"Zm8=\n", "fo"},
        {"Zm9v\n", "foo"},
        {"AP8K\n", std::string("\0\xff\n", 3)},
        {"YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXpBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWjAxMjM0\nNTY3ODk=\n",
         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"},
        {"Zm9", std::nullopt},
        {"Zg=a\n", std::nullopt},
        {"Z===\n", std::nullopt},
        {"Zm9v!\n", std::nullopt},
        {".end 1 0\n", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(DecodeBase64(row.text), row.bytes);
    }
}

}  // namespace
}  // namespace tavrel::sandbox
