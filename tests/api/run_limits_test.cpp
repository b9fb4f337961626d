// A submit's own limits: refused with the member and its bound, or applied to a real run.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api_calls.hpp"
#include "api_service.hpp"
#include "http_client.hpp"

namespace tavrel::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiService;
using testing::HttpClient;

// The service with two workers whose operator allows a python run up to 120 s, 200m and 64
// processes, output bounds left at the row's.
testing::ApiServiceOptions withMaxima(std::int64_t workers) {
    return {
        .queueCapacity = 10, .timeouts = 30s, .workers = workers, .adjust = [](config::Config& c) {
            // No maximum is given for output, so the row's own bound stays the most a run may ask
            // for; the refusals below expect 1048576 there.
            c.Executor.LimitMaxima = {.TimeSeconds = 120.0, .Memory = "200m", .Processes = 64};
        }};
}

// Both arguments go into the body as they are. The limits can therefore be any JSON, even of the
// wrong type, and the code must already be escaped for a JSON string: a line end is written as a
// backslash and an n, which the raw strings below keep.
std::string submitWith(const std::string& limits, const std::string& code = "print(1)") {
    return R"({"language":"python","code":")" + code + R"(","limits":)" + limits + "}";
}

// Runs with no workers, since a refused submit has nothing to run.
TEST(RunLimits, RefusalsNameTheMemberAndItsBound) {
    ApiService service(withMaxima(0));
    // The numeric bounds are tried one step past the maximum: 121 s, 201m, 1048577 bytes and 65
    // processes. "1m" is refused with the same message as a text that is no size at all. A member
    // that is not a limit is refused by name rather than ignored, so a misspelled limit cannot go
    // unnoticed.
    const struct {
        const char* limits;
        const char* message;
    } cases[] = {
        {R"("1")", "limits must be an object"},
        {"[1]", "limits must be an object"},
        {"3", "limits must be an object"},
        {R"({"timeSeconds":"1"})", "limits.timeSeconds must be a number greater than 0"},
        {R"({"timeSeconds":0})", "limits.timeSeconds must be a number greater than 0"},
        {R"({"timeSeconds":-2})", "limits.timeSeconds must be a number greater than 0"},
        {R"({"timeSeconds":121})", "limits.timeSeconds must be at most 120"},
        {R"({"memory":64})", "limits.memory must be a size such as \"128m\""},
        {R"({"memory":"lots"})", "limits.memory must be a size such as \"128m\""},
        {R"({"memory":"1m"})", "limits.memory must be a size such as \"128m\""},
        {R"({"memory":"201m"})", "limits.memory must be at most 200m"},
        {R"({"outputBytes":1.5})", "limits.outputBytes must be an integer greater than 0"},
        {R"({"outputBytes":0})", "limits.outputBytes must be an integer greater than 0"},
        {R"({"outputBytes":1048577})", "limits.outputBytes must be at most 1048576"},
        {R"({"processes":true})", "limits.processes must be an integer greater than 0"},
        {R"({"processes":-1})", "limits.processes must be an integer greater than 0"},
        {R"({"processes":{}})", "limits.processes must be an integer greater than 0"},
        {R"({"processes":65})", "limits.processes must be at most 64"},
        {R"({"cpus":1})",
         "limits.cpus is not a limit: the limits are timeSeconds, memory, outputBytes and "
         "processes"},
    };
    HttpClient client(service.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limits);
        auto reply = client.Request("POST", "/api/submit", "", submitWith(c.limits));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 400);
        EXPECT_EQ(reply->body, std::string(c.message) + "\n");
    }
}

// With no maxima configured, a submit may lower a limit but not raise it: python's row has 100m,
// so 101m is refused, though the service with maxima above goes up to 200m.
TEST(RunLimits, WithoutMaximaTheRowIsTheMost) {
    ApiService service({.queueCapacity = 10, .timeouts = 30s});
    HttpClient client(service.port());
    auto reply = client.Request("POST", "/api/submit", "", submitWith(R"({"memory":"101m"})"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "limits.memory must be at most 100m\n");
}

// Polls every 50 ms until the run has ended and returns the whole reply, or an empty string after
// 90 s, which then fails the caller's match. A request without a reply is simply tried again.
std::string resultOf(std::uint16_t port, const std::string& id) {
    HttpClient client(port);
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto reply = client.Request("GET", "/api/result/" + id);
        // Searching the raw body is enough: quotes inside the code or output are escaped in JSON,
        // so a program's text cannot look like the status member.
        if (reply && (reply->body.find(R"("status":"completed")") != std::string::npos ||
                      reply->body.find(R"("status":"failed")") != std::string::npos)) {
            return reply->body;
        }
        std::this_thread::sleep_for(50ms);
    }
    return "";
}

