// Submissions run end to end: REST in, real containers, a real terminal watching and typing.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "api_calls.hpp"
#include "api_service.hpp"
#include "http_client.hpp"
#include "terminal_output.hpp"
#include "ws_client.hpp"

namespace tavrel::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiService;
using testing::HttpClient;
using testing::WsClient;

// Polls `condition` every 20 ms for at most 60 seconds, which leaves time for a container to
// start. The condition is tried before the clock is looked at, so it runs at least once, and a
// condition that turns true late still counts as success. It runs on the calling thread, so
// lambdas may capture locals by reference.
bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The program reads twice: "first" comes with the submission and "second" from the terminal, so
// both sources must feed the same standard input, in that order.
TEST(EndToEnd, InputFromTheRequestAndFromATerminalReachOneProgram) {
    ApiService service({.queueCapacity = 10, .timeouts = 30s, .workers = 2});
    const std::string id = testing::SubmittedId(
        service.port(),
        R"({"language":"python","input":"first","code":"a = input()\nprint('got ' + a, flush=True)\nb = input()\nprint('then ' + b)\n"})");
    WsClient terminal(service.port(), "/api/ws/terminal/" + id);
    // The terminal can connect while the submission is still queued or starting, so the test types
    // only after the executor has an input channel for this id.
    ASSERT_TRUE(
        waitFor([&] { return service.executor().Terminals().InputChannel(id) != nullptr; }));
    ASSERT_TRUE(terminal.Send(R"({"type":"input","content":"second"})"));

    const auto messages = testing::UntilClosingMessage(terminal);
    // Guards the index below: `size() - 2` is unsigned and would wrap around on a list shorter
    // than two. Three is the least a good run gives: one output, the status and the closing
    // notice.
    ASSERT_GE(messages.size(), 3u);
    // Output arrives in pieces of the program's own making; together they are all of it.
    EXPECT_EQ(testing::JoinedOutput(messages), R"(got first\nthen second\n)");
    // The JSON is a raw literal, in which a backslash stays a backslash, so the message's own line
    // end has to come from the ordinary "\n" literal joined to it.
    EXPECT_EQ(messages[messages.size() - 2], R"({"type":"status","content":{"status":"completed"}})"
                                             "\n");
    EXPECT_EQ(messages.back(), R"({"type":"system","content":"Connection will close in 5 seconds"})"
                               "\n");

    HttpClient client(service.port());
    auto result = client.Request("GET", "/api/result/" + id);
    ASSERT_TRUE(result.has_value());
    // `regex_search` with only the end anchored lets the id, code and times before the status go
    // unchecked. `\\n` in the pattern stands for the two characters of a JSON escape, while the
    // final `\n` is the real line end. The class for cpuTime admits an exponent, as in 1.2e-05.
    EXPECT_TRUE(std::regex_search(
        result->body,
        std::regex(
            R"("status":"completed",.*"output":"got first\\nthen second\\n","executionTime":[0-9.]+,)"
            R"("exitCode":0,"cpuTime":[0-9.e-]+,"peakMemory":[0-9]+\}\n$)")))
        << result->body;
    // An unset time is written as year 1, so its absence shows that the queued, started and
    // completed times were all filled in.
    EXPECT_EQ(result->body.find("0001-01-01T00:00:00Z"), std::string::npos);
}

// Programs that read to the end of their input finish once a terminal says it has ended; what
// the terminal types after that is refused with an error push.
TEST(EndToEnd, EndOfInputFromATerminalLetsProgramsReadToTheEnd) {
    // Both programs print only after reading to the end of their input, then sleep for two
    // seconds. The sleep keeps the run alive while the test types its late line.
    const struct {
        const char* language;
        const char* code;
        const char* first;
        const char* second;
        // Each input message reaches the program with a line break added. For Python, "ab" and
        // "cde" become 3 + 4 = 7 characters. For C, "1 2" and "3" are three words; without the
        // break they would join into "1 23" and count as two.
        const char* output;
    } cases[] = {
        {"python", R"(import sys, time\nprint(len(sys.stdin.read()), flush=True)\ntime.sleep(2)\n)",
         "ab", "cde", R"(7\n)"},
        {"c",
         R"(#include <stdio.h>\n#include <unistd.h>\nint main(void) { int n = 0; char w[100];)"
         R"( while (scanf(\"%99s\", w) == 1) n++; printf(\"%d\\n\", n); fflush(stdout);)"
         R"( sleep(2); return 0; }\n)",
         "1 2", "3", R"(3\n)"},
    };
    ApiService service({.queueCapacity = 10, .timeouts = 30s, .workers = 2});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        const std::string id =
            testing::SubmittedId(service.port(), std::string(R"({"language":")") + c.language +
                                                     R"(","code":")" + c.code + R"("})");
        WsClient terminal(service.port(), "/api/ws/terminal/" + id);
        ASSERT_TRUE(
            waitFor([&] { return service.executor().Terminals().InputChannel(id) != nullptr; }));
        for (const char* line : {c.first, c.second}) {
            ASSERT_TRUE(
                terminal.Send(std::string(R"({"type":"input","content":")") + line + R"("})"));
        }
        // The content sent along with "eof" must not reach the program: it would raise the counts
        // of 7 and 3 expected below.
        ASSERT_TRUE(terminal.Send(R"({"type":"eof","content":"ignored"})"));
        std::vector<std::string> messages;
        // Waits for the first output message, which proves that the program saw the end of its
        // input. The loop also ends if no message comes for 60 seconds. What is read here is kept,
        // because the checks below look at the whole conversation.
        while (auto message = terminal.Next(std::chrono::seconds(60))) {
            messages.push_back(*message);
            if (message->find(R"("type":"output")") != std::string::npos) {
                break;
            }
        }
        // Has to arrive during the program's two-second sleep: the refusal is only seen while the
        // terminal is still open.
        ASSERT_TRUE(terminal.Send(R"({"type":"input","content":"late"})"));
        for (const auto& rest : testing::UntilClosingMessage(terminal)) {
            messages.push_back(rest);
        }
        EXPECT_EQ(testing::JoinedOutput(messages), c.output);
        // Exactly one error is expected, for the late line; the two earlier lines and the
        // end-of-input message must cause none.
        EXPECT_EQ(std::count(messages.begin(), messages.end(),
                             R"({"type":"error","content":{"errorType":"input_error",)"
                             R"("message":"Input is closed"}})"
                             "\n"),
                  1);
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[messages.size() - 2],
                  R"({"type":"status","content":{"status":"completed"}})"
                  "\n");
    }
}

