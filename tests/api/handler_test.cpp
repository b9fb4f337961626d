/*
 * Starts a service for each test and talks to it over HTTP, checking status, headers and body of
 * the replies, mostly to the byte or by a regular expression over the whole body. Where a reply
 * cannot show what was kept, the tests look past HTTP into the service's executor: GetSubmission
 * tells whether a record exists, and the store's TryNext or Next shows whether work is queued.
 * Those calls also remove the work, so the tests of a full budget and a full queue use them to
 * play the worker's part and make room at a chosen moment.
 */
#include "api/handler.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "api_service.hpp"
#include "http_client.hpp"

namespace tavrel::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiService;
using testing::HttpClient;

// Opens a connection of its own for the call and drops it on return, so a test that must see the
// connection close, or keep a reply waiting, holds an HttpClient itself. The result is empty when
// no response came, which callers check before they read it.
std::optional<testing::HttpResponse> post(std::uint16_t port, std::string_view body) {
    HttpClient client(port);
    return client.Request("POST", "/api/submit", "Content-Type: application/json\r\n", body);
}

// `text` as a regular expression that matches it alone.
std::string escaped(const std::string& text) {
    // In the replacement, $& is the matched character and the backslash before it is literal, so
    // "1.0" becomes "1\.0". The characters ^, $ and | are not escaped: a text that holds one needs
    // it added to the class first.
    return std::regex_replace(text, std::regex(R"([\[\]\{\}\.\+\(\)\?\*\\])"), R"(\$&)");
}

// The table of tests/config/two_languages.json, as /api/languages shows it unprobed.
const std::string kLanguages = R"([{"id":"c","name":"C","version":""},)"
                               R"({"id":"python","name":"Python","version":""}])"
                               "\n";
const std::string kDetailedLanguages =
    R"([{"id":"c","name":"C","version":"","editorMode":"c","sample":"#include \u003cstdio.h\u003e)"
    R"(\n\nint main(void) {\n    char name[100];\n    printf(\"Your name?\\n\");\n    if )"
    R"((fgets(name, sizeof name, stdin)) {\n        printf(\"Hello, %s\", name);\n    }\n    )"
    R"(return 0;\n}\n"},{"id":"python","name":"Python","version":"","editorMode":"python",)"
    R"("sample":"name = input(\"Your name? \")\nprint(f\"Hello, \\033[1;32m{name}\\033[0m!\")\n"}])"
    "\n";

// One table covers routing and the plain GET replies. An optional header left as nullopt must be
// absent from the response, not merely unchecked.
TEST(Routes, StatusHeadersAndBodies) {
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::optional<std::string> contentType;
        std::string body;  // a regular expression
        std::optional<std::string> location = std::nullopt;
    };
    const std::string notFound = "404 page not found\n";
    const std::string plain = "text/plain; charset=utf-8";
    // A path with a double slash or dot components is redirected to its cleaned form with the
    // query kept, while a trailing slash is not cleaned away and gives 404. An escaped slash in an
    // id gives the router's "404 page not found", not the handler's "Submission not found". A
    // known path with the wrong method gives 405 with an empty body and no content type.
    const Case cases[] = {
        {"GET", "/api/health", 200, "application/json",
         R"~(\{"status":"ok","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"\}\n)~"},
        {"GET", "/api/health?verbose=1", 200, "application/json", R"(\{"status":"ok".*\n)"},
        {"GET", "/api/health/", 404, plain, notFound},
        {"GET", "/api//health", 301, std::nullopt, "", "/api/health"},
        {"GET", "/api/./status/../health?x=1", 301, std::nullopt, "", "/api/health?x=1"},
        {"GET", "/api/status/", 404, plain, notFound},
        {"GET", "/api/status/nope", 404, plain, "Submission not found\n"},
        {"GET", "/api/result/nope", 404, plain, "Submission not found\n"},
        {"GET", "/api/status/a%2Fb", 404, plain, notFound},
        {"GET", "/api/submit", 405, std::nullopt, ""},
        {"POST", "/api/health", 405, std::nullopt, ""},
        {"HEAD", "/api/languages", 405, std::nullopt, ""},
        {"DELETE", "/api/status/x", 405, std::nullopt, ""},
        // The fixture's table, versions not probed (the service's start-up probes them:
        // tests/main_test.cpp).
        {"GET", "/api/languages", 200, "application/json", escaped(kLanguages)},
        {"GET", "/api/languages?details=0", 200, "application/json", escaped(kLanguages)},
        {"GET", "/api/languages?details=1", 200, "application/json", escaped(kDetailedLanguages)},
        {"PUT", "/", 200, plain, "Tavrel Code Execution Server v1\\.0\\.0"},
    };
    // The fixture is checked before the service starts because the adjust function below calls
    // value() on it.
    auto fixture = config::LoadLanguageFile(TAVREL_SOURCE_DIR "/tests/config/two_languages.json");
    ASSERT_TRUE(fixture.ok()) << fixture.error().message;
    ApiService service(
        {.adjust = [&fixture](config::Config& c) { config::SetLanguages(c, fixture.value()); }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // A new connection per case, so that no case depends on the state in which the one before
        // left its connection.
        HttpClient client(service.port());
        auto response = client.Request(c.method, c.target);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->Get("Content-Type"), c.contentType);
        // regex_match must cover the whole body, so the empty pattern of the redirects and 405
        // replies accepts nothing but an empty body.
        EXPECT_TRUE(std::regex_match(response->body, std::regex(c.body))) << response->body;
        EXPECT_EQ(response->Get("Location"), c.location);
    }
}

