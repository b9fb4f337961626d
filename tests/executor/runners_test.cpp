/*
 * Pins down the pieces a run is built from: the class name read out of Java source, the key for
 * the language table, container names, the docker command lines and the workspace directory on the
 * host. The command-line tests start no container; they compare whole argument lists, so an added,
 * lost or moved flag fails. The workspace tests touch the real file system: each works in a
 * temporary directory of its own, mounts a tmpfs there and checks that nothing is left behind.
 */
#include "executor/runners.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include "private_tmpdir.hpp"

#include <filesystem>
#include <fstream>
#include <regex>

#include "executor/owner.hpp"
#include "executor/workspace.hpp"

namespace tavrel::executor {
namespace {

TEST(ExtractJavaClassName, FirstPublicClassThenFirstClassThenSolution) {
    // The search is over plain text, not parsed Java. A "public class" inside a comment wins,
    // "public final class" only counts as a plain class, and "subclass Shape" matches because
    // nothing needs to separate "class" from the letters before it. White space must follow the
    // word, so "classes Foo" falls through to the default. Names are ASCII, which is why the
    // Ünicode class is passed over for Plain.
    const struct {
        const char* code;
        const char* name;
    } cases[] = {
        {"public class Main { }", "Main"},
        {"class Counter { }", "Counter"},
        {"interface X {}", "Solution"},
        {"", "Solution"},
        {"// public class Demo\npublic class Main {}", "Demo"},
        {"class Helper {}\npublic class Main {}", "Main"},
        {"public final class Main {}", "Main"},
        {"abstract subclass Shape", "Shape"},
        {"public\tclass\r\n\fTabbed_1 {}", "Tabbed_1"},
        {"public class Ünicode {} class Plain {}", "Plain"},
        {"classes Foo", "Solution"},
        {"String s = \"class Quoted\"; public class Real {}", "Real"},
        {"class\vVertical {}", "Solution"},  // \v is not white space here
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extractJavaClassName(c.code), c.name) << c.code;
    }
}

TEST(ExtractJavaClassName, LongIdentifierAndInvalidUtf8) {
    // Two million characters would exhaust the stack of a matcher that recurses once per
    // character, as some std::regex implementations do.
    const std::string longName(2'000'000, 'A');
    EXPECT_EQ(extractJavaClassName("public class " + longName + " {}"), longName);
    // Bytes that are not valid UTF-8 neither stop the search nor become part of the name.
    EXPECT_EQ(extractJavaClassName("\xff\xfe class Bytes\xff {}"), "Bytes");
}

TEST(LanguageKey, LowerCasesForTheTableLookup) {
    // Two letters outside ASCII have an ASCII lower case here: U+0130 becomes i and U+212A, the
    // Kelvin sign, becomes k. Ü is left as it is, so this is not a full Unicode lower-casing.
    const struct {
        const char* language;
        const char* key;
    } cases[] = {
        {"python", "python"},
        {"Python", "python"},
        {"PYTHON", "python"},
        {"JavaScript", "javascript"},
        {"JAVASCR\u0130PT", "javascript"},
        {"\u212Aotlin", "kotlin"},
        {"C++", "c++"},
        {"Ünicode", "Ünicode"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(languageKey(c.language), c.key) << c.language;
    }
}

TEST(ContainerName, UniqueAndMadeOfCharactersDockerAllows) {
    auto first = newContainerName();
    auto second = newContainerName();
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(std::regex_match(first.value(), std::regex("tavrel-[0-9a-f]{32}")))
        << first.value();
    EXPECT_NE(first.value(), second.value());
}

using Args = std::vector<std::string>;

// The confinement of every container, spelled out so that any change to it shows here.
Args sandbox(const std::string& instance) {
    // The root file system is read-only, so a program can write only to /code and the
    // memory-backed mounts: /tmp at 64 MiB and /dev/shm at 16 MiB. /tmp stays executable, which
    // "go run" needs because it builds its binary there and starts it.
    return {"--label=tavrel.instance=" + instance,
            "--user=65534:65534",
            "--cap-drop=ALL",
            "--security-opt=no-new-privileges",
            "--read-only",
            "--tmpfs=/tmp:rw,exec,nosuid,nodev,size=67108864,nr_inodes=16384,mode=1777",
            "--shm-size=16777216",
            "--ulimit=nofile=256:256"};
}

// Joins the parts in the order given. The order matters to docker: options must precede the image,
// and whatever follows the image is the command run inside the container.
Args concat(std::initializer_list<Args> parts) {
    Args all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(CommandLines, CompileSteps) {
    const config::LanguageConfig gcc{"gcc:latest", "100m", 90, ".c", "512m"};
    const config::LanguageConfig jdk{"eclipse-temurin:11-jdk", "400m", 100, ".java", "512m"};
    const ExecutionEnvironment env{"/tmp/ws", "tavrel-abc", "0123abcd.4026531836.42.7",
                                   "tavrel-def"};
    // The compile container takes the environment's last name, tavrel-def, and the row's last
    // memory figure, 512m rather than 100m. Equal --memory and --memory-swap values leave the
    // container no swap.
    const Args head = concat(
        {{"docker", "run", "--name", "tavrel-def", "--network=none", "--memory=512m",
          "--memory-swap=512m", "--pids-limit=20", "-v", "/tmp/ws:/code", "--log-driver=none"},
         sandbox("0123abcd.4026531836.42.7")});
    EXPECT_EQ(compileArguments("c", env, gcc, ""),
              concat({head, {"gcc:latest", "gcc", "-o", "/code/program", "/code/code.c"}}));
    EXPECT_EQ(compileArguments("cpp", env, gcc, ""),
              concat({head, {"gcc:latest", "g++", "-o", "/code/program", "/code/code.cpp"}}));
    // The class name becomes the file name, since javac demands that a public class sit in a file
    // named after it.
    EXPECT_EQ(compileArguments("java", env, jdk, "Main"),
              concat({head, {"eclipse-temurin:11-jdk", "javac", "/code/Main.java"}}));
    // An empty list means the language has no compile step.
    EXPECT_TRUE(compileArguments("python", env, gcc, "").empty());
}

TEST(CommandLines, RunSteps) {
    const ExecutionEnvironment env{"/tmp/ws", "tavrel-abc", "0123abcd.4026531836.42.7", ""};
    // The part shared by all languages; only the memory limit, used for swap as well, and the CPU
    // quota vary.
    auto head = [](const std::string& memory, const std::string& quota) {
        return concat({{"docker", "run", "--rm", "-i", "--network=none", "--memory=" + memory,
                        "--cpu-quota=" + quota, "--pids-limit=20", "-v", "/tmp/ws:/code", "--name",
                        "tavrel-abc", "--log-driver=none", "--memory-swap=" + memory},
                       sandbox("0123abcd.4026531836.42.7")});
    };
    // Each tail starts with the options particular to a language, then the image, then the
    // command. The stdbuf and Python -u settings keep output flowing: written to a pipe, it would
    // otherwise be held back until a buffer fills. C and C++ share one command because both
    // compile to /code/program.
    const struct {
        const char* key;
        config::LanguageConfig row;
        const char* className;
        std::string quota;
        Args tail;
    } cases[] = {
        {"python",
         {"python:3.9-slim", "100m", 90, ".py", ""},
         "",
         "10000",
         {"-e", "PYTHONUNBUFFERED=1", "python:3.9-slim", "python", "-u", "/code/code.py"}},
        {"javascript",
         {"node:16-alpine", "64m", 90, ".js", ""},
         "",
         "10000",
         {"node:16-alpine", "node", "/code/code.js"}},
        {"golang",
         {"golang:1.19-alpine", "100m", 90, ".go", ""},
         "",
         "10000",
         {"--env=GOCACHE=/tmp/go-cache", "-w", "/code", "golang:1.19-alpine", "go", "run",
          "/code/code.go"}},
        {"c",
         {"gcc:latest", "100m", 90, ".c", ""},
         "",
         "10000",
         {"gcc:latest", "stdbuf", "-oL", "-eL", "/code/program"}},
        {"cpp",
         {"gcc:latest", "100m", 90, ".cpp", ""},
         "",
         "10000",
         {"gcc:latest", "stdbuf", "-oL", "-eL", "/code/program"}},
        {"java",
         {"eclipse-temurin:11-jdk", "400m", 100, ".java", ""},
         "Counter",
         "50000",
         {"eclipse-temurin:11-jdk", "java", "-XX:+TieredCompilation", "-XX:TieredStopAtLevel=1",
          "-Xms64m", "-Xmx256m", "-cp", "/code", "Counter"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const RunCommand command = runCommand(c.key, env, c.row, c.className);
        EXPECT_EQ(command.args, concat({head(c.row.MemoryLimit, c.quota), c.tail}));
        EXPECT_EQ(command.containerName, "tavrel-abc");
    }
}

// Gives each test a fresh temporary directory, so entries() counts only what that test's
// workspaces left there. The optional lets SetUp create the directory and TearDown remove it at a
// fixed point.
class WorkspaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tmpdir_.emplace("workspace-test");
        tmp_ = tmpdir_->path();
    }
    void TearDown() override { tmpdir_.reset(); }
    std::size_t entries() const {
        // Counts direct children only; content inside a workspace does not add to the figure.
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tmp_),
                                                      std::filesystem::directory_iterator()));
    }
    std::optional<tavrel::testing::PrivateTmpDir> tmpdir_;
    std::string tmp_;
};

