// A submit's files, end to end: REST in, real containers, programs that use their files (a Python
// package, Java classes, C and C++ sources with headers, a Go package, an OCaml interface) and
// the refusals of files that break a rule.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api_calls.hpp"
#include "api_service.hpp"
#include "http_client.hpp"
#include "models/json_writer.hpp"
#include "models/ws_message.hpp"

namespace tavrel::api {
namespace {

using namespace std::chrono_literals;
using models::SourceFile;
using testing::ApiService;
using testing::HttpClient;

std::string submitBody(const std::string& language, const std::string& code,
                       const std::vector<SourceFile>& files) {
    std::string body = R"~({"language":")~" + language + R"~(","code":)~";
    models::AppendJSONString(body, code);
    body += R"~(,"files":[)~";
    for (std::size_t i = 0; i < files.size(); ++i) {
        body += i == 0 ? R"~({"name":)~" : R"~(,{"name":)~";
        models::AppendJSONString(body, files[i].Name);
        body += R"~(,"content":)~";
        models::AppendJSONString(body, files[i].Content);
        body += "}";
    }
    return body + "]}";
}

struct Program {
    std::string language;
    std::string code;
    std::vector<SourceFile> files;
    std::string output;
};

// A package of two modules, and a data file read by a relative path (the run works in /code).
const Program kPython{
    "python",
    "from pkg import mod\nprint(mod.greet(open('data/who.txt').read().strip()))\n",
    {{"pkg/__init__.py", ""},
     {"pkg/mod.py", "def greet(n):\n    return 'hello ' + n\n"},
     {"data/who.txt", "files\n"}},
    "hello files\n"};

TEST(FilesRun, EachProgramUsesItsFiles) {
    const Program programs[] = {
        kPython,
        // A second class in its own file, and one of a package in a directory of its own, where
        // javac writes its class file.
        {"java",
         "import util.Shout;\npublic class Main { public static void main(String[] a) {\n"
         "  System.out.println(Shout.loud(new Greeter().greet(\"files\"))); } }\n",
         {{"Greeter.java",
           "public class Greeter { String greet(String n) { return \"hello \" + n; "
           "} }\n"},
          {"util/Shout.java",
           "package util;\npublic class Shout { public static String "
           "loud(String s) { return s + \"!\"; } }\n"}},
         "hello files!\n"},
        // A header beside the source and two more sources, one in a directory.
        {"c",
         "#include <stdio.h>\n#include \"greet.h\"\n"
         "int main(void) { printf(\"%s %d\\n\", greet(), twice(21)); return 0; }\n",
         {{"greet.h", "const char* greet(void);\nint twice(int);\n"},
          {"greet.c",
           "#include \"greet.h\"\nconst char* greet(void) { return \"hello files\"; }\n"},
          {"lib/twice.c", "int twice(int n) { return 2 * n; }\n"}},
         "hello files 42\n"},
        {"cpp",
         "#include <iostream>\n#include \"greet.hpp\"\nint main() { std::cout << greet() << "
         "'\\n'; }\n",
         {{"greet.hpp", "#include <string>\nstd::string greet();\n"},
          {"greet.cc",
           "#include \"greet.hpp\"\nstd::string greet() { return \"hello files\"; }\n"}},
         "hello files\n"},
        // Two files of package main; a directory's .go file is another package, not compiled.
        {"golang",
         "package main\nimport \"fmt\"\nfunc main() { fmt.Println(greet(\"files\")) }\n",
         {{"greet.go", "package main\nfunc greet(n string) string { return \"hello \" + n }\n"},
          {"other/not_main.go", "this is not Go\n"}},
         "hello files\n"},
        // A class of package util at the top, and one of no package in a directory: each class
        // file goes where its package says, which is where the run looks.
        {"java",
         "import util.Loud;\npublic class Main { public static void main(String[] a) {\n"
         "  System.out.println(Loud.of(Helper.greet(\"files\"))); } }\n",
         {{"Loud.java",
           "package util;\npublic class Loud { public static String of(String s) { "
           "return s + \"!\"; } }\n"},
          {"lib/Helper.java",
           "public class Helper { static String greet(String n) { return \"hello \" + n; } "
           "}\n"}},
         "hello files!\n"},
        // An interface and its implementation.
        {"ocaml",
         "let () = print_endline (Util.greet \"files\")\n",
         {{"util.ml", "let greet n = \"hello \" ^ n\n"},
          {"util.mli", "val greet : string -> string\n"}},
         "hello files\n"},
    };
    ApiService service({.queueCapacity = 20, .timeouts = 60s, .workers = 4});
    std::vector<std::string> ids;
    for (const auto& program : programs) {
        ids.push_back(testing::SubmittedId(
            service.port(), submitBody(program.language, program.code, program.files)));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto record = service.Finished(ids[i]);
        EXPECT_EQ(record.Status, "completed") << programs[i].language << ": " << record.Output;
        EXPECT_EQ(record.Output, programs[i].output) << programs[i].language;
        EXPECT_EQ(record.Files, programs[i].files) << programs[i].language;
    }
    // The result does not show them.
    HttpClient client(service.port());
    auto reply = client.Request("GET", "/api/result/" + ids.front(), "", "");
    ASSERT_TRUE(reply && reply->status == 200);
    EXPECT_EQ(reply->body.find("\"files\""), std::string::npos) << reply->body;
    EXPECT_EQ(reply->body.find("def greet"), std::string::npos) << reply->body;
}

// With warm sandboxes ready, a run with files still gets them: it starts cold and leaves the
// waiting sandboxes to runs without.
TEST(FilesRun, ARunWithFilesLeavesTheWarmSandboxes) {
    ApiService service(
        {.queueCapacity = 10, .timeouts = 60s, .workers = 1, .adjust = [](config::Config& config) {
             config.Executor.WarmSandboxes = {{"python", 1}};
         }});
    auto* pool = service.executor().WarmSandboxes();
    ASSERT_TRUE(pool != nullptr);
    const auto readyBy = std::chrono::steady_clock::now() + 60s;
    while (pool->ReadyContainers().empty() && std::chrono::steady_clock::now() < readyBy) {
        std::this_thread::sleep_for(50ms);
    }
    const auto ready = pool->ReadyContainers();
    ASSERT_EQ(ready.size(), 1u);
    const auto record = service.Finished(
        testing::SubmittedId(service.port(), submitBody("python", kPython.code, kPython.files)));
    EXPECT_EQ(record.Status, "completed") << record.Output;
    EXPECT_EQ(record.Output, kPython.output);
    EXPECT_EQ(pool->ReadyContainers(), ready);
    // "files": [] is no files: that run takes the waiting sandbox.
    const auto plain = service.Finished(
        testing::SubmittedId(service.port(), submitBody("python", "print(2)", {})));
    EXPECT_EQ(plain.Output, "2\n");
    EXPECT_NE(pool->ReadyContainers(), ready) << "the run without files took a warm sandbox";
}

// Refused with 400 and the member's rule, nothing stored: the shape (the whole table is the
// decoder's test), and a file named as the source, or inside it, where that name is known before
// the run. A
// Java class's file is known only from its code: that run fails, naming the file.
TEST(FilesRun, RefusesFilesThatBreakARule) {
    ApiService service({.queueCapacity = 10, .timeouts = 60s, .workers = 1});
    const auto body = [](const std::string& language, const std::string& files) {
        return R"~({"language":")~" + language + R"~(","code":"x","files":)~" + files + "}";
    };
    const struct {
        std::string body;
        std::string message;
    } cases[] = {
        {body("python", R"~("pkg/mod.py")~"),
         R"~(files must be a list of at most 100 objects of "name" and "content")~"},
        {body("python", R"~([{"name":"../x.py","content":""}])~"),
         "files[0].name must not have a component '.' or '..'"},
        {body("python", R"~([{"name":"a.py","content":""},{"name":"/a.py","content":""}])~"),
         "files[1].name must be a relative path of letters, digits, '.', '_' and '-'"},
        {body("python", R"~([{"name":"a.py"}])~"), "files[0].content is missing"},
        {body("python", R"~([{"name":"code.py","content":""}])~"),
         "files[0].name is the main file's name, code.py"},
        {body("C", R"~([{"name":"a.c","content":""},{"name":"code.c","content":""}])~"),
         "files[1].name is the main file's name, code.c"},
        {body("C", R"~([{"name":"code.c/x.h","content":""}])~"),
         "files[0].name is inside the main file, code.c"},
        // go build skips them although named; in a directory no Go file is compiled anyway.
        {body("golang", R"~([{"name":"sub/_x.go","content":""},{"name":".x.go","content":""}])~"),
         "files[1].name starts with '.': the compiler skips such a source"},
        {body("golang", R"~([{"name":"_x.go","content":""}])~"),
         "files[0].name starts with '_': the compiler skips such a source"},
    };
    HttpClient client(service.port());
    for (const auto& c : cases) {
        auto reply = client.Request("POST", "/api/submit", "", c.body);
        ASSERT_TRUE(reply.has_value()) << c.message;
        EXPECT_EQ(reply->status, 400) << c.message;
        EXPECT_EQ(reply->body, c.message + "\n");
    }
    EXPECT_EQ(service.executor().Store().QueueDepth().value(), 0u);
    // Another row's source name is any file's name.
    const auto other = service.Finished(testing::SubmittedId(
        service.port(),
        submitBody("python", "print(open('code.c').read())", {{"code.c", "int x;"}})));
    EXPECT_EQ(other.Output, "int x;\n");
    const auto java = service.Finished(testing::SubmittedId(
        service.port(),
        submitBody("java", "public class Hello { public static void main(String[] a) {} }\n",
                   {{"Hello.java", "class Other {}\n"}})));
    EXPECT_EQ(java.Status, "failed");
    EXPECT_EQ(java.Output, "files[0].name is the main file's name, Hello.java");
    const auto inJava = service.Finished(testing::SubmittedId(
        service.port(),
        submitBody("java", "public class Main { public static void main(String[] a) {} }\n",
                   {{"Main.java/x", ""}})));
    EXPECT_EQ(inJava.Status, "failed");
    EXPECT_EQ(inJava.Output, "files[0].name is inside the main file, Main.java");
}

}  // namespace
}  // namespace tavrel::api
