// Test cases, end to end: one submit, one compile, the program run once per case in real
// containers, each case's result back; and the refusals of a submit whose cases break a rule.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api_calls.hpp"
#include "api_service.hpp"
#include "http_client.hpp"
#include "log_capture.hpp"
#include "models/json_writer.hpp"
#include "models/test_case_json.hpp"
#include "private_tmpdir.hpp"
#include "ws_client.hpp"

namespace tavrel::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiService;
using testing::HttpClient;

// Reads a word and does what it names. "fork" leaves a daemon behind that keeps writing
// /tmp/daemon; "daemon?" tells how many processes run this program besides itself. "reach" tries
// the driver's descriptors and a trace of it, "stop" tries to stop it; "leave" leaves IPC objects
// that "ipc?" looks for; "print N" prints N bytes, "endless" prints without end, whatever fails;
// "big N" uses N MiB.
constexpr const char* kProgram = R"~(#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

int others() {
    int count = 0;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "program") ++count;
    }
    closedir(proc);
    return count;
}

int main() {
    std::string word;
    std::cin >> word;
    if (word == "add") {
        long a = 0, b = 0;
        std::cin >> a >> b;
        std::cout << a + b << "  \t\n\n";
        return 0;
    }
    if (word == "sleep") std::this_thread::sleep_for(std::chrono::seconds(30));
    if (word == "crash") { volatile int* p = nullptr; *p = 1; }
    if (word == "memory") {
        std::vector<char> big(400 << 20);
        std::memset(big.data(), 1, big.size());
        std::cout << int(big[12345]) << "\n";
        return 0;
    }
    if (word == "write") {
        std::ofstream("/code/left") << "x";
        std::ofstream("/tmp/left") << "x";
        std::ofstream("/dev/shm/left") << "x";
        std::cout << "wrote\n";
        return 0;
    }
    if (word == "look") {
        for (const char* path : {"/code/left", "/tmp/left", "/dev/shm/left"}) {
            if (std::ifstream(path)) std::cout << path << " ";
        }
        std::cout << (std::ifstream("/code/program") ? "program" : "no program") << "\n";
        return 0;
    }
    if (word == "fork") {
        if (fork() == 0) {
            setsid();
            for (;;) { std::ofstream("/tmp/daemon") << "alive"; usleep(100000); }
        }
        std::cout << "forked " << others() << "\n";
        return 0;
    }
    if (word == "flood") {
        std::cout << std::string(5000, 'x') << "\n";
        return 0;
    }
    if (word == "forks") {  // how many children the process bound lets it have at once
        std::vector<pid_t> children;
        for (pid_t child; children.size() < 50 && (child = fork()) >= 0;) {
            if (child == 0) { pause(); _exit(0); }
            children.push_back(child);
        }
        for (pid_t child : children) kill(child, SIGKILL);
        std::cout << "forks " << children.size() << "\n";
        return 0;
    }
    if (word == "everyone") kill(-1, SIGKILL);  // every other process it may
    const std::string driver = "/proc/1";  // the driver, the container's first process
    if (word == "reach") {
        const int out = open((driver + "/fd/1").c_str(), O_WRONLY);
        if (out >= 0) write(out, ".end 1 0\nZm9yZ2Vk\n.done\n", 23);  // "forged"
        const int in = open((driver + "/fd/0").c_str(), O_RDONLY);
        const bool traced = ptrace(PTRACE_ATTACH, 1, nullptr, nullptr) == 0;
        std::cout << (out < 0 ? "fd1 refused" : "fd1 opened") << (in < 0 ? " fd0 refused" : " fd0 opened")
                  << (traced ? " traced" : " trace refused") << "\n";
        return 0;
    }
    if (word == "stop") {
        kill(1, SIGSTOP);
        std::cout << "stopped\n";
        return 0;
    }
    if (word == "leave") {
        const int shm = shmget(0x7461, 1 << 20, IPC_CREAT | 0600);
        const int msg = msgget(0x7462, IPC_CREAT | 0600);
        struct { long type; char text[8]; } note = {1, "case 1"};
        const bool sent = msgsnd(msg, &note, sizeof note.text, 0) == 0;
        const mqd_t mq = mq_open("/tavrelq", O_CREAT | O_WRONLY, 0600, nullptr);
        const bool queued = mq != (mqd_t)-1 && mq_send(mq, "case 1", 6, 0) == 0;
        std::cout << (shm >= 0 && sent && queued ? "left" : "not left") << "\n";
        return 0;
    }
    if (word == "ipc?") {
        std::cout << (shmget(0x7461, 0, 0) < 0 ? "shm gone" : "shm left")
                  << (msgget(0x7462, 0) < 0 ? " msg gone" : " msg left")
                  << (mq_open("/tavrelq", O_RDONLY) == (mqd_t)-1 ? " mq gone" : " mq left") << "\n";
        return 0;
    }
    if (word == "print") {
        std::size_t n = 0;
        std::cin >> n;
        std::cout << std::string(n, 'x') << "\n";
        return 0;
    }
    if (word == "endless") {
        const std::string line(4096, 'y');
        for (;;) std::cout << line << std::flush, std::cout.clear();
    }
    if (word == "big") {
        std::size_t mib = 0;
        std::cin >> mib;
        std::vector<char> big(mib << 20);
        std::memset(big.data(), 1, big.size());
        std::cout << "big " << int(big[mib]) << "\n";
        return 0;
    }
    if (word == "daemon?") {
        usleep(300000);
        std::cout << others() << (std::ifstream("/tmp/daemon") ? " alive" : " gone") << "\n";
        return 0;
    }
    return 3;
}
)~";