// Follows one submission through submit, status and result. It must still be queued at both reads,
// so nothing may run it in between.
TEST(Submit, AcceptsQueuesAndReportsTheSubmission) {
    ApiService service;
    auto response = post(service.port(), R"~({"code":"print(1)","language":"python"})~");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->Get("Content-Type"), "application/json");
    std::smatch match;
    // This has to be an ASSERT: the id is read from the match below, and without a match there
    // would be none to ask for.
    ASSERT_TRUE(std::regex_match(
        response->body, match,
        std::regex(R"~(\{"id":"([0-9a-f-]{36})","status":"queued",)~"
                   R"("message":"Code submission accepted and queued for execution"\}\n)")))
        << response->body;
    const std::string id = match[1];

    HttpClient client(service.port());
    auto status = client.Request("GET", "/api/status/" + id);
    ASSERT_TRUE(status.has_value());
    // The status reply is the id and the status alone; code and language belong to the result.
    EXPECT_EQ(status->body, R"({"id":")" + id +
                                R"(","status":"queued"})"
                                "\n");

    auto result = client.Request("GET", "/api/result/" + id);
    ASSERT_TRUE(result.has_value());
    // Before a run, startedAt and completedAt hold the zero time, year 1, instead of being left
    // out. The input and memory members, which this submit did not give, do not appear.
    EXPECT_TRUE(std::regex_match(
        result->body,
        std::regex(R"(\{"id":")" + id +
                   R"~(","code":"print\(1\)","language":"python",)~"
                   R"("status":"queued","queuedAt":"[^"]+","startedAt":"0001-01-01T00:00:00Z",)"
                   R"("completedAt":"0001-01-01T00:00:00Z","output":""\}\n)")))
        << result->body;
}

// Shows which client values are kept: the id, the language as spelled, the memory and the input.
// The status "completed" is replaced by "queued", so a client cannot pass off a submission as
// already run.
TEST(Submit, ClientValuesAndSpellings) {
    ApiService service;
    // Keys in other letter cases, a client status, memory and input, and trailing text.
    auto response =
        post(service.port(), R"({"id":"abc","Code":"x","LANGUAGE":"Ruby","status":"completed",)"
                             R"("memory":"64m","input":"<in>"} and then some text)");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    HttpClient client(service.port());
    auto result = client.Request("GET", "/api/result/abc");
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(std::regex_match(
        result->body,
        std::regex(R"(\{"id":"abc","code":"x","language":"Ruby","input":"\\u003cin\\u003e",)"
                   R"("status":"queued",.*"output":"","memory":"64m"\}\n)")))
        << result->body;
}

TEST(Submit, BadBodiesAnswer400AndStoreNothing) {
    // Unreadable bodies get one common message, whether the JSON is broken, a member has the wrong
    // type or a number is out of range, as 1e400 is for a double. The 100000 nested arrays must be
    // answered as well, not exhaust the stack. An empty code is reported before an empty language,
    // as t6 lacks both, and a bare null counts as a submission with nothing in it.
    const std::pair<std::string, std::string> cases[] = {
        {"", "Invalid request format"},
        {"not json", "Invalid request format"},
        {"[1,2]", "Invalid request format"},
        {R"({"id":"t1","code":1,"language":"python"})", "Invalid request format"},
        {R"({"id":"t2","code":"x","language":"python","queuedAt":"yesterday"})",
         "Invalid request format"},
        {R"({"id":"t3","code":"x","language":"python","executionTime":1e400})",
         "Invalid request format"},
        {R"({"id":"t4","code":"x","language":"py)", "Invalid request format"},
        {R"({"id":"t9","code":"x","language":"python","closeInput":"true"})",
         "Invalid request format"},
        {R"({"id":"t10","code":"x","language":"python","closeInput":1})", "Invalid request format"},
        {std::string("{\"id\":\"t5\",\0\"code\":\"x\"}", 22), "Invalid request format"},
        {std::string(100000, '[') + std::string(100000, ']'), "Invalid request format"},
        {R"({"id":"t6","code":"","language":""})", "Code cannot be empty"},
        {R"({"id":"t7","code":"x"})", "Language must be specified"},
        {R"({"id":"t8","code":"x","language":null})", "Language must be specified"},
        {"null", "Code cannot be empty"},
    };
    ApiService service;
    for (const auto& [body, message] : cases) {
        // Cut to 60 characters because one of the bodies is 200000 long.
        SCOPED_TRACE(body.substr(0, 60));
        auto response = post(service.port(), body);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 400);
        EXPECT_EQ(response->Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(response->Get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(response->body, message + "\n");
    }
    // Looks up the ids t1 to t10 used in the table. Bodies without an id cannot be found this way,
    // so the check of the queue after the loop covers them.
    for (int i = 1; i <= 10; ++i) {
        EXPECT_FALSE(service.executor().GetSubmission("t" + std::to_string(i)).second);
    }
    EXPECT_EQ(service.executor().Store().TryNext(), std::nullopt);
}

TEST(Submit, LargeBodiesUpToTheBoundAndNoFurther) {
    ApiService service;
    // 60 MiB of code leaves room for the JSON around it below the 64 MiB bound on the body.
    const std::string big(60u << 20, 'x');
    auto accepted = post(service.port(), R"({"id":"big","language":"c","code":")" + big + "\"}");
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->status, 200);
    EXPECT_EQ(service.executor().GetSubmission("big").first->Snapshot().Code.size(), big.size());

    HttpClient client(service.port());
    // Announces one byte more than 64 MiB and sends no body: the refusal must come from the
    // declared length alone. The connection must then close, since body bytes arriving later could
    // be taken for a next request.
    client.Send("POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                std::to_string((64u << 20) + 1) + "\r\n\r\n");
    auto refused = client.Read();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 413);
    EXPECT_EQ(refused->body, "Request body too large\n");
    EXPECT_TRUE(client.ClosedWithin(2s));
}