// Over REST alone: the submission closes its own input.
TEST(EndToEnd, CloseInputLetsARestOnlyClientRunAProgramThatReadsToTheEnd) {
    // No terminal is opened, so only `closeInput` can end the input; without it `sys.stdin.read()`
    // would go on waiting.
    ApiService service({.queueCapacity = 10, .timeouts = 30s, .workers = 1});
    const std::string id = testing::SubmittedId(
        service.port(), R"({"language":"python","input":"a b\nc","closeInput":true,)"
                        R"("code":"import sys\nprint(sys.stdin.read().split())\n"})");
    HttpClient client(service.port());
    // Declared outside the lambda so that the last reply polled is still there for the checks
    // after the wait.
    std::optional<testing::HttpResponse> result;
    // Waits for a field that a queued result lacks, rather than for the status "completed". A
    // failed run that reports its time then ends the wait too, and the next check shows its body
    // at once.
    ASSERT_TRUE(waitFor([&] {
        result = client.Request("GET", "/api/result/" + id);
        return result && result->body.find(R"("executionTime")") != std::string::npos;
    }));
    EXPECT_NE(result->body.find(R"("status":"completed")"), std::string::npos) << result->body;
    EXPECT_NE(result->body.find(R"("output":"['a', 'b', 'c']\n")"), std::string::npos)
        << result->body;
    EXPECT_NE(result->body.find(R"("exitCode":0,)"), std::string::npos) << result->body;
    // The flag belongs to the request alone and is not repeated in the stored result.
    EXPECT_EQ(result->body.find("closeInput"), std::string::npos) << result->body;
}

// One user's finished result of 300 KiB of code, then another client's three submissions of as
// much against a budget of 1 MiB: the third fits only by forgetting that result. Younger than
// the retention, the result stays readable and the third submission gets 503; older, the result
// goes to make room, as it always did.
TEST(EndToEnd, AFinishedResultOutlivesAnotherClientsFloodForTheRetention) {
    // `retention` decides the other two values: either the third submission is refused and the old
    // result survives, or it is accepted and the old result is gone.
    struct Case {
        std::chrono::seconds retention;
        int thirdStatus;
        int resultStatus;
    };
    // Code alone takes 307,200 bytes per submission. Three make 921,600 and fit into 1,048,576; a
    // fourth would make 1,228,800. So "other-3" needs the space held by "mine", which only the 1 s
    // case gives up.
    for (const Case& c : {Case{600s, 503, 200}, Case{1s, 200, 404}}) {
        SCOPED_TRACE(std::to_string(c.retention.count()) + " s retention");
        ApiService service({.queueCapacity = 10,
                            .timeouts = 30s,
                            .workers = 2,
                            .adjust = [&](config::Config& config) {
                                config.Executor.MaxRecordBytes = 1 << 20;
                                config.Executor.ResultRetention = c.retention;
                            }});
        // One long Python comment, so the size has no effect on what the program does. Its `\n` is
        // a JSON escape that ends the comment line inside the submitted code.
        const std::string filler = "#" + std::string(300 << 10, 'x') + R"(\n)";
        auto body = [&](const std::string& id, const std::string& code) {
            return R"({"id":")" + id + R"(","language":"python","code":")" + code + filler +
                   R"("})";
        };
        HttpClient mine(service.port());
        auto submitted =
            mine.Request("POST", "/api/submit", "", body("mine", R"(print('mine')\n)"));
        ASSERT_TRUE(submitted && submitted->status == 200);
        // Counted once the store has it as finished.
        ASSERT_TRUE(waitFor([&] {
            auto metrics = mine.Request("GET", "/metrics");
            return metrics && metrics->body.find(
                                  "tavrel_submissions_finished_total{status="
                                  "\"completed\",language=\"python\"} 1\n") != std::string::npos;
        }));
        std::this_thread::sleep_for(c.retention < 2s ? 1500ms : 0ms);  // older than 1 s

        HttpClient other(service.port(), "127.0.0.2");
        for (const char* id : {"other-1", "other-2"}) {
            auto reply = other.Request("POST", "/api/submit", "", body(id, ""));
            ASSERT_TRUE(reply && reply->status == 200) << id;
        }
        auto third = other.Request("POST", "/api/submit", "", body("other-3", ""));
        ASSERT_TRUE(third.has_value());
        EXPECT_EQ(third->status, c.thirdStatus) << third->body;
        if (c.thirdStatus == 503) {
            EXPECT_EQ(third->body, "Server is busy: too much work is waiting; try again later\n");
        }
        // Read only after the third submission has been answered, since that is the request that
        // may push this result out.
        auto result = mine.Request("GET", "/api/result/mine");
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->status, c.resultStatus) << result->body;
        if (c.resultStatus == 200) {
            EXPECT_NE(result->body.find(R"("output":"mine\n")"), std::string::npos);
        }
    }
}