// What ends an output cut because all outputs together reached the run's output bound.
const std::string kAllCasesCut = "\nOutput cut: all cases together reached the output limit";

struct Case {
    std::string input;
    std::optional<std::string> expected;
    std::string status;  // what its result must say
    std::string output;  // what its result's output must start with
};

std::string submitBody(const std::string& code, const std::vector<Case>& cases,
                       const std::string& more = "") {
    std::string body = R"~({"language":"cpp","code":)~";
    models::AppendJSONString(body, code);
    std::vector<models::TestCase> list;
    for (const auto& c : cases) {
        list.push_back({c.input, c.expected});
    }
    return body + R"~(,"testCases":)~" + models::EncodeTestCases(list) + more + "}";
}

// A C++ compile, then every case of the run, on a machine that may be busy.
constexpr std::chrono::seconds kRunBound = 180s;

TEST(TestCases, OneCompileThenEveryCaseInOrder) {
    testing::LogCapture log;
    std::vector<Case> cases = {
        {"add 1 2", "3", "passed", "3  \t\n\n"},
        {"add 2 2", "4\n", "passed", "4"},
        {"add 2 3", "5  \n\n\n", "passed", "5"},
        {"add 10 -3", "7", "passed", "7"},
        {"add 2 2", "5", "failed", "4"},
        {"add 0 0", std::nullopt, "completed", "0"},
        {"sleep", "", "timedOut", ""},
        {"crash", "", "error", ""},
        {"memory", "1", "memoryLimit", ""},
        {"write", "wrote", "passed", "wrote"},
        {"look", "no program", "failed", "program"},
        {"look", "program", "passed", "program"},
        {"fork", "forked 1", "passed", "forked 1"},
        {"daemon?", "0 gone", "passed", "0 gone"},
        {"unknown", "", "error", ""},
        {"", std::nullopt, "error", ""},
        {"add 100 200", "300", "passed", "300"},
        {"write", "wrote", "passed", "wrote"},
        {"daemon?", "0 gone", "passed", "0 gone"},
        {"flood", std::nullopt, "error", std::string(500, 'x')},
    };
    ASSERT_EQ(cases.size(), 20u);
    ApiService service({.queueCapacity = 5, .timeouts = 60s, .workers = 1});
    const std::string id = testing::SubmittedId(
        service.port(),
        submitBody(kProgram, cases, R"~(,"limits":{"timeSeconds":2,"outputBytes":1000})~"));
    const auto record = service.Finished(id, kRunBound);
    EXPECT_EQ(log.Count("Compile step started for submission " + id), 1u);
    EXPECT_EQ(record.Status, "failed") << record.Output;
    ASSERT_TRUE(record.TestResults.has_value()) << record.Output;
    ASSERT_EQ(record.TestResults->size(), cases.size()) << record.Output;
    std::string summary;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& result = (*record.TestResults)[i];
        SCOPED_TRACE("case " + std::to_string(i + 1) + ": " + cases[i].input);
        EXPECT_EQ(result.Status, cases[i].status) << result.Output;
        EXPECT_TRUE(result.Output.starts_with(cases[i].output)) << result.Output;
        summary += "case " + std::to_string(i + 1) + ": " + cases[i].status + "\n";
        if (result.Status == "timedOut") {
            EXPECT_FALSE(result.ExitCode.has_value());
            EXPECT_GE(result.ExecutionTime, 2.0);
        }
    }
    EXPECT_EQ(record.Output, summary);
    EXPECT_EQ((*record.TestResults)[0].ExitCode, 0);
    EXPECT_EQ((*record.TestResults)[7].ExitCode, 139);  // SIGSEGV
    EXPECT_EQ((*record.TestResults)[14].ExitCode, 3);
    // The outputs of all cases together are kept within the run's bound: the last one gets
    // what the others left.
    std::size_t kept = 0;
    for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
        std::string_view out = (*record.TestResults)[i].Output;
        for (std::string_view note :
             {"\nExecution timed out after 2s", "\nMemory limit exceeded"}) {
            if (out.ends_with(note)) {
                out.remove_suffix(note.size());
            }
        }
        kept += out.size();
    }
    ASSERT_LT(kept, 500u);
    EXPECT_EQ((*record.TestResults)[19].Output,
              std::string(1000 - kept, 'x') + kAllCasesCut + "\nOutput limit exceeded");
    EXPECT_EQ((*record.TestResults)[6].Output, "\nExecution timed out after 2s");
    EXPECT_EQ((*record.TestResults)[8].Output, "\nMemory limit exceeded");
    // The result carries them after the run's figures.
    HttpClient client(service.port());
    auto reply = client.Request("GET", "/api/result/" + id, "", "");
    ASSERT_TRUE(reply && reply->status == 200);
    EXPECT_NE(reply->body.find(R"~(,"testResults":[{"status":"passed","exitCode":0,)~"),
              std::string::npos)
        << reply->body;
}

