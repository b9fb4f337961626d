// Warm sandboxes. For Python hello world, a C hello world (compile and run) and a Java one:
// end to end as a polling client sees it (POST /api/submit to the first GET /api/status/{id}
// that says "completed", polling every 2 ms) against the service started with WARM_SANDBOXES,
// against a bare `docker run --rm` of the same command lines (the compile step, then the run
// step), as a ratio. Medians of 15 alternating runs; between runs the pool refills in the
// background, as it does between a client's runs. Also the service without a pool, for scale.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "http_client.hpp"
#include "median.hpp"
#include "poll_status.hpp"
#include "sandbox/commands.hpp"
#include "sandbox/owner.hpp"
#include "sandbox/process.hpp"
#include "sandbox/workspace.hpp"
#include "server_process.hpp"

namespace {

using namespace tavrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Program {
    std::string language;
    std::string code;
    std::string expected;
};

const std::vector<Program> kPrograms = {
    {"python", "print('Hello, World!')\n", "Hello, World!\n"},
    {"c", "#include <stdio.h>\nint main(void) { puts(\"Hello, World!\"); return 0; }\n",
     "Hello, World!\n"},
    {"java",
     "public class Main { public static void main(String[] a) { "
     "System.out.println(\"Hello, World!\"); } }\n",
     "Hello, World!\n"},
};

[[noreturn]] void fail(const std::string& what) {
    std::cerr << what << "\n";
    std::exit(1);
}

// Seconds for the bare command lines of one run: the compile step where there is one, then the
// run step, each with --rm.
double bareRun(const Program& program) {
    static const config::LanguageMap languages = config::getLanguageConfigs();
    const auto& row = languages.at(program.language);
    auto workspace = sandbox::Workspace::Create(program.language, "bench");
    if (!workspace) {
        fail("workspace: " + workspace.error().message);
    }
    const std::string className = row.SourceNamedByClass ? "Main" : "";
    const std::string file = (row.SourceNamedByClass ? className : "code") + row.FileExt;
    std::ofstream(workspace.value().Path() + "/" + file) << program.code;
    sandbox::ExecutionEnvironment environment{
        workspace.value().Path(), sandbox::NewContainerName().value(),
        sandbox::ThisProcess().value().Tag(), sandbox::NewContainerName().value()};
    const auto started = Clock::now();
    auto compile = sandbox::CompileCommandLine(environment, row, className);
    if (!compile.empty()) {
        compile.insert(compile.begin() + 2, "--rm");
        auto compiled = sandbox::RunCombined(compile, 1 << 20);
        if (!compiled.Status()) {
            fail("bare compile failed: " + compiled.output);
        }
    }
    auto command = sandbox::RunCommandLine(environment, row, className);
    command.args.insert(command.args.begin() + 2, "--rm");
    auto run = sandbox::RunCombined(command.args, 1 << 20);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!run.Status() || run.output != program.expected) {
        fail("bare run failed: " + run.output);
    }
    return seconds;
}

// Seconds from sending the submit to reading "completed" in a status reply.
double serviceRun(std::uint16_t port, const Program& program, int n) {
    testing::HttpClient client(port);
    std::string code;
    for (char c : program.code) {
        if (c == '"' || c == '\\') {
            code += '\\';
            code += c;
        } else if (c == '\n') {
            code += "\\n";
        } else {
            code += c;
        }
    }
    const std::string id = "bench-" + program.language + "-" + std::to_string(n);
    const std::string body =
        R"({"id":")" + id + R"(","language":")" + program.language + R"(","code":")" + code + "\"}";
    const auto started = Clock::now();
    auto submitted =
        client.Request("POST", "/api/submit", "Content-Type: application/json\r\n", body);
    if (!submitted || submitted->status != 200) {
        fail("submit failed: " + (submitted ? submitted->body : std::string("no reply")));
    }
    if (auto failed = tavrel::bench::WaitUntilCompleted(client, id, 2ms)) {
        fail(*failed);
    }
    return std::chrono::duration<double>(Clock::now() - started).count();
}

using tavrel::bench::Median;

}  // namespace

int main() {
    constexpr int kRuns = 15;
    // Enough workers that none is in its pause after a run when the next comes.
    const std::map<std::string, std::optional<std::string>> common = {
        {"CONCURRENT_EXECUTIONS", "64"}};
    auto warmEnv = common;
    warmEnv["WARM_SANDBOXES"] = "python=2,c=2,java=2";
    auto warm = testing::ServerProcess::StartListening(warmEnv);
    auto cold = testing::ServerProcess::StartListening(common);
    std::this_thread::sleep_for(5s);  // the pool's first sandboxes start

    for (const auto& program : kPrograms) {
        (void)bareRun(program);  // the image's pages
        std::vector<double> bare;
        std::vector<double> pooled;
        std::vector<double> unpooled;
        for (int i = 0; i < kRuns; ++i) {
            bare.push_back(bareRun(program));
            pooled.push_back(serviceRun(warm->port(), program, i));
            unpooled.push_back(serviceRun(cold->port(), program, i));
        }
        std::cout << program.language << " hello world, submit to completed: warm pool "
                  << Median(pooled) << " s, no pool " << Median(unpooled) << " s, bare docker run "
                  << Median(bare) << " s; ratio warm/bare " << Median(pooled) / Median(bare)
                  << (program.language == "python" ? " (target <= 0.25)" : "") << ", no pool/bare "
                  << Median(unpooled) / Median(bare) << "\n";
    }
    return 0;
}
