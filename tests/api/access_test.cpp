// Running the service in public: access tokens, the per-client bound, and the metrics endpoint,
// over real sockets (and, where runs finish, real containers).
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "api_calls.hpp"
#include "api_service.hpp"
#include "exposition_parser.hpp"
#include "http_client.hpp"
#include "server_process.hpp"
#include "store/store.hpp"
#include "ws_client.hpp"

namespace tavrel::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiService;
using testing::HttpClient;
using testing::WsClient;

// Lets a plain HttpClient send a terminal handshake, so a refusal can be checked by its status and
// headers; WsClient only throws. Each header line ends in CRLF, as the other header strings here
// do.
const std::string kUpgrade =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Builds the hook that ApiService applies to its configuration. The lambda owns its token list and
// copies it into the config, so it stays usable after this function returns and if it is called
// more than once. A bound of zero does not mean "no room": the token tests use it and still expect
// submissions to be admitted.
std::function<void(config::Config&)> withSettings(std::vector<std::string> tokens,
                                                  std::int64_t perClient = 0) {
    return [tokens = std::move(tokens), perClient](config::Config& config) {
        config.Server.AuthTokens = tokens;
        config.Executor.MaxPendingPerClient = perClient;
    };
}

// Pastes both arguments into the JSON without escaping. A double quote, backslash or line break in
// `code` would change or break the body, so callers pass only code free of them.
std::string submitBody(const std::string& id, const std::string& code = "print(1)") {
    return R"({"id":")" + id + R"(","language":"python","code":")" + code + R"("})";
}

std::string bearer(const std::string& token) {
    return "Authorization: Bearer " + token + "\r\n";
}