// Past the byte budget with only live work stored, a submit is refused at once with 503 instead
// of being held, and nothing is stored; once there is room, submits are accepted again.
TEST(Submit, FullByteBudgetAnswers503AtOnce) {
    // The budget is 1048576 bytes and a code is 614400, so one record fits and two, at 1228800 for
    // the code alone, do not.
    ApiService service(
        {.adjust = [](config::Config& config) { config.Executor.MaxRecordBytes = 1 << 20; }});
    const std::string code(600 << 10, 'x');
    auto body = [&](const std::string& id) {
        return R"({"id":")" + id + R"(","language":"python","code":")" + code + R"("})";
    };
    auto first = post(service.port(), body("first"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, 200);
    auto second = post(service.port(), body("second"));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->status, 503);
    EXPECT_EQ(second->Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(second->body, "Server is busy: too much work is waiting; try again later\n");
    EXPECT_FALSE(service.executor().GetSubmission("second").second);

    // Taking the first submission and marking it finished turns it from live work into a record
    // that may be dropped. The third submit then fits, and the last check shows that the first
    // record was given up for it.
    auto taken = service.executor().Store().TryNext();
    ASSERT_TRUE(taken.has_value());
    service.executor().Store().Finished(*taken);  // finished records make room when needed
    auto third = post(service.port(), body("third"));
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->status, 200);
    EXPECT_FALSE(service.executor().GetSubmission("first").second);
}

// Without an id there is nothing to store the submission under, so the connection is closed with
// no reply and nothing is queued.
TEST(Submit, FailingRandomSourceAbandonsTheRequest) {
    ApiService service({.queueCapacity = 10,
                        .ids = [] { return Result<std::string>(Error{"entropy source failed"}); }});
    HttpClient client(service.port());
    // The JSON is 27 bytes; the space after it makes up the 28 that Content-Length announces, so
    // the server has the whole body and is not waiting for more.
    client.Send(
        "POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Length: 28\r\n\r\n"
        R"({"code":"x","language":"c"})"
        " ");
    EXPECT_FALSE(client.Read(2s).has_value());
    EXPECT_TRUE(client.ClosedWithin(1s));
    EXPECT_EQ(service.executor().Store().TryNext(), std::nullopt);
    // A client-chosen id needs no random source.
    auto response = post(service.port(), R"({"id":"mine","code":"x","language":"c"})");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
}

// The first submit fills the queue of one, and the second is held without an answer until a place
// is free. Other connections must be served meanwhile.
TEST(Submit, WaitOnAFullQueueBlocksNoOtherRequest) {
    ApiService service({.queueCapacity = 1});
    ASSERT_EQ(post(service.port(), R"({"id":"one","code":"x","language":"c"})")->status, 200);
    HttpClient waiting(service.port());
    const std::string body = R"({"id":"two","code":"x","language":"c"})";
    waiting.Send("POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
    // No reply within 300 ms is the sign that the submit is being held; a refusal would have
    // arrived here.
    EXPECT_FALSE(waiting.Read(300ms).has_value());

    HttpClient other(service.port());
    // The held submission can already be looked up as queued, so its record is stored before it
    // gets a place in the queue.
    auto status = other.Request("GET", "/api/status/two");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->body, "{\"id\":\"two\",\"status\":\"queued\"}\n");
    ASSERT_TRUE(other.Request("GET", "/api/health").has_value());

    // Taking one item frees the place, and the held request is then answered with an ordinary 200
    // on its own connection.
    auto taken = service.executor().Store().Next();
    ASSERT_TRUE(taken.has_value());
    auto reply = waiting.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->body.find("\"id\":\"two\""), std::string::npos);
}

}  // namespace
}  // namespace tavrel::api