// The program never ends by itself, so the run can finish only through the limit of 6 seconds,
// which `ApiService` sets on each language. The early flush makes sure that there is output to
// keep.
TEST(EndToEnd, TimeLimitEndsTheRunAndTellsTheTerminal) {
    ApiService service({.queueCapacity = 10, .timeouts = 30s, .workers = 2, .runTimeoutSec = 6});
    const std::string id = testing::SubmittedId(
        service.port(),
        R"({"language":"python","code":"print('spinning', flush=True)\nwhile True:\n    pass\n"})");
    WsClient terminal(service.port(), "/api/ws/terminal/" + id);
    const auto messages = testing::UntilClosingMessage(terminal);
    ASSERT_GE(messages.size(), 3u);
    // The last three messages in order: the timeout error, the failed status and the closing
    // notice. The size check above keeps `end() - 3` within the list.
    const std::vector<std::string> tail(messages.end() - 3, messages.end());
    EXPECT_EQ(
        tail[0],
        R"({"type":"error","content":{"errorType":"timeout","message":"Execution timed out after 6s"}})"
        "\n");
    EXPECT_EQ(tail[1], R"({"type":"status","content":{"status":"failed"}})"
                       "\n");
    auto [record, found] = service.executor().GetSubmission(id);
    ASSERT_TRUE(found);
    const auto snapshot = record->Snapshot();
    EXPECT_EQ(snapshot.Status, "failed");
    // The stored output keeps what the program printed and adds the reason after a blank line, so
    // someone reading the result over REST learns of the timeout too.
    EXPECT_EQ(snapshot.Output, "spinning\n\nExecution timed out after 6s");
    EXPECT_GE(snapshot.ExecutionTime, 6.0);
}

// One terminal that never reads cannot hold the only worker: it is closed at the write limit,
// the run completes with all of its output, and the next submission runs.
TEST(EndToEnd, ASilentTerminalCannotStopTheWorker) {
    // With a single worker the second submission cannot start until the first has let go of it,
    // which is what the test measures.
    ApiService service({.queueCapacity = 10, .timeouts = 30s, .workers = 1});
    // About 6 MB of terminal messages: every \x01 becomes a six-byte JSON escape.
    const std::string id = testing::SubmittedId(
        service.port(),
        R"({"language":"python","code":"import sys, time\ntime.sleep(2)\nfor _ in range(1000):\n    sys.stdout.write('\\x01' * 999 + '\\n')\n"})");
    // Connects during the program's two-second sleep, so that the terminal is attached before the
    // flood of output begins.
    testing::SilentWsClient silent(service.port(), "/api/ws/terminal/" + id);
    const std::string next =
        testing::SubmittedId(service.port(), R"~({"language":"python","code":"print('next')"})~");
    const auto began = std::chrono::steady_clock::now();

    auto [second, found] = service.executor().GetSubmission(next);
    ASSERT_TRUE(found);
    // `CompletedAt` is set for a run that failed as well, so the wait ends either way and the
    // status is checked separately.
    ASSERT_TRUE(waitFor([&] { return !second->Snapshot().CompletedAt.IsZero(); }));
    // The write limit, the first run's pause and the second run, with room to spare.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 40s);
    EXPECT_EQ(second->Snapshot().Status, "completed");
    EXPECT_EQ(second->Snapshot().Output, "next\n");
    // The only worker has moved on to the second submission by now, so this run is over. Its
    // output is counted unescaped: 1000 lines of 999 characters and a line break, 1,000,000 bytes.
    const auto first = service.executor().GetSubmission(id).first->Snapshot();
    EXPECT_EQ(first.Status, "completed");
    EXPECT_EQ(first.Output.size(), 1000u * 1000u);
    EXPECT_TRUE(silent.ClosedByServer(5s));
}

}  // namespace
}  // namespace tavrel::api