bool mounted(const std::string& path) {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
        // In this table the mount point is the second field, with a space on either side.
        // Searching with both spaces keeps a path from matching a longer one that begins with it.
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
        // The inner scope ends the workspace's life before the checks below it, because removal
        // happens on destruction.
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
        // The outer directory belongs to the service and is closed to others, so the code
        // directory inside, owned by the sandbox user, cannot be reached by other unprivileged
        // host users.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(info.st_uid, ::geteuid());
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(info.st_uid, kSandboxUid);
        EXPECT_EQ(info.st_gid, kSandboxGid);
        // Nested content makes sure removal is recursive and copes with more than an empty
        // directory.
        std::filesystem::create_directories(std::filesystem::path(path) / "nested" / "deeper");
        { std::ofstream(path + "/nested/file") << "x"; }

        // The same language and ID must still give a different directory, so two runs with equal
        // IDs do not share files.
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
    // Stops with a clear message when run without root, where the mount could not be made.
    ASSERT_EQ(::geteuid(), 0u) << "mounting needs root";
    auto workspace = Workspace::Create("c", "bounded");
    ASSERT_TRUE(workspace.ok()) << workspace.error().message;
    struct statfs fs {};
    ASSERT_EQ(::statfs(workspace.value().Path().c_str(), &fs), 0);
    EXPECT_EQ(fs.f_type, TMPFS_MAGIC);
    // The block count is widened before multiplying, so the product is computed in 64 bits.
    EXPECT_EQ(static_cast<std::uint64_t>(fs.f_blocks) * fs.f_bsize, kWorkspaceBytes);
    EXPECT_EQ(fs.f_files, kWorkspaceInodes);
    EXPECT_TRUE(mounted(workspace.value().Path()));
}