TEST(AccessTokens, EveryProtectedEndpointWantsATokenAndTheOpenOnesStayOpen) {
    ApiService service({.adjust = withSettings({"alpha", "beta"})});
    // A stored submission lets the status, result and terminal cases succeed once the token is
    // right. Without it, a 404 could not be told from a token problem.
    service.Store("known");
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        std::string headers;
        int status;
        std::string body = "";
    };
    const std::string submit = "/api/submit";
    // The refused tokens include near misses of "alpha", one character short and one too long, so
    // a comparison by prefix in either direction would fail here. Cases named "401 before" pair a
    // missing token with a bad body or an unknown id: the answer must be 401, not 400 or 404, so a
    // caller without a token learns nothing about what exists.
    const Case cases[] = {
        {"submit without a token", "POST", submit, "", 401, submitBody("t-none")},
        {"submit with a wrong token", "POST", submit, bearer("gamma"), 401, submitBody("t-wrong")},
        {"submit with a token's prefix", "POST", submit, bearer("alph"), 401, submitBody("t-pre")},
        {"submit with a longer token", "POST", submit, bearer("alphax"), 401, submitBody("t-long")},
        {"submit with an empty bearer", "POST", submit, "Authorization: Bearer \r\n", 401,
         submitBody("t-empty")},
        {"submit with another scheme", "POST", submit, "Authorization: Basic alpha\r\n", 401,
         submitBody("t-basic")},
        {"submit with the token in the query", "POST", submit + "?token=alpha", "", 401,
         submitBody("t-query")},
        {"submit, 401 before the body check", "POST", submit, "", 401, "not json"},
        {"submit with the right token", "POST", submit, bearer("alpha"), 200,
         submitBody("t-right")},
        {"submit, scheme in any case", "POST", submit, "authorization: bEaReR   beta\r\n", 200,
         submitBody("t-case")},
        {"status without a token", "GET", "/api/status/known", "", 401},
        {"status, 401 before the lookup", "GET", "/api/status/missing", "", 401},
        {"status with a token", "GET", "/api/status/known", bearer("beta"), 200},
        {"status of a missing one with a token", "GET", "/api/status/missing", bearer("beta"), 404},
        {"result without a token", "GET", "/api/result/known", "", 401},
        {"result with a token", "GET", "/api/result/known", bearer("alpha"), 200},
        {"languages without a token", "GET", "/api/languages", "", 401},
        {"languages with a token", "GET", "/api/languages", bearer("alpha"), 200},
        {"metrics without a token", "GET", "/metrics", "", 401},
        {"metrics with a token", "GET", "/metrics", bearer("alpha"), 200},
        {"health stays open", "GET", "/api/health", "", 200},
        {"the banner stays open", "GET", "/", "", 200},
        {"a preflight stays open", "OPTIONS", submit,
         "Origin: http://a.example\r\nAccess-Control-Request-Method: POST\r\n"
         "Access-Control-Request-Headers: authorization, content-type\r\n",
         204},
        {"terminal handshake without a token", "GET", "/api/ws/terminal/known", kUpgrade, 401},
        {"terminal handshake with a wrong query token", "GET", "/api/ws/terminal/known?token=gamma",
         kUpgrade, 401},
        {"terminal, 401 before the lookup", "GET", "/api/ws/terminal/missing", kUpgrade, 401},
        {"terminal with a token, missing submission", "GET", "/api/ws/terminal/missing?token=alpha",
         kUpgrade, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case keeps a refusal or a handshake from affecting the request
        // after it.
        HttpClient client(service.port());
        auto reply = client.Request(c.method, c.target, c.headers, c.body);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, c.status) << reply->body;
        if (c.status == 401) {
            EXPECT_EQ(reply->body, "Unauthorized\n");
            EXPECT_EQ(reply->Get("WWW-Authenticate"), "Bearer");
            EXPECT_EQ(reply->Get("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(reply->Get("X-Content-Type-Options"), "nosniff");
            // A refused handshake must end as an ordinary HTTP reply, with no sign of a protocol
            // switch.
            EXPECT_FALSE(reply->Has("Upgrade"));
        } else {
            EXPECT_FALSE(reply->Has("WWW-Authenticate"));
        }
        if (c.status == 204) {
            // A browser sends the Authorization header across origins only if the preflight reply
            // lists it, so this is what makes tokens usable from a page.
            EXPECT_EQ(reply->Get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
        }
    }
    // Nothing refused was stored; what was admitted was.
    for (const std::string id :
         {"t-none", "t-wrong", "t-pre", "t-long", "t-empty", "t-basic", "t-query"}) {
        EXPECT_FALSE(service.executor().GetSubmission(id).second) << id;
    }
    EXPECT_TRUE(service.executor().GetSubmission("t-right").second);
    EXPECT_TRUE(service.executor().GetSubmission("t-case").second);

    // The refused submits were counted by reason, the admitted ones as accepted.
    HttpClient client(service.port());
    // The scrape carries a token because the metrics endpoint is itself protected. It comes after
    // the loop, so the counters cover the whole table.
    auto scraped = client.Request("GET", "/metrics", bearer("alpha"));
    ASSERT_TRUE(scraped.has_value());
    const auto parsed = testing::ParseExposition(scraped->body);
    ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front();
    // Seven refused submits with an id, t-none to t-query, plus the one with the body "not json"
    // make 8. That last one counts as unauthorized only, which is why invalid_request stays at 0.
    // Refused status, result, languages, metrics and terminal requests do not add to it.
    EXPECT_EQ(parsed.Value(R"(tavrel_submissions_refused_total{reason="unauthorized"})"), 8.0);
    EXPECT_EQ(parsed.Value(R"(tavrel_submissions_refused_total{reason="invalid_request"})"), 0.0);
    // t-right and t-case.
    EXPECT_EQ(parsed.Value("tavrel_submissions_accepted_total"), 2.0);
}

TEST(AccessTokens, TerminalOpensWithTheQueryParameterOrTheHeader) {
    ApiService service({.adjust = withSettings({"alpha", "beta"})});
    service.Store("known");
    // The WsClient constructor throws when the handshake is refused, so building a temporary is
    // the whole check; it is closed again at the end of the statement.
    EXPECT_NO_THROW(WsClient(service.port(), "/api/ws/terminal/known?token=alpha"));
    // The token need not be the first parameter, and its value is percent-decoded before it is
    // compared: %74 is "t", so be%74a reads as "beta".
    EXPECT_NO_THROW(WsClient(service.port(), "/api/ws/terminal/known?x=1&token=be%74a"));
    EXPECT_NO_THROW(
        WsClient(service.port(), "/api/ws/terminal/known", {{"Authorization", "Bearer beta"}}));
    EXPECT_ANY_THROW(WsClient(service.port(), "/api/ws/terminal/known?token=alpha2"));
    EXPECT_ANY_THROW(WsClient(service.port(), "/api/ws/terminal/known"));
}

TEST(AccessTokens, A401CarriesTheCrossOriginHeadersSoABrowserCanReadIt) {
    ApiService service({.adjust = withSettings({"alpha"})});
    HttpClient client(service.port());
    // The Origin header makes this a cross-origin request, and leaving out Authorization makes it
    // a refused one.
    auto reply = client.Request("GET", "/api/languages", "Origin: http://a.example\r\n");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 401);
    // Without this header the browser would hide the status from the page's script, which would
    // then see a network failure instead of a 401.
    EXPECT_EQ(reply->Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply->Get("Access-Control-Allow-Credentials"), "true");
}

// The service binary, its log read whole: neither an accepted nor a refused token shows in it,
// after a submission with a token in its header and a terminal with one in its query.
TEST(AccessTokens, NoTokenEverReachesTheLog) {
    // This token, the wrong one and the second configured one share the same middle part, so one
    // search per log line at the end covers all three, even if a line held only a piece around it.
    const std::string token = "s3cret-Tok3n-4f1d";
    const std::string wrong = "guess-Tok3n-9c2e";
    // With one execution at a time the only worker is number 0, which the log line awaited below
    // relies on. The space after the comma in the list is deliberate input as well.
    auto service = testing::ServerProcess::StartListening(
        {{"AUTH_TOKENS", token + ", other-Tok3n-77aa"}, {"CONCURRENT_EXECUTIONS", "1"}});
    HttpClient client(service->port());
    auto reply =
        client.Request("POST", "/api/submit", bearer(token),
                       R"~({"language":"python","code":"x = input()\nprint('got ' + x)"})~");
    ASSERT_TRUE(reply && reply->status == 200);
    std::smatch match;
    // The request names no id, so the service picks one and it has to be read from the reply. The
    // match points into reply->body; copying it to a string frees the id from that.
    ASSERT_TRUE(std::regex_search(reply->body, match, std::regex(R"~("id":"([^"]+)")~")));
    const std::string id = match[1];

    // The wrong token is tried both in a query and in a header, since either the request target or
    // the headers could end up in a log line.
    EXPECT_ANY_THROW(WsClient(service->port(), "/api/ws/terminal/" + id + "?token=" + wrong));
    HttpClient refused(service->port());
    ASSERT_EQ(refused.Request("GET", "/api/status/" + id, bearer(wrong))->status, 401);

    WsClient terminal(service->port(), "/api/ws/terminal/" + id + "?token=" + token);
    ASSERT_TRUE(service->WaitForLog("WebSocket connection registered for submission " + id));
    // A line typed before the run step has its input queue is dropped: type until the program
    // answers (it reads one line; later ones go nowhere).
    bool answered = false;
    // The inner loop consumes messages, and the closing one may be among them when the program
    // ends quickly. Remembering it keeps the code below from waiting for a message that has
    // already been read.
    bool closing = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(terminal.Send(R"({"type":"input","content":"line"})"));
        // Drains what has arrived and moves on after 200 ms of silence, so a new line is typed
        // roughly that often until output shows up or the 60 seconds are over.
        while (auto message = terminal.Next(200ms)) {
            answered = answered || message->find(R"("type":"output")") != std::string::npos;
            closing = closing || message->find(R"("type":"system")") != std::string::npos;
        }
    }
    ASSERT_TRUE(answered);
    if (!closing) {
        ASSERT_FALSE(testing::UntilClosingMessage(terminal, std::chrono::seconds(90)).empty());
    }
    // The log is read only after the worker's last line for this submission, so the search below
    // covers the whole run and not just its start.
    ASSERT_TRUE(service->WaitForLog("Worker 0 completed submission " + id, 30s));

    const auto lines = service->Lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("Tok3n"), std::string::npos) << line;
        // Catches a logged request target even if the token's value had been masked or cut.
        EXPECT_EQ(line.find("token="), std::string::npos) << line;
    }
}

TEST(PerClientBound, TheThirdOfAClientWithABoundOfTwoIsRefusedWhileAnotherClientIsAdmitted) {
    ApiService service({.adjust = withSettings({"alpha", "beta"}, 2)});
    // Each call opens its own connection, so the service has to recognise a client by its token
    // and not by its socket.
    auto submitAs = [&](const std::string& token, const std::string& id) {
        HttpClient client(service.port());
        return client.Request("POST", "/api/submit", bearer(token), submitBody(id));
    };
    ASSERT_EQ(submitAs("alpha", "a1")->status, 200);
    ASSERT_EQ(submitAs("alpha", "a2")->status, 200);
    // With a bound of 2, a1 and a2 fill alpha's share and a3 is one too many. b1 is admitted
    // afterwards, which shows that the limit is counted per token and not over the whole service.
    auto third = submitAs("alpha", "a3");
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->status, 429);
    EXPECT_EQ(third->body, std::string(store::kClientLimitText) + "\n");
    EXPECT_EQ(third->Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(third->Get("Retry-After"), "5");
    // A refusal must leave no record behind, or the id would look like a submission that never
    // runs.
    EXPECT_FALSE(service.executor().GetSubmission("a3").second);
    EXPECT_EQ(submitAs("beta", "b1")->status, 200);
}

TEST(PerClientBound, WithoutTokensEachRemoteAddressIsAClient) {
    // An empty token list leaves requests open, so the remote address is what tells clients apart.
    // The bound of 1 makes the second submission from the same address the first to be refused.
    ApiService service({.adjust = withSettings({}, 1)});
    auto submitFrom = [&](const char* address, const std::string& id) {
        // The second argument picks the local address to connect from; two loopback addresses
        // stand for two clients on one machine.
        HttpClient client(service.port(), address);
        return client.Request("POST", "/api/submit", "", submitBody(id));
    };
    ASSERT_EQ(submitFrom("127.0.0.1", "one")->status, 200);
    EXPECT_EQ(submitFrom("127.0.0.1", "two")->status, 429);
    EXPECT_EQ(submitFrom("127.0.0.2", "three")->status, 200);
}

TEST(PerClientBound, RoomComesBackWhenTheRunEnds) {
    // One worker and a bound of 1: while "first" runs it takes up the client's whole share, and
    // "second" can be admitted only after it ends.
    ApiService service({.timeouts = 30s, .workers = 1, .adjust = withSettings({"alpha"}, 1)});
    auto submit = [&](const std::string& id, const std::string& code) {
        HttpClient client(service.port());
        return client.Request("POST", "/api/submit", bearer("alpha"), submitBody(id, code));
    };
    // Waits for its line, so it is still running when the next one comes.
    ASSERT_EQ(submit("first", "print(input())")->status, 200);
    WsClient terminal(service.port(), "/api/ws/terminal/first?token=alpha");
    EXPECT_EQ(submit("second", "print(2)")->status, 429);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // An input line sent before the run has its input channel would be lost and the program would
    // wait on. The deadline keeps a run that never starts from hanging the test here.
    while (!service.executor().Terminals().InputChannel("first") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(terminal.Send(R"({"type":"input","content":"go"})"));
    ASSERT_FALSE(testing::UntilClosingMessage(terminal, std::chrono::seconds(90))
                     .empty());  // told after the end is recorded
    // The same token, id and code that got 429 above now get 200, so the only difference is that
    // the first run has ended.
    EXPECT_EQ(submit("second", "print(2)")->status, 200);
}

TEST(MetricsEndpoint, ParsesAndItsCountersMoveAsSubmissionsRun) {
    ApiService service({.timeouts = 30s, .workers = 1});
    // The checks inside are EXPECT and not ASSERT because the lambda returns a value, and a fatal
    // assertion in GoogleTest can only be used in a function returning void.
    auto scrape = [&] {
        HttpClient client(service.port());
        auto reply = client.Request("GET", "/metrics");
        EXPECT_TRUE(reply && reply->status == 200);
        EXPECT_EQ(reply->Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        auto parsed = testing::ParseExposition(reply ? reply->body : "");
        EXPECT_TRUE(parsed.errors.empty()) << parsed.errors.front();
        return parsed;
    };
    const auto before = scrape();
    // The full series text, labels included and in this order, is the key for looking up a value.
    const std::string completed =
        R"(tavrel_submissions_finished_total{status="completed",language="python"})";
    const std::string failed =
        R"(tavrel_submissions_finished_total{status="failed",language="python"})";
    EXPECT_EQ(before.Value("tavrel_submissions_accepted_total"), 0.0);
    // The series must already be exposed at zero before any run: a missing one yields no value,
    // which does not equal 0.0.
    EXPECT_EQ(before.Value(completed), 0.0);
    EXPECT_EQ(before.Value("tavrel_workers_idle"), 1.0);

    auto post = [&](const std::string& body) {
        HttpClient client(service.port());
        return client.Request("POST", "/api/submit", "", body)->status;
    };
    ASSERT_EQ(post(submitBody("m1", "print(1)")), 200);
    // An exit status of 3 makes this run count as failed, while m1 counts as completed, so each
    // outcome moves its own counter by one.
    ASSERT_EQ(post(submitBody("m2", "import sys; sys.exit(3)")), 200);
    // The body has no code, so it is refused as invalid_request. It must not show up among the
    // accepted, finished or timed submissions below.
    ASSERT_EQ(post(R"({"language":"python"})"), 400);
    // One worker: m2 runs after m1, and its terminal hears of its end after both are counted.
    WsClient terminal(service.port(), "/api/ws/terminal/m2");
    ASSERT_FALSE(testing::UntilClosingMessage(terminal, std::chrono::seconds(90)).empty());

    const auto after = scrape();
    EXPECT_EQ(after.Value("tavrel_submissions_accepted_total"), 2.0);
    EXPECT_EQ(after.Value(R"(tavrel_submissions_refused_total{reason="invalid_request"})"), 1.0);
    EXPECT_EQ(after.Value(completed), 1.0);
    EXPECT_EQ(after.Value(failed), 1.0);
    // Both runs are timed, the failed one included, so the count is 2 and not 1.
    EXPECT_EQ(after.Value("tavrel_run_duration_seconds_count"), 2.0);
    EXPECT_EQ(after.Value("tavrel_queue_wait_seconds_count"), 2.0);
    EXPECT_GT(*after.Value("tavrel_run_duration_seconds_sum"), 0.0);
    EXPECT_EQ(after.Value("tavrel_runs_running"), 0.0);
    EXPECT_EQ(after.Value("tavrel_queue_depth"), 0.0);
    // `terminal` is still in scope and connected, so it is the one that counts.
    EXPECT_EQ(after.Value("tavrel_terminals_open"), 1.0);
    // Only the sum is fixed: the single worker may still be counted as busy or already as idle
    // when the scrape arrives.
    EXPECT_EQ(*after.Value("tavrel_workers_busy") + *after.Value("tavrel_workers_idle"), 1.0);
    // A program that exits with an error is the submission's own failure and must not count as an
    // engine error.
    EXPECT_EQ(after.Value("tavrel_engine_errors_total"), 0.0);
}

}  // namespace
}  // namespace tavrel::api