TEST(TestCases, EveryCasePassingCompletesTheSubmission) {
    ApiService service({.queueCapacity = 5, .timeouts = 60s, .workers = 1});
    const std::string id = testing::SubmittedId(
        service.port(),
        submitBody(kProgram, {{"add 1 1", "2", "passed", "2"}, {"add 0 5", {}, "completed", "5"}}));
    const auto record = service.Finished(id, kRunBound);
    EXPECT_EQ(record.Status, "completed") << record.Output;
    EXPECT_EQ(record.Output, "case 1: passed\ncase 2: completed\n");
}

// A case is bounded in processes as a run is: the driver and its `timeout` are not the program's.
TEST(TestCases, ACaseHasARunsProcessBound) {
    ApiService service({.queueCapacity = 5, .timeouts = 60s, .workers = 2});
    const std::string limits = R"~(,"limits":{"processes":6})~";
    std::string run = R"~({"language":"cpp","code":)~";
    models::AppendJSONString(run, kProgram);
    run += R"~(,"input":"forks")~" + limits + "}";
    const std::string runId = testing::SubmittedId(service.port(), run);
    const std::string casesId = testing::SubmittedId(
        service.port(),
        submitBody(kProgram, {{"forks", {}, "", ""}, {"forks", {}, "", ""}}, limits));
    const auto ran = service.Finished(runId, kRunBound);
    const auto cases = service.Finished(casesId, kRunBound);
    EXPECT_EQ(ran.Status, "completed") << ran.Output;
    EXPECT_TRUE(ran.Output.starts_with("forks ")) << ran.Output;
    EXPECT_NE(ran.Output, "forks 50\n");
    ASSERT_TRUE(cases.TestResults.has_value()) << cases.Output;
    for (const auto& result : *cases.TestResults) {
        EXPECT_EQ(result.Output, ran.Output);
    }
}

