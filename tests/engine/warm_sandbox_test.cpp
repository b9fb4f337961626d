// Runs in warm sandboxes against the same runs started cold, in real containers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/runners.hpp"
#include "log_capture.hpp"
#include "models/json_writer.hpp"
#include "private_tmpdir.hpp"
#include "recording_host.hpp"
#include "sandbox/owner.hpp"
#include "sandbox/process.hpp"
#include "sandbox/warm_pool.hpp"
#include "utils/logger.hpp"

namespace tavrel::engine {
namespace {

using namespace std::chrono_literals;
using sandbox::WarmPool;
using store::Submission;

// What a terminal and a poller learn of a run: the result, and the pushes with the output of
// each stream joined. How the output is cut into pieces, and how the two streams interleave in
// the recorded output, depend on timing, not on the sandbox: of the recorded output only its
// length is compared.
struct Observed {
    std::string status;
    std::size_t outputLength = 0;
    std::optional<int> exitCode;
    std::string stdoutText;
    std::string stderrText;
    std::vector<std::string> otherPushes;  // every other push, in order
    std::string output;                    // the recorded output, not compared

    bool operator==(const Observed& other) const {
        return std::tie(status, outputLength, exitCode, stdoutText, stderrText, otherPushes) ==
               std::tie(other.status, other.outputLength, other.exitCode, other.stdoutText,
                        other.stderrText, other.otherPushes);
    }
};

std::ostream& operator<<(std::ostream& out, const Observed& o) {
    out << "status=" << o.status << " exit=" << (o.exitCode ? std::to_string(*o.exitCode) : "-")
        << " output bytes=" << o.outputLength << "\nstdout=[" << o.stdoutText << "]\nstderr=["
        << o.stderrText << "]\nothers:";
    for (const auto& p : o.otherPushes) {
        out << " [" << p << "]";
    }
    return out;
}

class WarmSandboxes : public ::testing::Test {
  protected:
    void SetUp() override {
        utils::SetupLogging();  // as the service does, before any thread logs
        tmpdir_.emplace("warm-test");
        config_.Languages = config::getLanguageConfigs();
    }
    void TearDown() override {
        if (pool_) {
            pool_->Stop();
        }
        tmpdir_.reset();
    }

    void startPool(std::map<std::string, std::int64_t, std::less<>> counts) {
        std::size_t containers = 0;
        for (const auto& [language, count] : counts) {
            const bool compiled = !config_.Languages.at(language).CompileCommand.empty();
            containers += static_cast<std::size_t>(count) * (compiled ? 2 : 1);
        }
        pool_ = std::make_unique<WarmPool>(WarmPool::Settings{
            std::move(counts), config_.Languages, {}, sandbox::ThisProcess().value().Tag()});
        pool_->Start();
        ASSERT_TRUE(waitForReady(containers)) << "ready: " << pool_->ReadyContainers().size();
    }

