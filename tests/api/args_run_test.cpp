// Command-line arguments ("args"), end to end: REST in, real containers, the program's own view
// of its argv back; and the refusals of a submit whose args break a bound.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api_calls.hpp"
#include "api_service.hpp"
#include "http_client.hpp"
#include "models/json_writer.hpp"

namespace tavrel::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiService;
using testing::HttpClient;

// Words a shell would split, expand, glob or unquote, an empty one, a line break, and the run
// command's placeholder: each must reach the program as it is.
const std::vector<std::string> kArgs = {"two words", "it's \"quoted\"", "$(echo hi)", "*",
                                        "",          "line\nbreak",     "{class}"};

// What a program printing "<arg>" per argument writes for kArgs.
std::string bracketed() {
    std::string out;
    for (const auto& arg : kArgs) {
        out += "<" + arg + ">\n";
    }
    return out;
}

std::string submitBody(const std::string& language, const std::string& code,
                       const std::vector<std::string>& args) {
    std::string body = R"~({"language":")~" + language + R"~(","code":)~";
    models::AppendJSONString(body, code);
    body += R"~(,"args":[)~";
    for (std::size_t i = 0; i < args.size(); ++i) {
        body += i == 0 ? "" : ",";
        models::AppendJSONString(body, args[i]);
    }
    return body + "]}";
}

struct Program {
    std::string language;
    std::string code;
    std::string output;
};

const Program kPython{"python", "import sys\nprint(repr(sys.argv[1:]))\n",
                      R"~(['two words', 'it\'s "quoted"', '$(echo hi)', '*', '', 'line\nbreak', )~"
                      R"~('{class}'])~"
                      "\n"};
const Program kC{"c",
                 "#include <stdio.h>\nint main(int argc, char** argv) {\n"
                 "  for (int i = 1; i < argc; ++i) printf(\"<%s>\\n\", argv[i]);\n  return 0;\n}\n",
                 bracketed()};

// The six original rows and three more (one of them a shell script, run by bash itself).
TEST(ArgsRun, EveryProgramSeesItsArgumentsVerbatim) {
    const Program programs[] = {
        kPython,
        kC,
        {"cpp",
         "#include <iostream>\nint main(int argc, char** argv) {\n"
         "  for (int i = 1; i < argc; ++i) std::cout << '<' << argv[i] << \">\\n\";\n}\n",
         bracketed()},
        {"java",
         "public class Main { public static void main(String[] args) {\n"
         "  for (String a : args) System.out.println(\"<\" + a + \">\"); } }\n",
         bracketed()},
        {"javascript", "for (const a of process.argv.slice(2)) console.log('<' + a + '>');\n",
         bracketed()},
        {"golang",
         "package main\nimport (\"fmt\"; \"os\")\n"
         "func main() { for _, a := range os.Args[1:] { fmt.Printf(\"<%s>\\n\", a) } }\n",
         bracketed()},
        {"ruby", "ARGV.each { |a| print '<', a, \">\\n\" }\n", bracketed()},
        {"bash", "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n", bracketed()},
        {"rust", "fn main() { for a in std::env::args().skip(1) { println!(\"<{}>\", a); } }\n",
         bracketed()},
    };
    ApiService service({.queueCapacity = 20, .timeouts = 60s, .workers = 4});
    std::vector<std::string> ids;
    for (const auto& program : programs) {
        ids.push_back(testing::SubmittedId(service.port(),
                                           submitBody(program.language, program.code, kArgs)));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto record = service.Finished(ids[i]);
        EXPECT_EQ(record.Status, "completed") << programs[i].language << ": " << record.Output;
        EXPECT_EQ(record.Output, programs[i].output) << programs[i].language;
        EXPECT_EQ(record.Args, kArgs) << programs[i].language;
    }
    // The result shows them back, right after the language (no input here).
    HttpClient client(service.port());
    auto reply = client.Request("GET", "/api/result/" + ids.front(), "", "");
    ASSERT_TRUE(reply && reply->status == 200);
    EXPECT_NE(reply->body.find(R"~(,"language":"python","args":["two words","it's \"quoted\"",)~"
                               R"~("$(echo hi)","*","","line\nbreak","{class}"],"status":)~"),
              std::string::npos)
        << reply->body;
}