// An interpreted row, a row whose source is named by its class, and one more compiled row: each
// reads two numbers and prints their sum, against two cases.
TEST(TestCases, EveryKindOfRowRunsItsCases) {
    const struct {
        const char* language;
        const char* code;
    } programs[] = {
        {"python", "a, b = map(int, input().split())\nprint(a + b)\n"},
        {"java",
         "import java.util.Scanner;\npublic class Sum { public static void main(String[] x) {\n"
         "  Scanner in = new Scanner(System.in);\n"
         "  System.out.println(in.nextLong() + in.nextLong()); } }\n"},
        {"golang",
         "package main\nimport \"fmt\"\nfunc main() { var a, b int; fmt.Scan(&a, &b); "
         "fmt.Println(a + b) }\n"},
        {"javascript",
         "const [a, b] = require('fs').readFileSync(0, 'utf8').trim().split(' ').map(Number);\n"
         "console.log(a + b);\n"},
    };
    ApiService service({.queueCapacity = 10, .timeouts = 60s, .workers = 4});
    std::vector<std::string> ids;
    for (const auto& program : programs) {
        std::string body = R"~({"language":")~" + std::string(program.language) + R"~(","code":)~";
        models::AppendJSONString(body, program.code);
        body += R"~(,"testCases":[{"input":"1 2","expectedOutput":"3"},)~"
                R"~({"input":"40 2","expectedOutput":"42"}]})~";
        ids.push_back(testing::SubmittedId(service.port(), body));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(programs[i].language);
        const auto record = service.Finished(ids[i], kRunBound);
        EXPECT_EQ(record.Status, "completed") << record.Output;
        EXPECT_EQ(record.Output, "case 1: passed\ncase 2: passed\n");
        ASSERT_TRUE(record.TestResults.has_value());
        EXPECT_EQ(record.TestResults->at(1).Output, "42\n");
    }
}

// The request's files are part of the workspace each case starts from: a case that removes or
// changes one leaves it as it was for the next.
TEST(TestCases, EachCaseFindsTheFilesAsTheyWere) {
    ApiService service({.queueCapacity = 5, .timeouts = 60s, .workers = 1});
    const std::string id = testing::SubmittedId(
        service.port(),
        R"~({"language":"python","code":"import os\nword = input()\n)~"
        R"~(print(open('/code/data.txt').read(), sorted(os.listdir('/code')))\n)~"
        R"~(if word == 'remove': os.remove('/code/data.txt')\n)~"
        R"~(if word == 'change': open('/code/data.txt', 'w').write('changed')\n",)~"
        R"~("files":[{"name":"data.txt","content":"as sent"}],)~"
        R"~("testCases":[{"input":"remove"},{"input":"change"},{"input":"read"}]})~");
    const auto record = service.Finished(id, kRunBound);
    EXPECT_EQ(record.Status, "completed") << record.Output;
    ASSERT_TRUE(record.TestResults.has_value()) << record.Output;
    ASSERT_EQ(record.TestResults->size(), 3u);
    for (const auto& result : *record.TestResults) {
        EXPECT_EQ(result.Output, "as sent ['code.py', 'data.txt']\n");
    }
}

// A case that kills every process it may cannot end the driver, the first process of its
// namespace: it errs alone, and the cases after it run.
TEST(TestCases, ACaseThatKillsEveryoneErrsAlone) {
    ApiService service({.queueCapacity = 5, .timeouts = 60s, .workers = 2});
    const std::string id = testing::SubmittedId(
        service.port(), submitBody(kProgram, {{"add 1 2", "3", "passed", "3"},
                                              {"everyone", std::nullopt, "error", ""},
                                              {"add 1 1", "2", "passed", "2"}}));
    const auto record = service.Finished(id, kRunBound);
    EXPECT_EQ(record.Status, "failed");
    EXPECT_EQ(record.Output, "case 1: passed\ncase 2: error\ncase 3: passed\n");
    ASSERT_TRUE(record.TestResults.has_value());
    EXPECT_EQ(record.TestResults->at(1).ExitCode, 3);
}

// A case shares its user with the driver, the container's first process, yet reaches neither
// the driver's descriptors nor the next case: it cannot forge a result, its IPC objects are gone
// after it, and it cannot stop the driver (the first process of its namespace takes no signal
// from inside it that it has no handler for).
TEST(TestCases, ACaseReachesNeitherItsDriverNorTheNextCase) {
    ApiService service({.queueCapacity = 5, .timeouts = 60s, .workers = 1});
    const std::vector<Case> cases = {
        {"reach", "fd1 refused fd0 refused trace refused", "passed", "fd1 refused"},
        {"add 1 2", "3", "passed", "3"},
        {"leave", "left", "passed", "left"},
        {"ipc?", "shm gone msg gone mq gone", "passed", "shm gone"},
        {"daemon?", "0 gone", "passed", "0 gone"},
        {"stop", "stopped", "passed", "stopped"},
        {"add 1 1", "2", "passed", "2"},
    };
    const std::string id = testing::SubmittedId(
        service.port(), submitBody(kProgram, cases, R"~(,"limits":{"timeSeconds":1})~"));
    const auto record = service.Finished(id, kRunBound);
    ASSERT_TRUE(record.TestResults.has_value()) << record.Output;
    ASSERT_EQ(record.TestResults->size(), cases.size()) << record.Output;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& result = (*record.TestResults)[i];
        SCOPED_TRACE("case " + std::to_string(i + 1) + ": " + cases[i].input);
        EXPECT_EQ(result.Status, cases[i].status) << result.Output;
        EXPECT_TRUE(result.Output.starts_with(cases[i].output)) << result.Output;
    }
    EXPECT_EQ(record.Status, "completed");
}