TEST(RunLimits, RunsGoByTheirOwnLimits) {
    ApiService service(withMaxima(4));
    // Each program goes past the limit it tests, or needs the raised one. 150 MiB, printed as
    // 157286400, is more than the row's 100m but fits in 200m. With 5 processes the interpreter
    // itself takes one, so at most 4 of its 20 forks succeed; the children sleep so that they
    // still count while the loop goes on. Output cut at 10 bytes keeps those bytes ahead of the
    // message.
    const struct {
        const char* name;
        const char* limits;
        const char* code;
        const char* result;  // what the reply of /api/result matches
    } cases[] = {
        {"time lowered", R"({"timeSeconds":1})", R"(import time\ntime.sleep(5)\n)",
         R"("status":"failed",.*"output":"\\nExecution timed out after 1s",.*)"
         R"("limits":\{"timeSeconds":1\}\}\n$)"},
        {"memory lowered", R"({"memory":"64m"})", R"(b = bytearray(200 * 1024 * 1024)\n)",
         R"("output":"[^"]*Memory limit exceeded".*"limits":\{"memory":"64m"\}\}\n$)"},
        {"memory raised", R"({"memory":"200m"})",
         R"(b = bytearray(150 * 1024 * 1024)\nprint(len(b))\n)",
         R"("status":"completed",.*"output":"157286400\\n",.*"limits":\{"memory":"200m"\}\}\n$)"},
        {"processes lowered", R"({"processes":5})",
         R"(import os, time\nn = 0\nfor _ in range(20):\n    try:\n        if os.fork() == 0:\n)"
         R"(            time.sleep(3)\n            os._exit(0)\n        n += 1\n    except OSError:\n)"
         R"(        pass\nprint(n)\n)",
         R"("status":"completed",.*"output":"[0-4]\\n",.*"limits":\{"processes":5\}\}\n$)"},
        {"output lowered", R"({"outputBytes":10})", R"(print('x' * 100)\n)",
         R"("status":"failed",.*"output":"xxxxxxxxxx\\nOutput limit exceeded",.*)"
         R"("limits":\{"outputBytes":10\}\}\n$)"},
    };
    // Everything is submitted before any result is awaited, so the four workers can run cases side
    // by side. The ids stay in the order of the cases, which the second loop relies on.
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        ids.push_back(testing::SubmittedId(service.port(), submitWith(c.limits, c.code)));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string body = resultOf(service.port(), ids[i]);
        // A search, as the patterns start in the middle of the reply, but their $ ties them to its
        // end: limits must be the last member and show just what the submit gave.
        EXPECT_TRUE(std::regex_search(body, std::regex(cases[i].result))) << body;
    }
}

// Uses a fraction of a second to show that the limit is not rounded, neither in the run nor in the
// message.
TEST(RunLimits, TimeLimitEndsTheRunEarly) {
    ApiService service(withMaxima(1));
    // Taken before the submit, so the time measured includes starting the sandbox and polling.
    // That is why the bound is a loose 20 s, still below the 30 s the program would sleep.
    const auto begun = std::chrono::steady_clock::now();
    const std::string id = testing::SubmittedId(
        service.port(), submitWith(R"({"timeSeconds":1.5})", R"(import time\ntime.sleep(30)\n)"));
    const std::string body = resultOf(service.port(), id);
    const auto took = std::chrono::steady_clock::now() - begun;
    // The closing quote in the searched text means that the message ends the output.
    EXPECT_NE(body.find(R"(Execution timed out after 1.5s")"), std::string::npos) << body;
    EXPECT_LT(took, 20s);  // far below the row's 90 s
}

// A language name is checked against the row its run goes by, found by the same key: the
// Kelvin sign is a 'k' there.
TEST(RunLimits, ANameOfAnyCaseIsCheckedAgainstTheRowItRunsBy) {
    ApiService service(withMaxima(1));
    auto kotlin = [](const std::string& limits, const std::string& code) {
        return R"({"language":"\u212Aotlin","code":")" + code + R"(","limits":)" + limits + "}";
    };
    HttpClient client(service.port());
    // First the check at submit: the name must lead to a row for this bound to be reported.
    auto refused = client.Request("POST", "/api/submit", "", kotlin(R"({"timeSeconds":121})", "x"));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "limits.timeSeconds must be at most 120\n");
    // Then the run: the same spelling must find kotlin's row and stop a sleep of 60 s after the 2
    // s asked for.
    const std::string id = testing::SubmittedId(
        service.port(), kotlin(R"({"timeSeconds":2})", "fun main() { Thread.sleep(60000) }"));
    const std::string body = resultOf(service.port(), id);
    EXPECT_TRUE(std::regex_search(
        body, std::regex(R"("status":"failed",.*"output":"\\nExecution timed out after 2s",.*)"
                         R"("limits":\{"timeSeconds":2\}\}\n$)")))
        << body;
}

TEST(RunLimits, ARequestWithoutLimitsKeepsItsBytes) {
    ApiService service(withMaxima(1));
    const std::string id =
        testing::SubmittedId(service.port(), R"~({"language":"python","code":"print(1)"})~");
    const std::string body = resultOf(service.port(), id);
    // The reply must end right after peakMemory, so a submit without limits gets no limits member,
    // not even an empty one.
    EXPECT_TRUE(std::regex_search(
        body, std::regex(R"("output":"1\\n","executionTime":[0-9.e-]+,"exitCode":0,)"
                         R"("cpuTime":[0-9.e-]+,"peakMemory":[0-9]+\}\n$)")))
        << body;
}

}  // namespace
}  // namespace tavrel::api
