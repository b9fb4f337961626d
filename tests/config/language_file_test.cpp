/*
 * Checks how the table of languages is read from its JSON file and what makes that file be
 * refused. The shipped file is the reference: one test compares its first rows with values written
 * out here, another compares the whole table with the README, and a third takes a parsed copy,
 * makes one change to it and expects one exact message. Text that cannot be edited as a document,
 * such as broken JSON or a repeated member, is built by hand, and paths that are not readable
 * files go through the loader itself. The last two tests put the image and memory size checks
 * through accepted and refused values on both sides of their limits.
 */
#include "config/language_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace tavrel::config {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The path is fixed at build time by a macro. It is the starting point of each changed document
// below, so a row moved in that file also moves what the row indexes in these tests point at.
const std::string kShipped = TAVREL_DEFAULT_LANGUAGES_FILE;

// The shipped file as a document, for changing one thing in it.
json::value shippedDocument() {
    // Goes through the real loader first, so that a mistake in the shipped file is reported with
    // the loader's own message and not only as odd failures in the callers. EXPECT is used because
    // ASSERT returns without a value, which a function returning a document cannot do.
    auto rows = LoadLanguageFile(kShipped);
    EXPECT_TRUE(rows.ok()) << rows.error().message;
    std::ifstream file(kShipped, std::ios::binary);
    // Parsed without the loader's checks, as callers need a plain document they can spoil. parse
    // throws on text that is not JSON, which ends the calling test.
    return json::parse(std::string(std::istreambuf_iterator<char>(file), {}));
}