// The driver keeps a case's output bound at the source: a case printing without end under a
// small memory bound is stopped at once, "Output limit exceeded", and the cases after it run.
TEST(TestCases, ACasePastItsOutputBoundIsStoppedAtOnce) {
    ApiService service({.queueCapacity = 5, .timeouts = 60s, .workers = 1});
    const std::string id = testing::SubmittedId(
        service.port(),
        submitBody(kProgram, {{"endless", std::nullopt, "", ""}, {"add 1 2", "3", "", ""}},
                   R"~(,"limits":{"timeSeconds":10,"memory":"16m","outputBytes":1000})~"));
    const auto record = service.Finished(id, kRunBound);
    ASSERT_TRUE(record.TestResults.has_value()) << record.Output;
    ASSERT_EQ(record.TestResults->size(), 2u);
    const auto& endless = record.TestResults->at(0);
    EXPECT_EQ(endless.Status, "error") << endless.Output;
    EXPECT_EQ(endless.Output, std::string(1000, 'y') + "\nOutput limit exceeded");
    EXPECT_LT(endless.ExecutionTime, 3.0);
    // Compared on its whole output, kept within what the first left: nothing.
    EXPECT_EQ(record.TestResults->at(1).Status, "passed");
    EXPECT_EQ(record.TestResults->at(1).Output, kAllCasesCut);
}

// The record keeps at most the run's output bound of all outputs together, whatever the number
// of cases; each case is still compared on its own whole output.
TEST(TestCases, TheOutputsOfAllCasesTogetherKeepToTheRunsBound) {
    ApiService service({.queueCapacity = 5, .timeouts = 60s, .workers = 2});
    const std::string flood = testing::SubmittedId(
        service.port(),
        submitBody(kProgram, std::vector<Case>(10, {"print 1100000", std::nullopt, "", ""})));
    const std::string within = testing::SubmittedId(
        service.port(),
        submitBody(kProgram, std::vector<Case>(3, {"print 1500", std::string(1500, 'x'), "", ""}),
                   R"~(,"limits":{"outputBytes":4000})~"));
    const struct {
        std::string id;
        std::size_t bound;
        std::vector<std::string> outputs;
        std::string status;
    } rows[] = {
        {flood,
         1048576,
         {std::string(1048576, 'x') + "\nOutput limit exceeded",
          std::string(kAllCasesCut) + "\nOutput limit exceeded"},
         "error"},
        {within,
         4000,
         {std::string(1500, 'x') + "\n", std::string(1500, 'x') + "\n",
          std::string(998, 'x') + std::string(kAllCasesCut)},
         "passed"},
    };
    for (const auto& row : rows) {
        const auto record = service.Finished(row.id, kRunBound);
        ASSERT_TRUE(record.TestResults.has_value()) << record.Output;
        std::size_t total = 0;
        for (std::size_t i = 0; i < record.TestResults->size(); ++i) {
            const auto& result = record.TestResults->at(i);
            SCOPED_TRACE("case " + std::to_string(i + 1));
            EXPECT_EQ(result.Status, row.status);
            EXPECT_EQ(result.Output, row.outputs[std::min(i, row.outputs.size() - 1)]);
            total += result.Output.size();
        }
        EXPECT_LE(total, row.bound + record.TestResults->size() * 100);
    }
}