    bool waitForReady(std::size_t containers, std::chrono::seconds limit = 120s) const {
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        while (pool_->ReadyContainers().size() < containers) {
            if (std::chrono::steady_clock::now() > giveUp) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Runs one submission to its end; `typed` lines go through its input queue once it has
    // one, followed by the end of input when `endInput`; on a terminal with `tty`.
    Observed run(const std::string& id, const std::string& language, const std::string& code,
                 const std::string& input, std::vector<std::string> typed, bool endInput,
                 WarmPool* warm, const config::Config* config = nullptr, bool tty = false,
                 std::optional<models::RunLimits> limits = std::nullopt) {
        Submission submission(models::CodeSubmission{.ID = id,
                                                     .Code = code,
                                                     .Language = language,
                                                     .Input = input,
                                                     .Limits = std::move(limits),
                                                     .Tty = tty});
        testing::RecordingHost host;
        std::thread typist([&] {
            if (typed.empty() && !endInput) {
                return;
            }
            const auto giveUp = std::chrono::steady_clock::now() + 60s;
            std::shared_ptr<InputQueue> queue;
            while (!(queue = host.queue(id)) && std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(5ms);
            }
            ASSERT_TRUE(queue) << "no input queue for " << id;
            for (const auto& line : typed) {
                EXPECT_TRUE(queue->TryOffer(line));
            }
            if (endInput) {
                EXPECT_TRUE(queue->TryOfferEnd());
            }
        });
        Aftercare aftercare = executeCode(config ? *config : config_, submission, host, {}, warm);
        typist.join();
        if (aftercare) {
            aftercare();
        }
        Observed seen;
        auto snapshot = submission.Snapshot();
        seen.status = snapshot.Status;
        seen.outputLength = snapshot.Output.size();
        seen.output = snapshot.Output;
        seen.exitCode = snapshot.ExitCode;
        for (const auto& push : host.pushes()) {
            if (const auto* out = std::get_if<models::OutputMessage>(&push.message.Content)) {
                (out->IsError ? seen.stderrText : seen.stdoutText) += out->Text;
            } else {
                seen.otherPushes.push_back(models::EncodeJSON(push.message));
            }
        }
        return seen;
    }

    config::Config config_;
    std::optional<tavrel::testing::PrivateTmpDir> tmpdir_;
    std::unique_ptr<WarmPool> pool_;
};

// Each program echoes all of its standard input (initial input, then two typed lines, then
// the end) in brackets and writes one line to standard error.
const std::map<std::string, std::string>& echoPrograms() {
    static const std::map<std::string, std::string> programs = {
        {"python",
         "import sys\ndata = sys.stdin.read()\nprint('[' + data + ']')\n"
         "print('err', file=sys.stderr)\n"},
        {"javascript",
         "let d = '';\nprocess.stdin.on('data', c => d += c);\n"
         "process.stdin.on('end', () => { console.log('[' + d + ']'); console.error('err'); });\n"},
        {"c",
         "#include <stdio.h>\nint main(void) { int c; putchar('['); "
         "while ((c = getchar()) != EOF) putchar(c); puts(\"]\"); fputs(\"err\\n\", stderr); "
         "return 3; }\n"},
        {"cpp",
         "#include <iostream>\n#include <iterator>\n#include <string>\nint main() { std::string "
         "d((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>()); "
         "std::cout << \"[\" << d << \"]\" << std::endl; std::cerr << \"err\" << std::endl; }\n"},
        {"java",
         "import java.io.*;\npublic class Echo { public static void main(String[] a) throws "
         "Exception { String d = new String(System.in.readAllBytes()); "
         "System.out.println(\"[\" + d + \"]\"); System.err.println(\"err\"); } }\n"},
        {"golang",
         "package main\nimport (\"fmt\"; \"io\"; \"os\")\nfunc main() { d, _ := "
         "io.ReadAll(os.Stdin); fmt.Printf(\"[%s]\\n\", d); fmt.Fprintln(os.Stderr, \"err\") "
         "}\n"},
    };
    return programs;
}

TEST_F(WarmSandboxes, EveryLanguageGivesTheColdRunsResultAndPushes) {
    std::map<std::string, std::int64_t, std::less<>> counts;
    for (const auto& [language, code] : echoPrograms()) {
        counts[language] = 1;
    }
    startPool(counts);

    std::map<std::string, std::future<std::pair<Observed, Observed>>> runs;
    for (const auto& [language, code] : echoPrograms()) {
        runs[language] = std::async(std::launch::async, [this, language, code] {
            Observed warm = run("warm-" + language, language, code, "first", {"second", "third"},
                                true, pool_.get());
            Observed cold = run("cold-" + language, language, code, "first", {"second", "third"},
                                true, nullptr);
            return std::pair{warm, cold};
        });
    }
    for (auto& [language, future] : runs) {
        auto [warm, cold] = future.get();
        EXPECT_EQ(warm, cold) << language;
        // The go line never reaches the program: it sees exactly what a cold run sees.
        EXPECT_EQ(warm.stdoutText, "[first\nsecond\nthird\n]\n") << language << "\n" << warm;
        EXPECT_EQ(warm.stderrText, "err\n") << language;
        EXPECT_EQ(warm.exitCode, language == "c" ? 3 : 0) << language;
    }
    EXPECT_EQ(pool_->HandedOut(), echoPrograms().size());
}

TEST_F(WarmSandboxes, CompileErrorsAndJavaClassNamesAsWhenCold) {
    startPool({{"c", 1}, {"java", 1}});
    const struct {
        const char* language;
        const char* code;
    } cases[] = {
        {"c", "int main(void) { return undefined_name; }\n"},
        {"java",
         "public class Counter { public static void main(String[] a) { "
         "System.out.println(\"Counter runs\"); } }\n"},
    };
    for (const auto& c : cases) {
        Observed warm = run("warm", c.language, c.code, "", {}, false, pool_.get());
        Observed cold = run("cold", c.language, c.code, "", {}, false, nullptr);
        EXPECT_EQ(warm, cold) << c.language;
    }
    EXPECT_EQ(pool_->HandedOut(), 2u);
}

TEST_F(WarmSandboxes, TimeLimitEndsAWarmRunAsItEndsAColdOne) {
    config::Config limited = config_;
    // Long enough that a cold start on a loaded host still prints before the limit ends it.
    limited.Languages.at("python").TimeoutSec = 6;
    startPool({{"python", 1}});
    const std::string code = "print('started', flush=True)\nwhile True:\n    pass\n";
    const auto before = std::chrono::steady_clock::now();
    Observed warm = run("warm", "python", code, "", {}, false, pool_.get(), &limited);
    const auto warmTook = std::chrono::steady_clock::now() - before;
    Observed cold = run("cold", "python", code, "", {}, false, nullptr, &limited);
    EXPECT_EQ(warm, cold);
    EXPECT_EQ(warm.output, "started\n\nExecution timed out after 6s");
    EXPECT_EQ(warm.otherPushes,
              std::vector<std::string>{R"({"type":"error","content":{"errorType":"timeout",)"
                                       R"("message":"Execution timed out after 6s"}})"
                                       "\n"});
    EXPECT_GE(warmTook, 6s);  // the limit counts from the go line, not from the pool's start
    EXPECT_EQ(pool_->HandedOut(), 1u);
}

// Sandboxes whose containers are killed while they wait, taken at once, before their clients
// have noticed: none is let go without answering its go line, so every run gets the result and
// pushes of a cold one.
TEST_F(WarmSandboxes, SandboxesKilledWhileWaitingGiveTheColdRunsResult) {
    startPool({{"python", 4}, {"c", 2}});
    // A busy engine may list a container that has just started a moment after the pool saw it
    // wait.
    std::vector<std::string> kill;
    for (const auto giveUp = std::chrono::steady_clock::now() + 20s;;) {
        const auto listed = sandbox::RunCombined({"docker", "ps", "-q", "--filter",
                                                  "label=" + std::string(sandbox::kInstanceLabel) +
                                                      "=" + sandbox::ThisProcess().value().Tag()},
                                                 1 << 16);
        ASSERT_TRUE(listed.Status().ok()) << listed.output;
        kill = {"docker", "kill"};
        std::istringstream ids(listed.output);
        for (std::string id; ids >> id;) {
            kill.push_back(id);
        }
        if (kill.size() >= 2u + 8u || std::chrono::steady_clock::now() > giveUp) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(kill.size(), 2u + 8u);  // every step of this pool's sandboxes, and only those
    const auto killed = sandbox::RunCombined(kill, 1 << 16);
    ASSERT_TRUE(killed.Status().ok()) << killed.output;

    const std::vector<std::string> languages = {"python", "python", "python", "python", "c", "c"};
    std::vector<std::future<Observed>> warm;
    for (std::size_t i = 0; i < languages.size(); ++i) {
        warm.push_back(std::async(std::launch::async, [&, i] {
            const auto& language = languages[i];
            return run("killed-" + std::to_string(i), language, echoPrograms().at(language),
                       "first", {"second", "third"}, true, pool_.get());
        }));
    }
    std::map<std::string, Observed> cold;
    for (const auto* language : {"python", "c"}) {
        cold[language] = run(std::string("cold-") + language, language, echoPrograms().at(language),
                             "first", {"second", "third"}, true, nullptr);
    }
    for (std::size_t i = 0; i < languages.size(); ++i) {
        EXPECT_EQ(warm[i].get(), cold[languages[i]]) << languages[i] << " run " << i;
    }
}

TEST_F(WarmSandboxes, AnEmptyPoolAndOtherLanguagesRunCold) {
    // Never started, so it holds nothing: every run starts cold.
    WarmPool empty(WarmPool::Settings{{{"python", 1}}, config_.Languages, {}, "unused"});
    Observed python = run("empty", "python", "print(input())\n", "one", {}, false, &empty);
    EXPECT_EQ(python.stdoutText, "one\n");
    EXPECT_EQ(empty.HandedOut(), 0u);

    startPool({{"python", 1}});
    Observed other = run("js", "javascript", "console.log('cold')", "", {}, false, pool_.get());
    EXPECT_EQ(other.stdoutText, "cold\n");
    EXPECT_EQ(pool_->HandedOut(), 0u);
}

// A burst: as many runs at once as the pool holds, each program different, one of them over its
// memory limit and one killing itself. Every run takes a warm sandbox and gets the result and
// pushes of its cold run; once the burst is over the pool removes the finished runs' containers and
// fills up again.
TEST_F(WarmSandboxes, ABurstOfWarmRunsGivesEachTheColdRunsResult) {
    const std::vector<std::pair<std::string, std::string>> programs = {
        {"hello", "print('Hello, World!')\n"},
        {"echo", echoPrograms().at("python")},
        {"exit", "import sys\nprint('out')\nprint('err', file=sys.stderr)\nsys.exit(7)\n"},
        {"signal",
         "import os, signal\nprint('a', flush=True)\nos.kill(os.getpid(), signal.SIGTERM)\n"},
        {"memory", "print('allocating', flush=True)\nx = bytearray(400 * 1024 * 1024)\n"},
        {"large", "import sys\nsys.stdout.write('y' * 300000)\n"},
        {"children", "import subprocess\nsubprocess.run(['echo', 'child'])\nprint('parent')\n"},
        {"traceback", "raise ValueError('bad')\n"},
        {"killed",
         "import os, signal\nprint('b', flush=True)\nos.kill(os.getpid(), signal.SIGKILL)\n"},
    };
    const auto tag = sandbox::ThisProcess().value().Tag();
    const auto labelled = [&] {
        auto listed =
            sandbox::RunCombined({"docker", "ps", "-aq", "--filter",
                                  "label=" + std::string(sandbox::kInstanceLabel) + "=" + tag},
                                 1 << 16);
        EXPECT_TRUE(listed.Status().ok()) << listed.output;
        return static_cast<std::size_t>(
            std::count(listed.output.begin(), listed.output.end(), '\n'));
    };
    startPool({{"python", static_cast<std::int64_t>(programs.size())}});
    ASSERT_EQ(labelled(), programs.size());

    std::vector<std::future<Observed>> warm;
    for (const auto& [name, code] : programs) {
        warm.push_back(std::async(std::launch::async, [&, name, code] {
            return run("burst-" + name, "python", code, "first", {"second"}, true, pool_.get());
        }));
    }
    std::vector<Observed> burst;
    for (auto& future : warm) {
        burst.push_back(future.get());
    }
    EXPECT_EQ(pool_->HandedOut(), programs.size());
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const auto& [name, code] = programs[i];
        const Observed cold =
            run("cold-" + name, "python", code, "first", {"second"}, true, nullptr);
        EXPECT_EQ(burst[i], cold) << name << "\n" << burst[i] << "\n" << cold;
    }
    EXPECT_EQ(burst[4].status, models::kStatusFailed);
    EXPECT_EQ(burst[4].output, "allocating\n\nMemory limit exceeded");
    EXPECT_EQ(burst[4].exitCode, 137);
    EXPECT_EQ(burst[2].exitCode, 7);
    EXPECT_EQ(burst[3].exitCode, 143);
    EXPECT_EQ(burst[8].output, "b\n");  // its own kill is no memory kill
    EXPECT_EQ(burst[8].exitCode, 137);

    // The finished runs' containers go; the pool is back at its count, and nothing else is left.
    const auto giveUp = std::chrono::steady_clock::now() + 120s;
    while ((labelled() != programs.size() || pool_->ReadyContainers().size() != programs.size()) &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(pool_->ReadyContainers().size(), programs.size());
    EXPECT_EQ(labelled(), programs.size());
}

// The run step's channels are nowhere a program looks: listing its directories, or opening and
// reading every file it can reach in them, shows what a cold run shows and ends at once.
TEST_F(WarmSandboxes, AProgramFindsNoChannelsAmongItsFiles) {
    const std::vector<std::pair<std::string, std::string>> programs = {
        {"list",
         "import os\nfor d in ('/code', '/run', '/run/tavrel', '/tmp', '/dev/shm'):\n"
         "    print(d, sorted(os.listdir(d)))\n"},
        {"read",
         "import os\nfor top in ('/code', '/run', '/tmp', '/dev/shm'):\n"
         "    for root, dirs, files in os.walk(top):\n"
         "        for f in sorted(files):\n"
         "            p = os.path.join(root, f)\n"
         "            try:\n"
         "                with open(p, 'rb') as h:\n"
         "                    print(p, len(h.read()))\n"
         "            except OSError as e:\n"
         "                print(p, e.errno)\n"
         "            try:\n"
         "                os.close(os.open(p, os.O_WRONLY | os.O_NONBLOCK))\n"
         "                print(p, 'writable')\n"
         "            except OSError as e:\n"
         "                print(p, e.errno)\n"
         "print('done')\n"},
    };
    startPool({{"python", static_cast<std::int64_t>(programs.size())}});
    for (const auto& [name, code] : programs) {
        const auto before = std::chrono::steady_clock::now();
        const Observed warm = run("warm-" + name, "python", code, "", {}, false, pool_.get());
        const auto took = std::chrono::steady_clock::now() - before;
        const Observed cold = run("cold-" + name, "python", code, "", {}, false, nullptr);
        EXPECT_EQ(warm, cold) << name << "\n" << warm << "\n" << cold;
        EXPECT_EQ(warm.status, models::kStatusCompleted) << name << "\n" << warm.output;
        EXPECT_LT(took, 5s) << name;
    }
    EXPECT_EQ(pool_->HandedOut(), programs.size());
}

// Python that finds the token in its shell's memory (ptrace is allowed here) and opens the
// shell's report pipe as `end`; it then runs `then`.
std::string forger(const std::string& then) {
    return "import os, re, sys, time\n"
           "shell = os.getppid()\n"
           "token = None\n"
           "with open(f'/proc/{shell}/maps') as maps, open(f'/proc/{shell}/mem', 'rb', 0) as mem:\n"
           "    for line in maps:\n"
           "        span, perms = line.split()[:2]\n"
           "        low, high = (int(x, 16) for x in span.split('-'))\n"
           "        if 'rw' not in perms:\n"
           "            continue\n"
           "        try:\n"
           "            mem.seek(low)\n"
           "            found = re.search(rb'token=([0-9a-f-]{36})', mem.read(high - low))\n"
           "        except OSError:\n"
           "            continue\n"
           "        if found:\n"
           "            token = found.group(1).decode()\n"
           "            break\n"
           "print('token', token is not None, flush=True)\n"
           "with open(f'/proc/{shell}/fd/3', 'w') as end:\n" +
           then;
}

// A program that writes a report of its own does not end its run: its container still runs, so
// it is killed, and the run ends as a killed program's, with nothing of it left running.
TEST_F(WarmSandboxes, AForgedReportKillsTheProgramInsteadOfEndingTheRun) {
    const std::string code = forger(
        "    end.write(f'{token} 0 -\\n')\n"
        "for i in range(60):\n"
        "    time.sleep(0.05)\n"
        "print('outlived its report', flush=True)\n");
    startPool({{"python", 1}});
    const auto before = std::chrono::steady_clock::now();
    const Observed forged = run("forged", "python", code, "", {}, false, pool_.get());
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(forged.output, "token True\n") << forged;
    EXPECT_EQ(forged.status, models::kStatusFailed);
    EXPECT_EQ(forged.exitCode, 137);
    EXPECT_LT(took, 2500ms);  // killed, not waited for
    EXPECT_EQ(pool_->HandedOut(), 1u);
}

// A forger that exits at once, its shell's report coming second: a report twice, or one no shell
// writes, is not taken. Each run ends as the same program without the forgery ends cold.
TEST_F(WarmSandboxes, AForgedReportBeforeAPromptExitGivesTheColdRunsEnd) {
    const struct {
        const char* report;
        int exit;
    } cases[] = {
        {"0 -", 3},      // the shell's real report comes second
        {"-7 -", 0},     // no process exits with these
        {"99999 -", 0},  //
        {"137 1", 0},    // a memory kill that did not happen
        {"0 x", 5},      // a kill count no shell writes
    };
    startPool({{"python", static_cast<std::int64_t>(std::size(cases))}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        const std::string exit = "sys.exit(" + std::to_string(c.exit) + ")\n";
        const Observed warm =
            run("forged", "python",
                forger(std::string("    end.write(f'{token} ") + c.report + "\\n')\n" + exit), "",
                {}, false, pool_.get());
        const Observed cold = run("cold", "python", "import sys\nprint('token', True)\n" + exit, "",
                                  {}, false, nullptr);
        EXPECT_EQ(warm, cold) << warm << "\n" << cold;
        EXPECT_EQ(warm.exitCode, c.exit);
    }
    EXPECT_EQ(pool_->HandedOut(), std::size(cases));
}

// The names in a program's environment are a cold run's: the shell that starts it adds none.
// (Their order is the shell's, so each program sorts them.)
TEST_F(WarmSandboxes, TheEnvironmentsNamesAreAColdRunsInEveryShape) {
    const std::map<std::string, std::string> programs = {
        {"python", "import os\nprint(sorted(os.environ))\n"},
        {"javascript", "console.log(Object.keys(process.env).sort().join(' '))\n"},
        {"c",
         "#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n"
         "extern char **environ;\n"
         "static int cmp(const void *a, const void *b) { "
         "return strcmp(*(char *const *)a, *(char *const *)b); }\n"
         "int main(void) { size_t n = 0; while (environ[n]) ++n; "
         "qsort(environ, n, sizeof *environ, cmp); for (size_t i = 0; i < n; ++i) "
         "printf(\"%.*s\\n\", (int)strcspn(environ[i], \"=\"), environ[i]); }\n"},
        {"bash", "compgen -e | sort\n"},
    };
    std::map<std::string, std::int64_t, std::less<>> counts;
    for (const auto& [language, code] : programs) {
        counts[language] = 1;
    }
    startPool(counts);
    for (const auto& [language, code] : programs) {
        const Observed warm = run("warm-" + language, language, code, "", {}, false, pool_.get());
        const Observed cold = run("cold-" + language, language, code, "", {}, false, nullptr);
        EXPECT_EQ(warm, cold) << language << "\n" << warm << "\n" << cold;
        EXPECT_NE(warm.stdoutText.find("PATH"), std::string::npos) << language << "\n" << warm;
    }
    EXPECT_EQ(pool_->HandedOut(), programs.size());
}

// A program that reaches the report pipe and floods it gets the pipe closed on it after a few
// KiB: the service reads no more of it, and the run ends with the program's own status.
TEST_F(WarmSandboxes, AFloodedReportPipeIsClosedAndTheRunEndsAsTheProgramDid) {
    const std::string code =
        "import os\n"
        "written = 0\n"
        "try:\n"
        "    with open(f'/proc/{os.getppid()}/fd/3', 'wb', 0) as end:\n"
        "        while written < (1 << 20):\n"
        "            written += end.write(b'x' * 4096)\n"
        "except BrokenPipeError:\n"
        "    pass\n"
        "print('cut' if written < (1 << 20) else 'all written', written <= (128 << 10))\n";
    startPool({{"python", 1}});
    const Observed flooded = run("flooded", "python", code, "", {}, false, pool_.get());
    EXPECT_EQ(flooded.output, "cut True\n") << flooded;
    EXPECT_EQ(flooded.status, models::kStatusCompleted);
    EXPECT_EQ(flooded.exitCode, 0);
    EXPECT_EQ(pool_->HandedOut(), 1u);
}

// What reaches the docker client's own standard error (here written through the container's
// init, whose standard error it is) is shown as in a cold run, where it is the program's stream.
TEST_F(WarmSandboxes, TheClientsOwnErrorStreamIsShownAsInAColdRun) {
    const std::string code =
        "import sys\nprint('out', flush=True)\n"
        "with open('/proc/1/fd/2', 'w') as init:\n    init.write('through init\\n')\n";
    startPool({{"python", 1}});
    const Observed warm = run("warm", "python", code, "", {}, false, pool_.get());
    const Observed cold = run("cold", "python", code, "", {}, false, nullptr);
    EXPECT_EQ(warm, cold) << warm << "\n" << cold;
    EXPECT_EQ(warm.stderrText, "through init\n") << warm;
    EXPECT_EQ(pool_->HandedOut(), 1u);
}

// A waiting sandbox has no terminal: a run on one starts cold and leaves the pool's sandbox.
TEST_F(WarmSandboxes, ARunOnATerminalStartsCold) {
    startPool({{"python", 1}});
    Observed tty = run("tty", "python", "import os\nprint(os.isatty(1))\n", "", {}, false,
                       pool_.get(), nullptr, true);
    EXPECT_EQ(tty.status, "completed");
    EXPECT_EQ(tty.stdoutText, "True\r\n");
    EXPECT_EQ(pool_->HandedOut(), 0u);
}

// A waiting sandbox's container has the row's memory and process bound: a run with its own starts
// cold and gets them; a run with only its own time or output bound takes the waiting sandbox.
TEST_F(WarmSandboxes, OwnMemoryOrProcessBoundsStartColdTimeAndOutputBoundsRunWarm) {
    startPool({{"python", 1}});
    const std::string showBounds =
        "import os\n"
        "def first(*paths):\n"
        "    for p in paths:\n"
        "        if os.path.exists(p):\n"
        "            return open(p).read().strip()\n"
        "print(first('/sys/fs/cgroup/memory/memory.limit_in_bytes', '/sys/fs/cgroup/memory.max'),"
        " first('/sys/fs/cgroup/pids/pids.max', '/sys/fs/cgroup/pids.max'))\n";
    const struct {
        const char* id;
        models::RunLimits limits;
        const char* stdoutText;
    } cold[] = {
        {"memory", {.Memory = "64m"}, "67108864 20\n"},
        {"processes", {.Processes = 5}, "104857600 5\n"},
    };
    for (const auto& c : cold) {
        SCOPED_TRACE(c.id);
        Observed seen =
            run(c.id, "python", showBounds, "", {}, false, pool_.get(), nullptr, false, c.limits);
        EXPECT_EQ(seen.status, "completed") << seen.output;
        EXPECT_EQ(seen.stdoutText, c.stdoutText);
        EXPECT_EQ(pool_->HandedOut(), 0u);
    }
    // Each program prints a line of x's and waits: the output is what it printed up to its bound,
    // then the bound's mark.
    const struct {
        const char* id;
        models::RunLimits limits;
        int printed;
        std::size_t kept;
        const char* mark;
    } warm[] = {
        {"time", {.TimeSeconds = 1}, 50, 51, "\nExecution timed out after 1s"},
        {"output", {.OutputBytes = 100}, 300, 100, "\nOutput limit exceeded"},
    };
    std::size_t handedOut = 0;
    for (const auto& c : warm) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(waitForReady(1));
        const std::string code = "import time\nprint('x' * " + std::to_string(c.printed) +
                                 ", flush=True)\ntime.sleep(30)\n";
        Observed seen =
            run(c.id, "python", code, "", {}, false, pool_.get(), nullptr, false, c.limits);
        EXPECT_EQ(seen.status, "failed");
        EXPECT_EQ(seen.output, (std::string(c.printed, 'x') + "\n").substr(0, c.kept) + c.mark);
        EXPECT_EQ(pool_->HandedOut(), ++handedOut);
    }
}

// A run of test cases starts cold beside a waiting sandbox of its language: the waiting
// container's first process, the engine's init, is the program's user's, which a case could take
// over to outlast it. The cases' results are those of a run with no pool at all.
TEST_F(WarmSandboxes, ARunOfTestCasesStartsCold) {
    startPool({{"python", 1}, {"cpp", 1}});
    const std::vector<models::TestCase> cases = {
        {"add 1 2", "3"},  {"add 2 2", "5"},        {"exit", std::nullopt}, {"leave", "ok"},
        {"look", "clean"}, {"sleep", std::nullopt}, {"count", "alone"},
    };
    const std::map<std::string, std::string> programs = {
        {"python",
         "import os, subprocess, sys, time\n"
         "word, *rest = (input().split() + [''])\n"
         "if word == 'add': print(int(rest[0]) + int(rest[1]))\n"
         "if word == 'exit': sys.exit(3)\n"
         "if word == 'leave':\n"
         "    open('/tmp/left', 'w').write('x'); subprocess.Popen(['sleep', '60']); print('ok')\n"
         "if word == 'look': print('left' if os.path.exists('/tmp/left') else 'clean')\n"
         "if word == 'sleep': time.sleep(30)\n"
         "if word == 'count':\n"
         "    names = [open(f'/proc/{p}/comm').read().strip() for p in os.listdir('/proc')"
         " if p.isdigit()]\n"
         "    print('alone' if 'sleep' not in names else names)\n"},
        {"cpp",
         "#include <cstdlib>\n#include <fstream>\n#include <iostream>\n#include <string>\n"
         "#include <unistd.h>\n"
         "int main() { std::string w; std::cin >> w;\n"
         "  if (w == \"add\") { long a, b; std::cin >> a >> b; std::cout << a + b << \"\\n\"; }\n"
         "  if (w == \"exit\") return 3;\n"
         "  if (w == \"leave\") { std::ofstream(\"/tmp/left\") << 'x';\n"
         "    if (fork() == 0) { sleep(60); _exit(0); } std::cout << \"ok\\n\"; }\n"
         "  if (w == \"look\") std::cout << (std::ifstream(\"/tmp/left\") ? \"left\" : \"clean\")"
         " << \"\\n\";\n"
         "  if (w == \"sleep\") sleep(30);\n"
         "  if (w == \"count\") { std::ifstream self(\"/proc/self/comm\"); std::string me, name;\n"
         "    self >> me; int others = 0;\n"
         "    for (int pid = 2; pid < 4096; ++pid) { std::ifstream comm(\"/proc/\" + "
         "std::to_string(pid) + \"/comm\");\n"
         "      if (comm >> name && name == me && pid != getpid()) ++others; }\n"
         "    std::cout << (others == 0 ? \"alone\" : \"not\") << \"\\n\"; }\n"
         "  return 0; }\n"},
    };
    const auto casesRun = [&](const std::string& id, const std::string& language, WarmPool* warm) {
        Submission submission(models::CodeSubmission{.ID = id,
                                                     .Code = programs.at(language),
                                                     .Language = language,
                                                     .Limits = models::RunLimits{.TimeSeconds = 1},
                                                     .TestCases = cases});
        testing::RecordingHost host;
        if (Aftercare aftercare = executeCode(config_, submission, host, {}, warm)) {
            aftercare();
        }
        return submission.Snapshot();
    };
    for (const auto& [language, code] : programs) {
        SCOPED_TRACE(language);
        ASSERT_TRUE(waitForReady(3));
        tavrel::testing::LogCapture log;
        const auto beside = casesRun("beside-" + language, language, pool_.get());
        EXPECT_EQ(pool_->HandedOut(), 0u);
        EXPECT_EQ(log.Count("Compile step started for submission beside-" + language),
                  language == "cpp" ? 1u : 0u);
        const auto alone = casesRun("alone-" + language, language, nullptr);
        EXPECT_EQ(beside.Status, "failed") << beside.Output;
        EXPECT_EQ(beside.Output,
                  "case 1: passed\ncase 2: failed\ncase 3: error\ncase 4: passed\n"
                  "case 5: passed\ncase 6: timedOut\ncase 7: passed\n");
        EXPECT_EQ(beside.Output, alone.Output);
        ASSERT_TRUE(beside.TestResults && alone.TestResults);
        ASSERT_EQ(beside.TestResults->size(), alone.TestResults->size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& [b, a] = std::pair((*beside.TestResults)[i], (*alone.TestResults)[i]);
            EXPECT_EQ(std::tie(b.Status, b.ExitCode, b.Output),
                      std::tie(a.Status, a.ExitCode, a.Output))
                << "case " << i + 1 << ": " << b.Output << " | " << a.Output;
        }
    }
}

}  // namespace
}  // namespace tavrel::engine