// What the C++ table held before the file replaced it, row for row; Go's build has since moved
// into a compile step, which passes the program's exit status on.
TEST(LanguageFile, ShippedFileBeginsWithTheSixRowsOfOld) {
    // Shared by the C and C++ rows. stdbuf makes stdout and stderr line buffered, so output
    // written to a pipe leaves the program line by line and not when a block is full. The Go row
    // below runs its program without it.
    const std::vector<std::string> program = {"stdbuf", "-oL", "-eL", "/code/program"};
    // One expected row. The fields are filled by position in the list below, so their order here
    // must match the order of the values there; several neighbours are texts, and swapping two of
    // those would still compile.
    struct Old {
        std::string key, name, image, memory;
        std::int64_t timeout;
        std::string extension, compileMemory, cpuQuota;
        bool namedByClass;
        std::vector<std::string> compile, flags, run;
    };
    // The order matters as much as the values: entry i is compared with row i of the loaded table.
    // An empty compileMemory goes with an empty compile command, as for python and javascript,
    // which have no compile step.
    const std::vector<Old> old = {
        {"python",
         "Python",
         "python:3.9-slim",
         "100m",
         90,
         ".py",
         "",
         "10000",
         false,
         {},
         {"-e", "PYTHONUNBUFFERED=1"},
         {"python", "-u", "/code/code.py"}},
        {"java",
         "Java",
         "eclipse-temurin:11-jdk",
         "400m",
         100,
         ".java",
         "512m",
         "50000",
         true,
         {"javac", "/code/{class}.java"},
         {},
         {"java", "-XX:+TieredCompilation", "-XX:TieredStopAtLevel=1", "-Xms64m", "-Xmx256m", "-cp",
          "/code", "{class}"}},
        {"c",
         "C",
         "gcc:latest",
         "100m",
         90,
         ".c",
         "512m",
         "10000",
         false,
         {"gcc", "-o", "/code/program", "/code/code.c"},
         {},
         program},
        {"cpp",
         "C++",
         "gcc:latest",
         "100m",
         90,
         ".cpp",
         "512m",
         "10000",
         false,
         {"g++", "-o", "/code/program", "/code/code.cpp"},
         {},
         program},
        {"javascript",
         "JavaScript",
         "node:16-alpine",
         "100m",
         90,
         ".js",
         "",
         "10000",
         false,
         {},
         {},
         {"node", "/code/code.js"}},
        {"golang",
         "Go",
         "golang:1.19-alpine",
         "100m",
         90,
         ".go",
         "512m",
         "10000",
         false,
         {"env", "GOCACHE=/tmp/go-cache", "go", "build", "-o", "/code/program", "/code/code.go"},
         {},
         {"/code/program"}},
    };
    // Each probe is a command, a pattern whose first group is the version, and a text to put it
    // in. If gcc prints 12.2.0, the group takes 12.2 and the text reads GCC 12.2; if node prints
    // v16.20.0, the group takes 16 and the text reads Node.js 16.
    const std::map<std::string, VersionProbe> probes = {
        {"python", {{"python", "--version"}, R"(Python (\d+\.\d+))", "{version}"}},
        {"java", {{"java", "-version"}, R"(version "(\d+))", "{version}"}},
        {"c", {{"gcc", "-dumpfullversion"}, R"(^(\d+\.\d+))", "GCC {version}"}},
        {"cpp", {{"g++", "-dumpfullversion"}, R"(^(\d+\.\d+))", "GCC {version}"}},
        {"javascript", {{"node", "--version"}, R"(v(\d+))", "Node.js {version}"}},
        {"golang", {{"go", "version"}, R"(go(\d+\.\d+))", "{version}"}},
    };
    // Every row of the file loads; the first six are those of old, in their order.
    const LanguageRows& rows = LanguageTable();
    // The entries are counted in the document itself, so a row lost or added between the file and
    // the table shows up here. This holds for rows after the first six too, whose values this test
    // does not compare.
    ASSERT_EQ(rows.size(), shippedDocument().at("languages").as_array().size());
    // The file may grow at its end but not shrink below the old rows. ASSERT stops the test here,
    // since the loops below index the table up to old.size() and would read past its end.
    ASSERT_GE(rows.size(), old.size());
    for (std::size_t i = 0; i < old.size(); ++i) {
        const auto& [key, row] = rows[i];
        // Names the language in each failure below, which would otherwise show only the two
        // differing values and the same source line for six rows.
        SCOPED_TRACE(old[i].key);
        EXPECT_EQ(key, old[i].key);
        EXPECT_EQ(row.Name, old[i].name);
        EXPECT_EQ(row.Image, old[i].image);
        EXPECT_EQ(row.MemoryLimit, old[i].memory);
        EXPECT_EQ(row.TimeoutSec, old[i].timeout);
        EXPECT_EQ(row.FileExt, old[i].extension);
        EXPECT_EQ(row.CompileMemoryLimit, old[i].compileMemory);
        EXPECT_EQ(row.CpuQuota, old[i].cpuQuota);
        EXPECT_EQ(row.SourceNamedByClass, old[i].namedByClass);
        // "{sources}" is the source file alone for a request without files.
        std::vector<std::string> compile = row.CompileCommand;
        // The file now has a placeholder where the old commands named the source, so it is put
        // back before comparing. Only a word equal to the whole placeholder is replaced: for C it
        // becomes /code/code.c, and for Java, whose file is named by its class,
        // /code/{class}.java. A row without a compile command has nothing to replace.
        std::replace(compile.begin(), compile.end(), std::string(kSourcesPlaceholder),
                     "/code/" + SourceFileName(row, "{class}"));
        EXPECT_EQ(compile, old[i].compile);
        EXPECT_EQ(row.RunFlags, old[i].flags);
        EXPECT_EQ(row.RunCommand, old[i].run);
        // What the file adds.
        EXPECT_EQ(row.Probe.Command, probes.at(key).Command);
        EXPECT_EQ(row.Probe.Pattern, probes.at(key).Pattern);
        EXPECT_EQ(row.Probe.Text, probes.at(key).Text);
        // The editor's mode is the row's key for five of the six rows; golang is the exception,
        // with the mode go.
        EXPECT_EQ(row.EditorMode, key == "golang" ? "go" : key);
        EXPECT_FALSE(row.Sample.empty());
    }
    // Each compiled row of them passes a request's files of its kind to its compiler.
    const std::map<std::string, std::vector<std::string>> extensions = {
        {"java", {".java"}}, {"c", {".c"}}, {"cpp", {".cpp", ".cc", ".cxx"}}, {"golang", {".go"}}};
    for (std::size_t i = 0; i < old.size(); ++i) {
        const auto& [key, row] = rows[i];
        SCOPED_TRACE(key);
        // python and javascript have no entry in the map and are expected to have an empty list.
        // contains is asked first because at throws on a key that is absent.
        EXPECT_EQ(row.SourceExtensions,
                  extensions.contains(key) ? extensions.at(key) : std::vector<std::string>());
        EXPECT_EQ(row.TopLevelSources, key == "golang");  // Go's package is one directory
    }
    // Row 1 is java and row 0 is python, as the loop above has checked. The second expectation
    // shows that a row whose file entry gives no comment loads with an empty one.
    EXPECT_EQ(rows[1].second.Comment,
              "Compile peak measured: about 90 MiB for javac on a class of 120 lines.");
    EXPECT_EQ(rows[0].second.Comment, "");
}

// The README's table of every language says for each row, in the file's order, whether it has a
// compile step and how a request's files take part (the row's "files", which every shipped row
// has).
TEST(LanguageFile, ReadmeTableSaysHowFilesTakePartInEveryRow) {
    // Read from the source tree, so the test needs that tree to be present where it runs. The
    // check on the next line tells an unreadable README apart from one whose table is empty.
    std::ifstream readme(std::string(TAVREL_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(readme.good());
    std::vector<std::vector<std::string>> lines;  // the cells of each row of the table
    bool inSection = false;
    // A line starting with # switches the section on or off, so the next heading ends the table's
    // section. Within it a line counts as a row only if a later cell opens with a backquote, as
    // the key's cell does; this passes over a separator line of dashes.
    for (std::string line; std::getline(readme, line);) {
        if (line.starts_with("#")) {
            inSection = line == "### Hello world in every language";
        } else if (inSection && line.starts_with("| ") && line.find(" | `") != line.npos) {
            std::vector<std::string> cells;
            // Starts behind the leading bar and its space, cuts at the next space and bar, then
            // skips three characters to the next cell. In "| C | `c` | yes |" the first cut is at
            // 3 and gives C, and the next cell starts at 6. After the last cell the start lies
            // past the end of the line, where find returns npos and the loop stops.
            for (std::size_t at = 2, end; (end = line.find(" |", at)) != line.npos; at = end + 3) {
                cells.push_back(line.substr(at, end - at));
            }
            lines.push_back(std::move(cells));
        }
    }
    const LanguageRows& rows = LanguageTable();
    // Must hold before the loop, which uses one index for both lists. A language added to the file
    // without a line in the README, or the other way round, stops the test here.
    ASSERT_EQ(lines.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [key, row] = rows[i];
        SCOPED_TRACE(key);
        EXPECT_FALSE(row.Files.empty());
        // Four cells are compared below, so a shorter line must stop the test before it is
        // indexed. Further cells are allowed and not looked at.
        ASSERT_GE(lines[i].size(), 4u);
        EXPECT_EQ(lines[i][0], row.Name);
        EXPECT_EQ(lines[i][1], "`" + key + "`");
        EXPECT_EQ(lines[i][2], row.CompileCommand.empty() ? "no" : "yes");
        EXPECT_EQ(lines[i][3], row.Files);
    }
}

// Each change to the shipped file, and the one complaint it draws.
TEST(LanguageFile, EachBadFileIsRefusedWithItsMessage) {
    using Change = std::function<void(json::object & top, json::array & rows)>;
    // Returns a reference into the document, so what the helpers below do to it changes the
    // document itself. as_object throws if the entry is not an object.
    const auto row = [](json::array& rows, std::size_t i) -> json::object& {
        return rows[i].as_object();
    };
    // Sets a member, adding it if the row has none. That is how a misspelt name such as runflags
    // gets in, and how python receives members meant for compiled rows. The returned function
    // copies the index, name and value, so it stays valid after this call has ended and can be
    // kept in the list of cases.
    const auto inRow = [&row](std::size_t i, std::string member, json::value value) -> Change {
        return [=](json::object&, json::array& rows) { row(rows, i)[member] = value; };
    };
    // Takes a member out, for the messages about a missing one. Erasing a name the row does not
    // have changes nothing, and such a case would then fail because the file still loads.
    const auto without = [&row](std::size_t i, std::string member) -> Change {
        return [=](json::object&, json::array& rows) { row(rows, i).erase(member); };
    };
    // The same one level down, in the row's version probe. The messages name such a member by its
    // path, for example versionProbe.text.
    const auto inProbe = [&row](std::size_t i, std::string member, json::value value) -> Change {
        return [=](json::object&, json::array& rows) {
            row(rows, i)["versionProbe"].as_object()[member] = value;
        };
    };
    // Row 3 serves for the larger part of the cases because it has a compile step, so the members
    // tied to one can be spoiled there. Row 0, python, has no such step and draws the messages
    // saying that a member is only for other rows.
    const std::string cpp = "f.json: row 3 (\"cpp\"): ";
    const std::string flags = "member \"runFlags\" holds ";
    // The accepted forms are a closed list, and the message names the first word that does not
    // fit. After the good pair -w /code it is --user=0; for -e followed by --privileged it is -e
    // itself, as the word after it is not NAME=VALUE.
    const std::string flagForms = ", which is not one of -e NAME=VALUE, --env=NAME=VALUE, -w /DIR";
    // Drawn by a plain text, an empty list, a number among the words, an empty word and a word
    // holding a NUL byte. The last is built with an explicit length of 3, since a C string would
    // end at the NUL, as an argument passed to a program does.
    const std::string words = "must be a list of words";
    const std::string extensions =
        "member \"sourceExtensions\" must be a list of distinct extensions such as \".c\" (a dot "
        "and letters, digits, \"_\", \"+\" or \"-\")";
    // 0 and 3601 lie one outside either end of the range. 1.5 and the text "90" are refused for
    // their kind, not their size.
    const std::string timeout =
        "member \"timeoutSeconds\" must be a whole number of seconds from 1 to 3600";
    // The value is a text holding a number: "999" and "100001" are each one outside the range, and
    // "10%" is not a whole number. The old rows' "10000" is a tenth of one CPU, by the message's
    // own scale.
    const std::string quota =
        "member \"cpuQuota\" must be a whole number of microseconds from \"1000\" (the engine's "
        "least) to \"100000\" (one CPU), as a text";
    const std::string image =
        "member \"image\" must be an image reference such as \"python:3.9-slim\"";
    // "1m" is under the least size, "65g" and "1t" are over the greatest, and "100 megs" and
    // "-512m" are not sizes. The number 100 is refused earlier, with the message that the member
    // must be a text.
    const std::string size =
        "must be a size the engine takes, such as \"100m\" (at least 6m, at most 64g)";
    // A key with an upper-case letter could not be found by a language that has been lower-cased.
    // These messages give the row's number alone, without the key in brackets, as the key itself
    // is what is wrong.
    const std::string key =
        "member \"key\" must be lower-case letters, digits, \"_\", \"+\" or \"-\" (a "
        "submission's language is lower-cased before it is looked up)";
    const struct {
        // Receives the whole document and its list of rows. A change that replaces the list must
        // not use the second reference afterwards, as the list it refers to is gone.
        Change change;
        std::string message;
    } cases[] = {
        {without(3, "runCommand"), cpp + "member \"runCommand\" is missing"},
        {without(3, "versionProbe"), cpp + "member \"versionProbe\" is missing"},
        {without(3, "sample"), cpp + "member \"sample\" is missing"},
        {inRow(3, "runCommand", "g++ -o x"), cpp + "member \"runCommand\" " + words},
        {inRow(3, "runCommand", json::array{}), cpp + "member \"runCommand\" " + words},
        {inRow(3, "runCommand", json::array{"a", ""}), cpp + "member \"runCommand\" " + words},
        {inRow(3, "runCommand", json::array{json::string_view("a\0b", 3)}),
         cpp + "member \"runCommand\" " + words},
        {inRow(3, "compileCommand", json::array{"g++", 3}),
         cpp + "member \"compileCommand\" " + words},
        {inRow(3, "name", 7), cpp + "member \"name\" must be a text"},
        {inRow(3, "files", 7), cpp + "member \"files\" must be a text"},
        {inRow(3, "sourceExtensions", json::array{}), cpp + extensions},
        {inRow(3, "sourceExtensions", ".cc"), cpp + extensions},
        {inRow(3, "sourceExtensions", json::array{"cc"}), cpp + extensions},
        {inRow(3, "sourceExtensions", json::array{".cc", 1}), cpp + extensions},
        {inRow(3, "sourceExtensions", json::array{".cc", ".cc"}), cpp + extensions},
        {inRow(3, "sourceExtensions", json::array{"./x"}), cpp + extensions},
        {inRow(0, "sourceExtensions", json::array{".py"}),
         "f.json: row 0 (\"python\"): member \"sourceExtensions\" is only for a row whose "
         "\"compileCommand\" holds \"{sources}\""},
        {inRow(3, "compileCommand", json::array{"g++", "-o", "/code/program", "/code/code.cpp"}),
         cpp + "member \"sourceExtensions\" is only for a row whose \"compileCommand\" holds "
               "\"{sources}\""},
        {inRow(3, "compileCommand", json::array{"g++", "/code/{sources}"}),
         cpp + "member \"compileCommand\" holds \"{sources}\" inside a word (it stands for whole "
               "words, one a file)"},
        {inRow(3, "compileCommand", json::array{"g++", "{sources}", "{files}"}),
         cpp + "member \"compileCommand\" holds the unknown placeholder \"{files}\" (only "
               "\"{class}\" and \"{sources}\" are known)"},
        {inRow(3, "runCommand", json::array{"/code/program", "{sources}"}),
         cpp + "member \"runCommand\" holds the unknown placeholder \"{sources}\" (only "
               "\"{class}\" is known)"},
        {inRow(3, "topLevelSources", "yes"),
         cpp + "member \"topLevelSources\" must be true or false"},
        {inRow(0, "topLevelSources", true),
         "f.json: row 0 (\"python\"): member \"topLevelSources\" is only for a row with "
         "\"sourceExtensions\""},
        {inRow(3, "filesCompileFlags", json::array{}),
         cpp + "member \"filesCompileFlags\" " + words},
        {inRow(3, "filesCompileFlags", json::array{"-I{class}"}),
         cpp + "member \"filesCompileFlags\" holds the unknown placeholder \"{class}\" (none "
               "is known there)"},
        {inRow(0, "filesCompileFlags", json::array{"-d", "/code"}),
         "f.json: row 0 (\"python\"): member \"filesCompileFlags\" is only for a row whose "
         "\"compileCommand\" holds \"{sources}\""},
        {inRow(3, "ignoredSourcePrefixes", json::array{""}),
         cpp + "member \"ignoredSourcePrefixes\" " + words},
        {inRow(0, "ignoredSourcePrefixes", json::array{"_"}),
         "f.json: row 0 (\"python\"): member \"ignoredSourcePrefixes\" is only for a row with "
         "\"sourceExtensions\""},
        {inRow(3, "sourceNamedByClass", "yes"),
         cpp + "member \"sourceNamedByClass\" must be true or false"},
        {inRow(3, "runflags", json::array{}), cpp + "unknown member \"runflags\""},
        {inProbe(3, "timeout", 5), cpp + "unknown member \"versionProbe.timeout\""},
        {[](json::object& top, json::array&) { top["version"] = 2; },
         "f.json: unknown member \"version\""},
        {inRow(2, "key", "python"),
         "f.json: row 2 (\"python\"): member \"key\" repeats the key of row 0"},
        {inRow(0, "key", "Python"), "f.json: row 0: " + key},
        {inRow(0, "key", "c#"), "f.json: row 0: " + key},
        {inRow(0, "key", ""), "f.json: row 0: " + key},
        {inRow(3, "runCommand", json::array{"/code/{file}"}),
         cpp + "member \"runCommand\" holds the unknown placeholder \"{file}\" (only \"{class}\" "
               "is known)"},
        {inProbe(3, "command", json::array{"{class}", "--version"}),
         cpp + "member \"versionProbe.command\" holds the unknown placeholder \"{class}\" (none "
               "is known there)"},
        {inProbe(3, "text", "GCC {class}"),
         cpp + "member \"versionProbe.text\" holds the unknown placeholder \"{class}\" (only "
               "\"{version}\" is known)"},
        {inProbe(3, "text", "GCC"), cpp + "member \"versionProbe.text\" must hold \"{version}\""},
        {inProbe(3, "pattern", "(\\d+"),
         cpp + "member \"versionProbe.pattern\" is not an RE2 pattern: missing ): (\\d+"},
        {inProbe(3, "pattern", "\\d+"),
         cpp + "member \"versionProbe.pattern\" has no capture group (its first group is the "
               "version)"},
        {inRow(3, "runFlags", json::array{"--privileged"}),
         cpp + flags + "\"--privileged\"" + flagForms},
        {inRow(3, "runFlags", json::array{"-v", "/:/host"}), cpp + flags + "\"-v\"" + flagForms},
        {inRow(3, "runFlags", json::array{"--network=host"}),
         cpp + flags + "\"--network=host\"" + flagForms},
        {inRow(3, "runFlags", json::array{"-e"}), cpp + flags + "\"-e\"" + flagForms},
        {inRow(3, "runFlags", json::array{"-e", "--privileged"}),
         cpp + flags + "\"-e\"" + flagForms},
        {inRow(3, "runFlags", json::array{"--env=X"}), cpp + flags + "\"--env=X\"" + flagForms},
        {inRow(3, "runFlags", json::array{"-w", "code"}), cpp + flags + "\"-w\"" + flagForms},
        {inRow(3, "runFlags", json::array{"-w", "/code", "--user=0"}),
         cpp + flags + "\"--user=0\"" + flagForms},
        {inRow(3, "memoryLimit", "100 megs"), cpp + "member \"memoryLimit\" " + size},
        {inRow(3, "memoryLimit", "1m"), cpp + "member \"memoryLimit\" " + size},
        {inRow(3, "memoryLimit", "65g"), cpp + "member \"memoryLimit\" " + size},
        {inRow(3, "compileMemoryLimit", "1t"), cpp + "member \"compileMemoryLimit\" " + size},
        {inRow(3, "memoryLimit", 100), cpp + "member \"memoryLimit\" must be a text"},
        {inRow(3, "compileMemoryLimit", "-512m"), cpp + "member \"compileMemoryLimit\" " + size},
        {inRow(3, "timeoutSeconds", 0), cpp + timeout},
        {inRow(3, "timeoutSeconds", 1.5), cpp + timeout},
        {inRow(3, "timeoutSeconds", "90"), cpp + timeout},
        {inRow(3, "timeoutSeconds", 3601), cpp + timeout},
        {without(3, "compileMemoryLimit"),
         cpp + "member \"compileMemoryLimit\" is missing (a row with \"compileCommand\" needs it)"},
        {inRow(0, "compileMemoryLimit", "512m"),
         "f.json: row 0 (\"python\"): member \"compileMemoryLimit\" is only for a row with "
         "\"compileCommand\""},
        {inRow(3, "cpuQuota", "10%"), cpp + quota},
        {inRow(3, "cpuQuota", "999"), cpp + quota},
        {inRow(3, "cpuQuota", "100001"), cpp + quota},
        {inRow(3, "cpuQuota", "200000"), cpp + quota},
        {inRow(3, "image", "--privileged"), cpp + image},
        {inRow(3, "image", "python:"), cpp + image},
        {inRow(3, "image", "a//b"), cpp + image},
        {inRow(3, "image", "python:3.9:x"), cpp + image},
        {inRow(3, "image", "a@b"), cpp + image},
        {inRow(3, "image", "Python:3.9"), cpp + image},
        {inRow(3, "fileExtension", "/../x"),
         cpp + "member \"fileExtension\" must be a dot and letters, digits, \"_\", \"+\" or \"-\""},
        {inRow(3, "versionProbe", json::array{}),
         cpp + "member \"versionProbe\" must be an object of \"command\", \"pattern\", \"text\""},
        {[](json::object&, json::array& rows) { rows[3] = json::array{}; },
         "f.json: row 3: must be an object"},
        {[](json::object&, json::array& rows) { rows.clear(); },
         "f.json: member \"languages\" holds no rows"},
        {[](json::object& top, json::array&) { top["languages"] = json::object{}; },
         "f.json: member \"languages\" must be a list of rows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh copy for each case, so that changes do not pile up and the message can come only
        // from this one.
        json::value document = shippedDocument();
        c.change(document.as_object(), document.as_object()["languages"].as_array());
        // The changed document is turned back into text, so the case passes through the same
        // parser as a real file. The second argument is the name that opens each message.
        const auto loaded = ParseLanguageFile(json::serialize(document), "f.json");
        ASSERT_FALSE(loaded.ok());
        // Compared in full, so rewording a message in the loader, or adding a second complaint to
        // it, has to be matched in the list above.
        EXPECT_EQ(loaded.error().message, c.message);
    }
}

TEST(LanguageFile, WhatIsNotJsonOrNotThereIsRefused) {
    // A complete row but for its closing brace, so that a case can append further members before
    // closing it. It has no compile command and leaves out optional members such as runFlags.
    const std::string row =
        R"~({"key": "py", "name": "Py", "image": "python:3.9-slim", "versionProbe": )~"
        R"~({"command": ["python", "--version"], "pattern": "(.)", "text": "{version}"}, )~"
        R"~("fileExtension": ".py", "timeoutSeconds": 9, "memoryLimit": "100m", )~"
        R"~("runCommand": ["python", "/code/code.py"], "editorMode": "", "sample": "")~";
    // Shows that the row is accepted as it stands, so the refusals below come from what each case
    // adds to it.
    ASSERT_TRUE(ParseLanguageFile(R"({"languages": [)" + row + "}]}", "f.json").ok());
    const std::pair<std::string, std::string> cases[] = {
        // The document would keep the last of a repeated member: the file is refused instead.
        {R"({"languages": [)" + row + "}, " + row + R"(, "runFlags": [], "runFlags": []}]})",
         "f.json: row 1 (\"py\"): member \"runFlags\" appears more than once"},
        {R"({"languages": [)" + row + R"(, "key": "py2"}]})",
         "f.json: row 0 (\"py2\"): member \"key\" appears more than once"},
        {R"({"languages": [)" +
             std::regex_replace(row, std::regex(R"("text": "\{version\}")"), "$& , $&") + "}]}",
         "f.json: row 0 (\"py\"): member \"versionProbe.text\" appears more than once"},
        {R"({"languages": [], "languages": []})",
         "f.json: member \"languages\" appears more than once"},
        {"{\"languages\": [\n{\"key\": \"c\",\n", "f.json: not JSON: incomplete JSON (line 3)"},
        {"{\"languages\": [\n  {\"key\" \"c\"}]}", "f.json: not JSON: syntax error (line 2)"},
        {"{\"languages\": []} []", "f.json: not JSON: more follows the value (line 1)"},
        {"[]", "f.json: must be an object with the member \"languages\""},
        {"", "f.json: not JSON: incomplete JSON (line 1)"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        const auto loaded = ParseLanguageFile(text, "f.json");
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().message, message);
    }
    // A directory can be opened for reading like a file, so the loader has to look at what kind of
    // thing the path is to give this message.
    const auto directory = LoadLanguageFile("/");
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().message, "/: cannot be read: not a regular file");
    // A FIFO would hold the start-up until something wrote to it.
    const std::string fifo = testing::TempDir() + "languages-fifo-" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Loaded on another thread, so that a loader that blocks leaves this one free to notice it and
    // report a failure.
    auto loading = std::async(std::launch::async, [&fifo] { return LoadLanguageFile(fifo); });
    // Opening a FIFO for reading waits until somebody opens it for writing. Should that happen,
    // the branch opens and closes the writing end, which gives the reader an end of file; without
    // it get below would wait for ever.
    if (loading.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "reading a FIFO blocks";
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the reader go
    }
    // Waits for the loader to finish before the FIFO is removed. The removal comes ahead of the
    // assertions, so that a failing one does not leave the FIFO behind.
    const auto fromFifo = loading.get();
    ::unlink(fifo.c_str());
    ASSERT_FALSE(fromFifo.ok());
    EXPECT_EQ(fromFifo.error().message, fifo + ": cannot be read: not a regular file");
    const auto missing = LoadLanguageFile("/nonexistent/languages.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message,
              "/nonexistent/languages.json: cannot be read: no such file or directory");
}

// Each checked against the engine: what it refuses ("invalid reference format" from docker
// create) is refused here.
TEST(LanguageFile, ImageReferencesInTheEnginesGrammar) {
    // A digest needs its full 64 hexadecimal digits; the list below has the same text one digit
    // shorter, which is refused.
    const std::string digest = "@sha256:" + std::string(64, '0');
    // Several entries come in pairs around a limit: a tag of 128 characters passes and one of 129
    // does not, two underscores may join a name and three may not. Upper case is refused in
    // Tavrel/x but taken in Docker.io/x/y, where the dot makes the first part a registry host. The
    // name of 256 letters is refused for its length alone.
    const std::pair<std::string, bool> cases[] = {
        {"python:3.9-slim", true},
        {"tavrel-local/groovy:bookworm", true},
        {"localhost/x", true},
        {"localhost:5000/a/b:1", true},
        {"registry.example.com:443/team/app_1:v1.0", true},
        {"Docker.io/x/y", true},
        {"a__b", true},
        {"a--b", true},
        {"a.b_c-d", true},
        {"x" + digest, true},
        {"x:1" + digest, true},
        {"x:" + std::string(128, 't'), true},
        {"python:", false},
        {"python:3.9:x", false},
        {"a@b", false},
        {"x@sha256:" + std::string(63, '0'), false},
        {"x:" + std::string(129, 't'), false},
        {"x:-1", false},
        {"Python:3.9", false},
        {"Tavrel/x", false},
        {"a//b", false},
        {"a/b/", false},
        {"/a", false},
        {"a_/b", false},
        {"a___b", false},
        {"a-.b", false},
        {"_a", false},
        {"host-/x", false},
        {"", false},
        {std::string(256, 'a'), false},
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(IsImageReference(text), valid);
    }
}

TEST(LanguageFile, MemorySizesInTheEnginesSyntax) {
    // Units are powers of 1024, and both ends of the range are included: 6m is 6 * 1024 * 1024 =
    // 6291456, which passes, and one byte less does not; 64g is 65536m, and 65537m is refused.
    // Case does not matter, and one space may stand before the unit, but not two, nor one after
    // it. A fraction needs a digit behind its point, so 1.5g passes and 1.m does not.
    const std::pair<std::string, bool> cases[] = {
        {"100m", true},    {"100M", true},     {"512mb", true},  {"512MiB", true},
        {"1g", true},      {"1.5g", true},     {"100 m", true},  {"6m", true},
        {"6291456", true}, {"6291455", false}, {"64g", true},    {"65536m", true},
        {"65537m", false}, {"64.1g", false},   {"1t", false},    {"5m", false},
        {"", false},       {"m", false},       {"-100m", false}, {"100x", false},
        {"1e3m", false},   {"100  m", false},  {"100m ", false}, {"1.m", false},
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(IsMemorySize(text), valid);
    }
}

}  // namespace
}  // namespace tavrel::config