// The workspace is restored by the service, not inside the container: a case may use most of
// its memory with large files in its workspace, as a run may.
TEST(TestCases, LargeFilesLeaveACaseTheMemoryOfARun) {
    ApiService service({.queueCapacity = 5, .timeouts = 60s, .workers = 2});
    std::string files = R"~(,"files":[)~";
    for (int i = 0; i < 3; ++i) {
        files += std::string(i == 0 ? "" : ",") + R"~({"name":"data)~" + std::to_string(i) +
                 R"~(","content":")~" + std::string(10 << 20, 'd') + "\"}";
    }
    files += "]";
    std::string run = R"~({"language":"cpp","code":)~";
    models::AppendJSONString(run, kProgram);
    run += R"~(,"input":"big 75")~" + files + "}";
    const std::string runId = testing::SubmittedId(service.port(), run);
    const std::string casesId = testing::SubmittedId(
        service.port(),
        submitBody(kProgram, {{"big 75", "big 1", "", ""}, {"big 75", "big 1", "", ""}}, files));
    const auto ran = service.Finished(runId, kRunBound);
    EXPECT_EQ(ran.Status, "completed") << ran.Output;
    EXPECT_EQ(ran.Output, "big 1\n");
    const auto cases = service.Finished(casesId, kRunBound);
    EXPECT_EQ(cases.Status, "completed") << cases.Output;
    EXPECT_EQ(cases.Output, "case 1: passed\ncase 2: passed\n");
}

// The engine's client may warn on its standard error (a kernel without swap accounting): the
// warning is logged, and the driver's lines are read as ever.
TEST(TestCases, AWarningOfTheEngineIsNotTheDriversWord) {
    testing::PrivateTmpDir tmp("fake-docker");
    const std::string path = std::getenv("PATH");
    std::string real;
    std::istringstream entries(path);
    for (std::string entry; real.empty() && std::getline(entries, entry, ':');) {
        if (::access((entry + "/docker").c_str(), X_OK) == 0) {
            real = entry + "/docker";
        }
    }
    ASSERT_FALSE(real.empty());
    std::ofstream(tmp.path() + "/docker")
        << "#!/bin/sh\nif [ \"$1\" = run ]; then\n  echo 'WARNING: Your kernel does not support "
           "swap limit capabilities or the cgroup is not mounted. Memory limited without swap.' "
           ">&2\nfi\nexec "
        << real << " \"$@\"\n";
    ::chmod((tmp.path() + "/docker").c_str(), 0755);
    ASSERT_EQ(::setenv("PATH", (tmp.path() + ":" + path).c_str(), 1), 0);
    {
        testing::LogCapture log;
        ApiService service({.queueCapacity = 5, .timeouts = 60s, .workers = 1});
        const std::string id = testing::SubmittedId(
            service.port(),
            submitBody(kProgram, {{"add 1 2", "3", "", ""}, {"add 2 2", "4", "", ""}}));
        const auto record = service.Finished(id, kRunBound);
        EXPECT_EQ(record.Status, "completed") << record.Output;
        EXPECT_EQ(record.Output, "case 1: passed\ncase 2: passed\n");
        EXPECT_EQ(log.Count("The engine's client of test cases of submission " + id +
                            " said: WARNING: Your kernel"),
                  1u);
    }
    ::setenv("PATH", path.c_str(), 1);
}

// CASE_DRIVER names the driver a run of test cases copies; one that cannot be copied fails the
// run before its container starts, naming the path.
TEST(TestCases, TheDriverIsTheOneConfigured) {
    ApiService service(
        {.queueCapacity = 5, .timeouts = 60s, .workers = 1, .adjust = [](config::Config& c) {
             c.Executor.CaseDriver = "/nonexistent/case-driver";
         }});
    const std::string id =
        testing::SubmittedId(service.port(), submitBody(kProgram, {{"add 1 2", "3", "", ""}}));
    const auto record = service.Finished(id, kRunBound);
    EXPECT_NE(record.Output.find("copy /nonexistent/case-driver"), std::string::npos)
        << record.Output;
    EXPECT_FALSE(record.TestResults.has_value());
}