// Words that look like the interpreter's own options reach the script as arguments, also on the
// rows whose tool reads options after its script unless told where they end (gawk).
TEST(ArgsRun, OptionWordsReachScriptsAsArguments) {
    const std::vector<std::string> options = {"--version", "-e", "x"};
    const std::string printed = "<--version>\n<-e>\n<x>\n";
    const std::pair<std::string, std::string> programs[] = {
        {"awk", "BEGIN { for (i = 1; i < ARGC; i++) print \"<\" ARGV[i] \">\" }\n"},
        {"perl", "print \"<$_>\\n\" for @ARGV;\n"},
        {"lua", "for _, a in ipairs(arg) do print(\"<\" .. a .. \">\") end\n"},
        {"tcl", "foreach a $argv { puts \"<$a>\" }\n"},
        {"php", "<?php foreach (array_slice($argv, 1) as $a) { echo \"<$a>\\n\"; }\n"},
        {"commonlisp", "(dolist (a (cdr sb-ext:*posix-argv*)) (format t \"<~a>~%\" a))\n"},
        {"scheme",
         "(for-each (lambda (a) (display \"<\") (display a) (display \">\") (newline))\n"
         "          (cdr (command-line)))\n"},
        {"prolog",
         ":- initialization(main, main).\n"
         "main :- current_prolog_flag(argv, A), forall(member(X, A), format(\"<~w>~n\", [X])).\n"},
    };
    ApiService service({.queueCapacity = 20, .timeouts = 60s, .workers = 4});
    std::vector<std::string> ids;
    for (const auto& [language, code] : programs) {
        ids.push_back(testing::SubmittedId(service.port(), submitBody(language, code, options)));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto record = service.Finished(ids[i]);
        EXPECT_EQ(record.Status, "completed") << programs[i].first << ": " << record.Output;
        EXPECT_EQ(record.Output, printed) << programs[i].first;
    }
}

// With warm sandboxes ready, a run with arguments still gets them: it starts cold and leaves the
// waiting sandboxes to runs without; a run without arguments takes one.
TEST(ArgsRun, WarmSandboxesLeaveArgumentsIntact) {
    ApiService service(
        {.queueCapacity = 10, .timeouts = 60s, .workers = 1, .adjust = [](config::Config& config) {
             config.Executor.WarmSandboxes = {{"python", 1}, {"c", 1}};
         }});
    auto* pool = service.executor().WarmSandboxes();
    ASSERT_TRUE(pool != nullptr);
    const auto readyBy = std::chrono::steady_clock::now() + 60s;
    while (pool->ReadyContainers().size() < 3 && std::chrono::steady_clock::now() < readyBy) {
        std::this_thread::sleep_for(50ms);
    }
    const auto ready = pool->ReadyContainers();
    ASSERT_EQ(ready.size(), 3u) << "python's run step, c's compile and run steps";
    for (const auto& program : {kPython, kC}) {
        const auto record = service.Finished(testing::SubmittedId(
            service.port(), submitBody(program.language, program.code, kArgs)));
        EXPECT_EQ(record.Status, "completed") << program.language << ": " << record.Output;
        EXPECT_EQ(record.Output, program.output) << program.language;
    }
    EXPECT_EQ(pool->ReadyContainers(), ready);
    const auto plain = service.Finished(
        testing::SubmittedId(service.port(), submitBody("python", kPython.code, {})));
    EXPECT_EQ(plain.Output, "[]\n");
    EXPECT_NE(pool->ReadyContainers(), ready) << "the run without arguments took a warm sandbox";
}

// Each bound of args refused with 400 and a message naming the member and the bound; nothing is
// stored.
TEST(ArgsRun, RefusesArgsPastTheirBounds) {
    ApiService service({.queueCapacity = 10});
    const std::string head = R"~({"language":"python","code":"print(1)","args":)~";
    const std::string many = [] {
        std::string items = "[";
        for (int i = 0; i <= 64; ++i) {
            items += i == 0 ? "\"a\"" : ",\"a\"";
        }
        return items + "]";
    }();
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {R"~("a b")~", "\"args\" must be a list of at most 64 strings, not string"},
        {"{}", "\"args\" must be a list of at most 64 strings, not object"},
        {R"~(["a",2])~", "\"args\" must be a list of at most 64 strings, not number items"},
        {many, "\"args\" holds at most 64 items"},
        {"[\"" + std::string(4097, 'x') + "\"]", "\"args\": each item holds at most 4096 bytes"},
        {R"~(["\u0000"])~", "\"args\": an item cannot hold a NUL character"},
    };
    HttpClient client(service.port());
    for (const auto& c : cases) {
        auto reply = client.Request("POST", "/api/submit", "", head + c.args + "}");
        ASSERT_TRUE(reply.has_value()) << c.message;
        EXPECT_EQ(reply->status, 400) << c.message;
        EXPECT_EQ(reply->body, c.message + "\n");
    }
    EXPECT_EQ(service.executor().Store().QueueDepth().value(), 0u);
    // At the bounds: accepted.
    auto reply = client.Request(
        "POST", "/api/submit", "",
        head + "[\"" + std::string(4096, 'x') + "\"" + many.substr(many.find(',', 5)) + "}");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200) << reply->body;
}

}  // namespace
}  // namespace tavrel::api