TEST_F(WorkspaceTest, OwnerIsReadBackOnlyFromNamesTheServiceMakes) {
    const std::string tag = ThisProcess().value().Tag();
    // A name is owned only if it has "-code-", the tavrel mark, a well-formed tag and a
    // six-character suffix; "Ab12x" is one short, and the tag with "x" in a numeric place fails.
    // An ID may itself contain the mark, so reading starts from the last one.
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
    // A slash would move the directory elsewhere, and a colon would split docker's host:container
    // volume argument in the wrong place. The explicit length 3 keeps the zero byte in the string,
    // which would otherwise end at "a".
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
    // A refusal leaves no directory behind.
    EXPECT_EQ(entries(), 0u);
}

TEST_F(WorkspaceTest, OperatingSystemFailureIsDescribed) {
    // Linux file systems commonly limit a name to 255 bytes, so 300 characters of ID make mkdir
    // itself fail. The message names the call and the path tried, then the system's reason.
    auto workspace = Workspace::Create("python", std::string(300, 'x'));
    ASSERT_FALSE(workspace.ok());
    EXPECT_TRUE(workspace.error().message.starts_with("mkdir " + tmp_ + "/python-code-xxx"));
    EXPECT_TRUE(workspace.error().message.ends_with(": file name too long"))
        << workspace.error().message;
}

}  // namespace
}  // namespace tavrel::executor