// A terminal watching the run is told of each case as it ends, after that case's output.
TEST(TestCases, ATerminalIsToldOfEachCaseAsItEnds) {
    ApiService service({.queueCapacity = 5, .timeouts = 60s, .workers = 1});
    // Holds the one worker until the terminal below is there.
    const std::string first = testing::SubmittedId(
        service.port(), R"({"language":"python","code":"import time\ntime.sleep(2)\n"})");
    const std::string id = testing::SubmittedId(
        service.port(), submitBody(kProgram, {{"add 1 2", "3", "passed", "3"},
                                              {"add 1 1", "3", "failed", "2"},
                                              {"crash", std::nullopt, "error", ""}}));
    testing::WsClient terminal(service.port(), "/api/ws/terminal/" + id);
    const auto messages = testing::UntilClosingMessage(terminal);
    std::vector<std::string> seen;
    for (const auto& message : messages) {
        if (message.find(R"("type":"case")") != std::string::npos ||
            message.find(R"("type":"output")") != std::string::npos) {
            seen.push_back(message);
        }
    }
    const std::vector<std::string> expected = {
        models::EncodeJSON(models::NewOutputMessage("3  \t\n\n", false)),
        models::EncodeJSON(models::NewCaseMessage(0, "passed")),
        models::EncodeJSON(models::NewOutputMessage("2  \t\n\n", false)),
        models::EncodeJSON(models::NewCaseMessage(1, "failed")),
        models::EncodeJSON(models::NewCaseMessage(2, "error")),
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(expected[1], "{\"type\":\"case\",\"content\":{\"index\":0,\"status\":\"passed\"}}\n");
    EXPECT_EQ(service.Finished(id, kRunBound).Status, "failed");
    EXPECT_EQ(service.Finished(first, kRunBound).Status, "completed");
}

TEST(TestCases, RefusalsNameTheMember) {
    ApiService service({.queueCapacity = 5, .timeouts = 30s, .adjust = [](config::Config& c) {
                            c.Executor.MaxTestCases = 3;
                        }});
    const auto body = [](const std::string& cases, const std::string& more = "") {
        return R"({"language":"cpp","code":"int main(){}","testCases":)" + cases + more + "}";
    };
    const std::string list =
        "testCases must be a list of 1 to 3 objects with an \"input\" and "
        "an optional \"expectedOutput\"";
    const struct {
        std::string body;
        std::string message;
    } refusals[] = {
        {body("{}"), list},
        {body("\"a\""), list},
        {body("[]"), list},
        {body(R"([{},{},{},{}])"), list},
        {body(R"([{"input":"1"},2])"), "testCases[1] must be an object"},
        {body(R"([null])"), "testCases[0] must be an object"},
        {body(R"([{"input":1}])"), "testCases[0].input must be a string"},
        {body(R"([{"input":"1","expectedOutput":["x"]}])"),
         "testCases[0].expectedOutput must be a string"},
        {body(R"([{"input":"1","stdin":"x"}])"),
         "testCases[0].stdin is not a member of a test case: the members are input and "
         "expectedOutput"},
        {body(R"([{"input":"1"}])", R"(,"input":"x")"),
         "testCases cannot be combined with input: each case runs with its own input, on pipes, "
         "closed after it"},
        {body(R"([{"input":"1"}])", R"(,"closeInput":true)"),
         "testCases cannot be combined with closeInput: each case runs with its own input, on "
         "pipes, closed after it"},
        {body(R"([{"input":"1"}])", R"(,"tty":true)"),
         "testCases cannot be combined with tty: each case runs with its own input, on pipes, "
         "closed after it"},
    };
    HttpClient client(service.port());
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.body);
        auto reply = client.Request("POST", "/api/submit", "", r.body);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 400);
        EXPECT_EQ(reply->body, r.message + "\n");
    }
    // Null is no cases; the bound itself is allowed; a later spelling wins.
    const struct {
        std::string body;
        std::size_t cases;
    } accepted[] = {
        {body("null"), 0},
        {body(R"([{"input":"1"},{"input":"2"},{"Input":"3","EXPECTEDOUTPUT":"3"}])"), 3},
        {body(R"([{"input":"1"},{"input":"2"}])", R"(,"TestCases":[{"input":""}])"), 1},
    };
    for (const auto& a : accepted) {
        SCOPED_TRACE(a.body);
        auto reply = client.Request("POST", "/api/submit", "", a.body);
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->status, 200) << reply->body;
        const auto id = reply->body.substr(7, reply->body.find('"', 7) - 7);
        auto [record, found] = service.executor().GetSubmission(id);
        ASSERT_TRUE(found) << reply->body;
        const auto stored = record->Snapshot().TestCases;
        EXPECT_EQ(stored ? stored->size() : 0u, a.cases);
    }
}

}  // namespace
}  // namespace tavrel::api
