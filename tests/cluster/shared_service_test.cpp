// Several instances of the service, each its own process with its own workers on this host's
// Docker engine, sharing one throw-away PostgreSQL database: requests spread over them must
// see one service.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "db/pg_connection.hpp"
#include "exposition_parser.hpp"
#include "http_client.hpp"
#include "pg_cluster.hpp"
#include "random_id.hpp"
#include "server_process.hpp"
#include "terminal_output.hpp"
#include "ws_client.hpp"

namespace tavrel::cluster {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::HttpResponse;
using testing::ServerProcess;
using testing::WsClient;

class SharedService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { cluster_ = std::make_unique<testing::PgCluster>(); }
    static void TearDownTestSuite() {
        // What a killed instance left on this host goes with the next start-up, as it would.
        cluster_.reset();
        auto sweeper = ServerProcess::StartListening({{"DATABASE_URL", std::nullopt}});
        sweeper->Signal(SIGTERM);
        sweeper->WaitExit();
    }

    void SetUp() override { cluster_->DropServiceSchema(); }

    std::unique_ptr<ServerProcess> instance(
        std::int64_t workers = 1, std::int64_t capacity = 100,
        std::map<std::string, std::optional<std::string>> env = {}) {
        env.insert({{"DATABASE_URL", cluster_->Url()},
                    {"CONCURRENT_EXECUTIONS", std::to_string(workers)},
                    {"QUEUE_CAPACITY", std::to_string(capacity)}});
        return ServerProcess::StartListening(std::move(env));
    }

    static std::optional<HttpResponse> request(const ServerProcess& on, const std::string& method,
                                               const std::string& target,
                                               const std::string& body = "") {
        HttpClient client(on.port());
        return client.Request(method, target, "", body);
    }

    static std::string submit(const ServerProcess& on, const std::string& body) {
        auto reply = request(on, "POST", "/api/submit", body);
        EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
        std::smatch match;
        std::regex_search(reply->body, match, std::regex(R"~("id":"([^"]+)")~"));
        return match[1];
    }

    // Whether the terminal hears its program print within a minute.
    static bool hearsOutput(WsClient& terminal) {
        while (auto message = terminal.Next(60s)) {
            if (message->find(R"("type":"output")") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The result once finished (it has its executionTime or its completedAt), as bytes.
    static std::string finished(const ServerProcess& on, const std::string& id,
                                std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto result = request(on, "GET", "/api/result/" + id);
            if (result && result->status == 200 &&
                (result->body.find(R"("status":"completed")") != std::string::npos ||
                 result->body.find(R"("status":"failed")") != std::string::npos) &&
                result->body.find(R"("completedAt":"0001-)") == std::string::npos) {
                return result->body;
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "not finished: " << id;
        return {};
    }

    static std::vector<std::string> untilClosing(WsClient& terminal,
                                                 std::chrono::seconds limit = 60s) {
        std::vector<std::string> messages;
        while (auto message = terminal.Next(limit)) {
            messages.push_back(*message);
            if (message->find(R"("type":"system")") != std::string::npos) {
                break;
            }
        }
        return messages;
    }

    // Which of `instances` runs submission `id` (from its log), waiting for one to take it.
    static std::size_t runnerOf(const std::vector<ServerProcess*>& instances,
                                const std::string& id) {
        for (int i = 0; i < 300; ++i) {
            for (std::size_t k = 0; k < instances.size(); ++k) {
                if (instances[k]->WaitForLog("processing submission " + id, 0ms)) {
                    return k;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "nobody took " << id;
        return 0;
    }

    // Another database connection holding `table` in an open transaction, until it commits.
    static std::unique_ptr<db::Connection> lockTable(const std::string& table) {
        auto opened = db::Connection::Open(cluster_->Url());
        if (!opened) {
            ADD_FAILURE() << opened.error().message;
            return nullptr;
        }
        auto connection = std::move(opened).value();
        EXPECT_TRUE(connection->Exec("BEGIN"));
        EXPECT_TRUE(connection->Exec("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE"));
        return connection;
    }

    // Whether `on` answers a status request for an unknown id with 404 again within a few
    // seconds (a connection the stall broke is refused for a second before another is opened).
    static bool answersAgain(const ServerProcess& on) {
        for (int i = 0; i < 100; ++i) {
            auto reply = request(on, "GET", "/api/status/missing-after");
            if (reply && reply->status == 404) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    static inline std::unique_ptr<testing::PgCluster> cluster_;
};

// Submit on one, poll on another, watch and type on a third: the same replies, pushes and
// bytes as one instance gives.
TEST_F(SharedService, RequestsOnAnyInstanceSeeOneService) {
    auto a = instance();
    auto b = instance();
    auto c = instance();
    const std::string id = submit(
        *a,
        R"({"id":"across","language":"python","code":"print('name?', flush=True)\nname = input()\nprint('hi ' + name)\n"})");
    EXPECT_EQ(id, "across");
    WsClient terminal(c->port(), "/api/ws/terminal/across");
    std::vector<std::string> messages;
    while (auto message = terminal.Next(60s)) {
        messages.push_back(*message);
        if (message->find("name?") != std::string::npos) {
            break;
        }
    }
    ASSERT_TRUE(terminal.Send(R"({"type":"input","content":"Ada"})"));
    for (auto& rest : untilClosing(terminal)) {
        messages.push_back(rest);
    }
    EXPECT_EQ(testing::JoinedOutput(messages), R"(name?\nhi Ada\n)");
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], R"({"type":"status","content":{"status":"completed"}})"
                                             "\n");
    EXPECT_EQ(messages.back(), R"({"type":"system","content":"Connection will close in 5 seconds"})"
                               "\n");
    const std::string result = finished(*b, id);
    EXPECT_NE(result.find(R"("output":"name?\nhi Ada\n")"), std::string::npos) << result;
    EXPECT_NE(result.find(R"("exitCode":0)"), std::string::npos) << result;
    for (const auto* other : {a.get(), c.get()}) {
        EXPECT_EQ(request(*other, "GET", "/api/result/across")->body, result);
        EXPECT_EQ(request(*other, "GET", "/api/status/across")->body,
                  R"({"id":"across","status":"completed"})"
                  "\n");
    }

    // The rest of the black-box surface answers alike everywhere.
    for (const auto* on : {a.get(), b.get(), c.get()}) {
        auto missing = request(*on, "GET", "/api/status/nope");
        EXPECT_EQ(missing->status, 404);
        EXPECT_EQ(missing->body, "Submission not found\n");
        auto bad = request(*on, "POST", "/api/submit", R"({"code":1})");
        EXPECT_EQ(bad->status, 400);
        EXPECT_EQ(bad->body, "Invalid request format\n");
        auto health = request(*on, "GET", "/api/health");
        EXPECT_EQ(health->status, 200);
        EXPECT_NE(health->body.find(R"("status":"ok")"), std::string::npos);
        EXPECT_EQ(request(*on, "GET", "/api/languages")->body,
                  request(*a, "GET", "/api/languages")->body);
        EXPECT_THROW(WsClient(on->port(), "/api/ws/terminal/nope"), std::exception);
    }

    // A client-chosen id and every byte of a record survive the trip through the database.
    const std::string odd = submit(
        *b,
        R"({"id":"odd \u00e9","language":"python","input":"x","memory":"64m","code":"import sys\nsys.stdout.write(input() + '\u00e9')\n"})");
    EXPECT_EQ(odd, "odd \u00e9");
    const std::string oddResult = finished(*c, "odd%20%C3%A9");
    EXPECT_NE(oddResult.find("\"output\":\"x\xc3\xa9\""), std::string::npos) << oddResult;
}

// kill -9 of the instance running a submission: a survivor ends that run within the lease's
// bound and tells the terminals on it; queued work drains through the survivors.
TEST_F(SharedService, AKilledInstancesRunsEndAndItsQueueDrainsElsewhere) {
    auto a = instance();
    auto b = instance();
    const std::string longOne =
        R"({"language":"python","code":"print('up', flush=True)\nimport time\ntime.sleep(30)\n"})";
    const std::string shortOne =
        R"({"language":"python","code":"import time\nprint('short', flush=True)\ntime.sleep(8)\n"})";
    const std::string first = submit(*a, longOne);
    WsClient onA(a->port(), "/api/ws/terminal/" + first);
    WsClient onB(b->port(), "/api/ws/terminal/" + first);
    const std::size_t runner = runnerOf({a.get(), b.get()}, first);
    // The other instance is kept busy for a while, so that the next ones wait on the queue.
    const std::string second = submit(*b, shortOne);
    runnerOf({a.get(), b.get()}, second);
    std::vector<std::string> queued;
    for (int i = 0; i < 2; ++i) {
        queued.push_back(
            submit(i == 0 ? *a : *b, R"~({"language":"python","code":"print(6 * 7)\n"})~"));
    }
    auto& victim = runner == 0 ? a : b;
    auto& survivor = runner == 0 ? b : a;
    WsClient& watching = runner == 0 ? onB : onA;
    // The run is under way on the victim, and has printed its whole line: the survivor's
    // terminal has heard it, and the victim writes each piece to the database before it
    // publishes it. "up" and its line feed may come as one piece or two.
    std::vector<std::string> heard;
    bool printed = false;
    while (auto message = watching.Next(60s)) {
        heard.push_back(*message);
        if (testing::JoinedOutput(heard) == R"(up\n)") {
            printed = true;
            break;
        }
    }
    ASSERT_TRUE(printed) << testing::JoinedOutput(heard);
    // One more on the survivor that replays "up" from the database: it too hears the end.
    WsClient replaying(survivor->port(), "/api/ws/terminal/" + first + "?replay=1");
    std::vector<std::string> replayed;
    while (testing::JoinedOutput(replayed) != R"(up\n)") {
        auto message = replaying.Next(60s);
        ASSERT_TRUE(message.has_value()) << testing::JoinedOutput(replayed);
        replayed.push_back(*message);
    }
    EXPECT_EQ(request(*survivor, "GET", "/api/status/" + queued[0])->body,
              R"({"id":")" + queued[0] + R"(","status":"queued"})" + "\n");

    victim->Signal(SIGKILL);
    const auto killedAt = std::chrono::steady_clock::now();
    std::vector<std::string> messages = heard;
    for (auto& rest : untilClosing(watching, 30s)) {
        messages.push_back(rest);
    }
    const auto toldAfter = std::chrono::steady_clock::now() - killedAt;
    EXPECT_LT(toldAfter, 15s);  // the bound is 8 s; the rest is room for a loaded host
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], R"({"type":"status","content":{"status":"failed"}})"
                                             "\n");
    EXPECT_EQ(messages.back(), R"({"type":"system","content":"Connection will close in 5 seconds"})"
                               "\n");
    const auto replayEnd = untilClosing(replaying, 30s);
    ASSERT_GE(replayEnd.size(), 2u);
    EXPECT_EQ(replayEnd[replayEnd.size() - 2], messages[messages.size() - 2]);
    EXPECT_EQ(replayEnd.back(), messages.back());
    const std::string ended = finished(*survivor, first);
    EXPECT_NE(
        ended.find(R"("output":"up\n\nThe service instance running this submission stopped")"),
        std::string::npos)
        << ended;
    for (const auto& id : queued) {
        const std::string result = finished(*survivor, id);
        EXPECT_NE(result.find(R"("status":"completed")"), std::string::npos) << result;
        EXPECT_NE(result.find(R"("output":"42\n")"), std::string::npos) << result;
    }
}

// Each instance counts what it did; the queue depth, read from the database, is the whole
// service's on every instance and says so.
TEST_F(SharedService, MetricsCountPerInstanceAndLabelTheServicesQueue) {
    auto a = instance();
    auto b = instance();
    const std::string blocker = R"({"language":"python","code":"import time\ntime.sleep(60)\n"})";
    // One run on each instance's only worker, then two wait on the queue.
    for (int i = 0; i < 2; ++i) {
        runnerOf({a.get(), b.get()}, submit(*a, blocker));
    }
    submit(*a, R"({"language":"python","code":"print(1)\n"})");
    submit(*b, R"({"language":"python","code":"print(2)\n"})");
    const std::string depth = R"(tavrel_queue_depth{scope="service"})";
    for (auto* on : {a.get(), b.get()}) {
        auto reply = request(*on, "GET", "/metrics");
        ASSERT_TRUE(reply && reply->status == 200);
        const auto parsed = testing::ParseExposition(reply->body);
        ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front();
        EXPECT_EQ(parsed.Value(depth), 2.0);
        EXPECT_FALSE(parsed.Value("tavrel_queue_depth").has_value());
        EXPECT_EQ(parsed.Value("tavrel_submissions_accepted_total"), on == a.get() ? 3.0 : 1.0);
        EXPECT_EQ(parsed.Value("tavrel_workers_busy"), 1.0);
        EXPECT_NE(parsed.helps.at("tavrel_submissions_accepted_total").find("per instance"),
                  std::string::npos);
    }
}

TEST_F(SharedService, RecordsSurviveARestartOfEveryInstance) {
    std::string id;
    std::string before;
    {
        auto a = instance();
        auto b = instance();
        id = submit(*a, R"~({"language":"python","code":"print('kept')\n"})~");
        before = finished(*b, id);
        for (auto* each : {a.get(), b.get()}) {
            each->Signal(SIGTERM);
            EXPECT_EQ(each->WaitExit(), 0);
        }
    }
    auto c = instance();
    EXPECT_EQ(request(*c, "GET", "/api/result/" + id)->body, before);
}

// The database goes away under load and comes back: submits are refused at once with a reason,
// health says so, a run in flight still ends with its result written, and the instances
// reconnect by themselves.
TEST_F(SharedService, TheDatabaseStoppedAndStartedUnderLoad) {
    auto a = instance();
    auto b = instance();
    const std::string inFlight = submit(
        *a,
        R"({"language":"python","code":"import time\nprint('a', flush=True)\ntime.sleep(4)\nprint('b')\n"})");
    runnerOf({a.get(), b.get()}, inFlight);
    // Status lookups have connections of their own: opened now, broken by the restart.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(request(*a, "GET", "/api/status/" + inFlight)->status, 200);
    }
    cluster_->Stop();
    const auto began = std::chrono::steady_clock::now();
    auto refused =
        request(*b, "POST", "/api/submit", R"~({"language":"python","code":"print(1)"})~");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 503);
    // Fixed texts: libpq's names the socket, host, port and user, which are the operator's.
    EXPECT_EQ(refused->body, "Database unavailable\n");
    auto health = request(*a, "GET", "/api/health");
    EXPECT_EQ(health->status, 503);
    EXPECT_TRUE(std::regex_match(
        health->body,
        std::regex(
            R"(\{"problem":"database unreachable","status":"unavailable","time":"[^"]+"\}\n)")))
        << health->body;
    for (const auto& target : {"/api/status/" + inFlight, "/api/result/" + inFlight}) {
        auto status = request(*a, "GET", target);
        EXPECT_EQ(status->status, 503);
        EXPECT_EQ(status->body, "Database unavailable\n");
    }
    EXPECT_THROW(WsClient(b->port(), "/api/ws/terminal/" + inFlight), std::exception);
    // The log keeps the detail.
    EXPECT_TRUE(b->WaitForLog("Database unavailable: ", 5s));
    EXPECT_TRUE(a->WaitForLog("Health check: database unreachable: ", 5s));
    std::this_thread::sleep_for(6s);  // the run ends meanwhile; its result waits
    cluster_->Start();

    const std::string result = finished(*b, inFlight, 30s);
    EXPECT_NE(result.find(R"("status":"completed")"), std::string::npos) << result;
    EXPECT_NE(result.find(R"("output":"a\nb\n")"), std::string::npos) << result;
    // A broken connection fails its one lookup and is replaced.
    std::optional<HttpResponse> status;
    for (int i = 0; i < 10; ++i) {
        status = request(*a, "GET", "/api/status/" + inFlight);
        if (status && status->status == 200) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->body, R"({"id":")" + inFlight +
                                R"(","status":"completed"})"
                                "\n");
    std::string after;
    for (int i = 0; i < 50 && after.empty(); ++i) {
        auto reply =
            request(*b, "POST", "/api/submit", R"~({"language":"python","code":"print(2)"})~");
        if (reply && reply->status == 200) {
            std::smatch match;
            std::regex_search(reply->body, match, std::regex(R"~("id":"([^"]+)")~"));
            after = match[1];
        } else {
            std::this_thread::sleep_for(200ms);
        }
    }
    ASSERT_FALSE(after.empty());
    EXPECT_NE(finished(*a, after).find(R"("output":"2\n")"), std::string::npos);
    EXPECT_EQ(request(*a, "GET", "/api/health")->status, 200);
}

// Ids as long as a request body may carry, submitted while no room is free (no queue at all,
// or a full one): each runs as on one instance, and a neighbour submitted after them completes.
TEST_F(SharedService, LongIdsRunAndTheQueueBehindThemGoesOn) {
    std::mt19937 random(11);
    auto longId = [&](std::size_t length) { return testing::RandomId(random, length); };
    auto submitWaiting = [](const ServerProcess& on, const std::string& id) {
        return std::async(std::launch::async, [&on, id] {
            HttpClient client(on.port());
            const std::string body =
                R"({"id":")" + id + R"(","language":"python","code":"print('ran')\n"})";
            client.Send("POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
            auto reply = client.Read(120s);
            // Empty when the reply is the submission's; else what came, for the failure.
            if (reply && reply->status == 200 &&
                reply->body.find(R"({"id":")" + id + R"(",)") == 0) {
                return std::string();
            }
            return reply ? std::to_string(reply->status) + " " + reply->body.substr(0, 200)
                         : std::string("no reply");
        });
    };
    // What one instance, without a database, makes of the same submission.
    std::string alone;
    {
        auto single = ServerProcess::StartListening({{"DATABASE_URL", std::nullopt}});
        alone = submit(*single, R"({"id":")" + std::string(4000, 'q') +
                                    R"(","language":"python","code":"print('ran')\n"})");
        alone = finished(*single, alone);
    }
    ASSERT_NE(alone.find(R"("status":"completed")"), std::string::npos) << alone.substr(0, 200);
    const std::string aloneEnd = R"("output":"ran\n")";
    ASSERT_NE(alone.find(aloneEnd), std::string::npos) << alone.substr(0, 200);
    for (const std::int64_t capacity : {0, 1}) {
        SCOPED_TRACE("QUEUE_CAPACITY=" + std::to_string(capacity));
        SetUp();
        // The neighbour's reply waits for four runs and their pauses ahead of it: more than the
        // default write timeout, after which a reply is dropped.
        auto a = instance(1, capacity, {{"WRITE_TIMEOUT", "120"}});
        auto b = instance(1, capacity, {{"WRITE_TIMEOUT", "120"}});
        std::vector<std::future<std::string>> busy;
        if (capacity > 0) {
            // Both workers busy, then one queued: the queue is full.
            for (auto* on : {a.get(), b.get()}) {
                busy.push_back(std::async(std::launch::async, [on] {
                    return submit(*on,
                                  R"({"language":"python","code":"import time\ntime.sleep(3)\n"})")
                                   .empty()
                               ? std::string("not submitted")
                               : std::string();
                }));
            }
            for (auto& each : busy) {
                ASSERT_EQ(each.get(), "");
            }
            busy.clear();
            busy.push_back(submitWaiting(*a, "filler"));
        }
        const std::string medium = longId(4000);
        const std::string large = longId(100 * 1024);
        auto mediumDone = submitWaiting(*a, medium);
        auto largeDone = submitWaiting(*b, large);
        // The long ones are stored, so older than the neighbour, before it is sent.
        bool stored = false;
        for (int i = 0; i < 300 && !stored; ++i) {
            stored = cluster_->Sql(
                         "SELECT count(*) FROM tavrel_submissions "
                         "WHERE length(id) >= 4000") == "2\n";
            if (!stored) {
                std::this_thread::sleep_for(50ms);
            }
        }
        ASSERT_TRUE(stored);
        auto neighbourDone = submitWaiting(*b, "neighbour");
        EXPECT_EQ(mediumDone.get(), "");
        EXPECT_EQ(largeDone.get(), "");
        EXPECT_EQ(neighbourDone.get(), "");
        for (auto& each : busy) {
            EXPECT_EQ(each.get(), "");
        }
        const std::string neighbour = finished(*a, "neighbour");
        EXPECT_NE(neighbour.find(R"("status":"completed")"), std::string::npos) << neighbour;
        EXPECT_NE(neighbour.find(R"("output":"ran\n")"), std::string::npos) << neighbour;
        const std::string result = finished(*b, medium);
        EXPECT_NE(result.find(R"("status":"completed")"), std::string::npos);
        EXPECT_NE(result.find(aloneEnd), std::string::npos);
        // 100 KiB do not fit in a request line: the record is read where it is stored.
        std::string largeEnd;
        for (int i = 0; i < 300 && largeEnd.empty(); ++i) {
            largeEnd = cluster_->Sql(
                "SELECT status || ' ' || left(convert_from(output, 'UTF8'), 46) "
                "FROM tavrel_submissions WHERE length(id) = 102400 "
                "AND status IN ('completed', 'failed')");
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(largeEnd, "completed ran\n\n");
    }
}

// A run printing 1 MB of incompressible text: its output so far is appended, never rewritten
// (the database's log grows with the output, not with its square), and every terminal, on the
// instance running it and on the other, gets every byte in order.
TEST_F(SharedService, OutputIsAppendedAndReachesEveryTerminalInOrder) {
    constexpr std::size_t kBytes = 1000000;
    // The same generator on both sides: a linear congruential one over 64 letters.
    std::string expected;
    expected.reserve(kBytes);
    std::uint64_t x = 1;
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < kBytes; ++i) {
        x = (x * 1103515245 + 12345) % 2147483648;
        expected.push_back(letters[(x >> 16) & 63]);
    }
    auto a = instance();
    auto b = instance();
    const std::string id = submit(
        *a,
        R"({"language":"python","code":"import sys\ninput()\nx = 1\nletters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_'\nout = []\nfor i in range(1000000):\n    x = (x * 1103515245 + 12345) % 2147483648\n    out.append(letters[(x >> 16) & 63])\nsys.stdout.write(''.join(out))\n"})");
    WsClient onA(a->port(), "/api/ws/terminal/" + id);
    WsClient onB(b->port(), "/api/ws/terminal/" + id);
    runnerOf({a.get(), b.get()}, id);
    auto lsn = [] {
        std::string text = cluster_->Sql("SELECT pg_current_wal_lsn()");
        return text.substr(0, text.find('\n'));
    };
    const std::string before = lsn();
    ASSERT_TRUE(onB.Send(R"({"type":"input","content":"go"})"));
    const auto onAMessages = untilClosing(onA);
    const auto onBMessages = untilClosing(onB);
    const std::string result = finished(*a, id);
    EXPECT_NE(result.find(R"("status":"completed")"), std::string::npos);
    const auto logBytes =
        std::stoll(cluster_->Sql("SELECT pg_wal_lsn_diff('" + lsn() + "', '" + before + "')"));
    EXPECT_LT(logBytes, static_cast<long long>(3 * kBytes));
    std::cout << "database log for " << kBytes << " bytes of output: " << logBytes << " bytes\n";
    EXPECT_TRUE(testing::JoinedOutput(onAMessages) == expected)
        << testing::JoinedOutput(onAMessages).size();
    EXPECT_TRUE(testing::JoinedOutput(onBMessages) == expected)
        << testing::JoinedOutput(onBMessages).size();
    EXPECT_NE(result.find(R"("output":")" + expected + "\""), std::string::npos);
}

// A program printing 10,000 numbered lines on one instance, waiting for a line after the
// 3,000th; terminals asking for a replay on the other: one attached before, while it waits, the
// others while the rest pours out, one once it has ended. Each sees every line once, in order,
// from the database's output so far and then the relayed pushes.
TEST_F(SharedService, ReplayingTerminalsOnAnotherInstanceSeeEveryLineOnceInOrder) {
    auto a = instance();
    auto b = instance();
    const std::string id = submit(
        *a, R"({"language":"python","code":"for i in range(1, 3001):\n    print(i)\ninput()\n)"
            R"(for i in range(3001, 10001):\n    print(i)\n"})");
    const std::size_t runner = runnerOf({a.get(), b.get()}, id);
    ServerProcess& other = runner == 0 ? *b : *a;
    const std::string target = "/api/ws/terminal/" + id + "?replay=1";
    std::vector<std::unique_ptr<WsClient>> late;
    late.push_back(std::make_unique<WsClient>(other.port(), target));
    std::vector<std::string> first;
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (seen != testing::NumberedLines(1, 3000) && std::chrono::steady_clock::now() < deadline) {
        if (auto message = late.front()->Next(100ms)) {
            first.push_back(*message);
            seen += testing::JoinedOutput({*message});
        }
    }
    ASSERT_TRUE(seen == testing::NumberedLines(1, 3000));
    late.push_back(std::make_unique<WsClient>(other.port(), target));
    ASSERT_TRUE(late.back()->Next().has_value());  // registered, its replay queued
    ASSERT_TRUE(late.front()->Send(R"({"type":"input","content":"go"})"));
    for (auto pause : {0ms, 5ms, 20ms, 50ms}) {
        std::this_thread::sleep_for(pause);
        late.push_back(std::make_unique<WsClient>(other.port(), target));
    }

    const std::string running = R"({"type":"status","content":{"status":"running"}})"
                                "\n";
    const std::string completed = R"({"type":"status","content":{"status":"completed"}})"
                                  "\n";
    for (std::size_t i = 0; i < late.size(); ++i) {
        SCOPED_TRACE(i);
        auto messages = untilClosing(*late[i]);
        if (i == 0) {
            messages.insert(messages.begin(), first.begin(), first.end());
        } else if (i == 1) {
            messages.insert(messages.begin(), running);  // the one read above
        }
        ASSERT_GE(messages.size(), 4u);
        EXPECT_EQ(messages.front(), running);
        EXPECT_TRUE(testing::JoinedOutput(messages) == testing::NumberedLines(1, 10000))
            << testing::JoinedOutput(messages).size();
        EXPECT_EQ(messages[messages.size() - 2], completed);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), running), 1);
    }

    finished(*a, id);
    WsClient ended(other.port(), target);
    const auto messages = untilClosing(ended);
    ASSERT_GE(messages.size(), 3u);
    EXPECT_TRUE(testing::JoinedOutput(messages) == testing::NumberedLines(1, 10000));
    EXPECT_EQ(messages[messages.size() - 2], completed);
    EXPECT_TRUE(ended.Ended() || !ended.Next(10s).has_value());
}

// A database that does not answer holds only the requests that need it: with the submissions
// table locked by another connection and more status requests waiting on it than the instance
// has I/O threads, the banner, the language list and the terminal of a running submission keep
// answering in time, and each status request ends with 503 within its bound.
TEST_F(SharedService, ALockedTableHoldsOnlyTheRequestsThatNeedTheDatabase) {
    auto a = instance();
    // Prints a line every 200 ms until it reads one.
    const std::string id = submit(
        *a,
        R"({"language":"python","code":"import select, sys\ni = 0\nwhile not select.select([sys.stdin], [], [], 0.2)[0]:\n    print(i, flush=True)\n    i += 1\n"})");
    // Connected again if the first handshake was refused (a busy start-up under a sanitizer).
    std::optional<WsClient> terminal;
    for (int attempt = 0; attempt < 5; ++attempt) {
        terminal.emplace(a->port(), "/api/ws/terminal/" + id);
        if (hearsOutput(*terminal)) {
            break;
        }
        terminal.reset();
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(terminal);

    auto lock = lockTable("tavrel_submissions");
    ASSERT_TRUE(lock);
    const auto locked = std::chrono::steady_clock::now();
    // Each call waits at most 5 s for a connection and 5 s for its statement: every status
    // request has ended before the lock does.
    constexpr auto kLock = 14s;
    constexpr auto kStatusBound = 12s;
    constexpr auto kInTime = 2s;  // far below the lock; the replies come in milliseconds

    // The service has half the hardware threads as I/O threads (at least two).
    const unsigned ioThreads = std::max(2u, std::thread::hardware_concurrency() / 2);
    std::vector<std::future<std::pair<std::optional<HttpResponse>, std::chrono::nanoseconds>>>
        statuses;
    for (unsigned i = 0; i < 2 * ioThreads + 2; ++i) {
        statuses.push_back(std::async(std::launch::async, [&a, i] {
            const auto began = std::chrono::steady_clock::now();
            HttpClient client(a->port());
            client.Send("GET /api/status/missing-" + std::to_string(i) +
                        " HTTP/1.1\r\nHost: x\r\n\r\n");
            auto reply = client.Read(30s);
            return std::pair{reply, std::chrono::steady_clock::now() - began};
        }));
    }

    // The terminal hears the run all along: how many pushes, and whether none was late.
    auto heard = std::async(std::launch::async, [&terminal, locked, kInTime] {
        std::size_t count = 0;
        while (std::chrono::steady_clock::now() - locked < 10s) {
            if (!terminal->Next(kInTime)) {
                return std::pair{count, false};  // a gap longer than kInTime, or it ended
            }
            ++count;
        }
        return std::pair{count, true};
    });
    std::this_thread::sleep_for(500ms);  // the status requests are in flight
    std::size_t probes = 0;
    while (std::chrono::steady_clock::now() - locked < 9s) {
        for (const char* target : {"/", "/api/languages"}) {
            SCOPED_TRACE(target);
            const auto began = std::chrono::steady_clock::now();
            HttpClient client(a->port());
            client.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
            auto reply = client.Read(30s);
            const auto took = std::chrono::steady_clock::now() - began;
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->status, 200);
            EXPECT_LT(took, kInTime);
            ++probes;
        }
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_GE(probes, 10u);
    const auto [pushes, noGap] = heard.get();
    EXPECT_TRUE(noGap) << "a gap after " << pushes << " pushes";
    EXPECT_GE(pushes, 20u);  // five a second
    for (auto& each : statuses) {
        auto [reply, took] = each.get();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 503);
        EXPECT_EQ(reply->body, "Database unavailable\n");
        EXPECT_LT(took, kStatusBound);
    }

    std::this_thread::sleep_until(locked + kLock);
    ASSERT_TRUE(lock->Exec("COMMIT"));
    EXPECT_TRUE(answersAgain(*a));
    ASSERT_TRUE(terminal->Send(R"({"type":"input","content":"stop"})"));
    untilClosing(*terminal);
    EXPECT_NE(finished(*a, id).find(R"("status":"completed")"), std::string::npos);
}

// Far more status requests at once than each I/O thread has database connections: each waits
// for a connection handed on by the lookup before it, and every one gets its own record's
// answer (or its 404), whichever connection served it.
TEST_F(SharedService, ConcurrentStatusRequestsShareEachThreadsConnections) {
    auto a = instance();
    const std::string id = submit(*a, R"~({"language":"python","code":"print(1)"})~");
    ASSERT_NE(finished(*a, id).find(R"("status":"completed")"), std::string::npos);
    constexpr int kClients = 48;
    constexpr int kEach = 25;
    std::vector<std::future<std::string>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::async(std::launch::async, [&a, &id, c] {
            HttpClient client(a->port());
            for (int i = 0; i < kEach; ++i) {
                // Every other client asks for a record that is not there.
                const bool known = c % 2 == 0;
                const std::string asked = known ? id : "missing-" + std::to_string(c);
                auto reply = client.Request("GET", "/api/status/" + asked);
                if (!reply) {
                    return "no reply to " + asked;
                }
                const std::string expected = known ? R"({"id":")" + id +
                                                         R"(","status":"completed"})"
                                                         "\n"
                                                   : std::string("Submission not found\n");
                if (reply->status != (known ? 200 : 404) || reply->body != expected) {
                    return std::to_string(reply->status) + " " + reply->body;
                }
            }
            return std::string();
        }));
    }
    for (auto& client : clients) {
        EXPECT_EQ(client.get(), "");
    }
}

// A statement the database refuses on a status lookup's own connection (here: the plan it
// prepared no longer fits, after another instance changed the table) fails that lookup alone;
// the connection is replaced, not kept to fail every lookup after it.
TEST_F(SharedService, AStatusConnectionWhosePlanWasRefusedIsReplaced) {
    auto a = instance();
    const std::string id = submit(*a, R"~({"language":"python","code":"print(1)"})~");
    ASSERT_NE(finished(*a, id).find(R"("status":"completed")"), std::string::npos);
    HttpClient client(a->port());  // one connection: one I/O thread, its lane's connections
    ASSERT_EQ(client.Request("GET", "/api/status/" + id)->status, 200);
    cluster_->Sql("ALTER TABLE tavrel_submissions ALTER COLUMN status TYPE varchar");
    int refused = 0;
    for (int i = 0; i < 10; ++i) {
        auto reply = client.Request("GET", "/api/status/" + id);
        ASSERT_TRUE(reply.has_value());
        refused += reply->status == 503 ? 1 : 0;
        if (i >= 5) {
            EXPECT_EQ(reply->status, 200) << reply->body;
        }
    }
    EXPECT_LE(refused, 2);  // at most once per connection the lane had
}

// Past the bound on store calls waiting for a thread, whatever needs the database is refused at
// once with 503 "Database busy" (a submit counted as refused so), and the rest still answers.
TEST_F(SharedService, PastTheWaitingBoundStoreCallsAreRefusedAtOnce) {
    auto a = ServerProcess::StartListening({{"DATABASE_URL", cluster_->Url()},
                                            {"CONCURRENT_EXECUTIONS", "1"},
                                            {"DATABASE_CALL_THREADS", "1"},
                                            {"DATABASE_CALLS_WAITING", "1"}});
    auto lock = lockTable("tavrel_submissions");
    ASSERT_TRUE(lock);
    auto result = [&a](const std::string& id) {
        return std::async(std::launch::async, [&a, id] {
            HttpClient client(a->port());
            client.Send("GET /api/result/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n");
            return client.Read(30s);
        });
    };
    // The one thread waits on the lock (for at most 5 s from now), then one call waits for it.
    auto running = result("missing-1");
    std::this_thread::sleep_for(1s);
    auto waiting = result("missing-2");
    std::this_thread::sleep_for(500ms);

    const std::string handshake =
        "GET /api/ws/terminal/missing-3 HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
        "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    const std::string body = R"~({"language":"python","code":"print(1)"})~";
    const std::string submit =
        "POST /api/submit HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    const struct {
        std::string request;
        int status;
        std::string body;  // a prefix of it
    } cases[] = {
        {"GET /api/status/missing-3 HTTP/1.1\r\nHost: x\r\n\r\n", 503, "Database busy\n"},
        {"GET /api/result/missing-3 HTTP/1.1\r\nHost: x\r\n\r\n", 503, "Database busy\n"},
        {handshake, 503, "Database busy\n"},
        {submit, 503, "Database busy\n"},
        {"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n", 503,
         R"({"problem":"database busy","status":"unavailable","time":")"},
        {"GET /api/languages HTTP/1.1\r\nHost: x\r\n\r\n", 200, R"([{"id":")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
        const auto began = std::chrono::steady_clock::now();
        HttpClient client(a->port());
        client.Send(c.request);
        auto reply = client.Read(30s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);  // at once, not after the lock
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body.substr(0, c.body.size()), c.body);
    }
    // A scrape the store cannot answer still shows this instance's counts.
    auto metrics = request(*a, "GET", "/metrics");
    ASSERT_TRUE(metrics.has_value());
    EXPECT_EQ(metrics->status, 200);
    EXPECT_NE(metrics->body.find("tavrel_submissions_refused_total{reason=\"database_busy\"} 1\n"),
              std::string::npos)
        << metrics->body;

    for (auto* held : {&running, &waiting}) {
        auto reply = held->get();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 503);
        EXPECT_EQ(reply->body, "Database unavailable\n");
    }
    ASSERT_TRUE(lock->Exec("COMMIT"));
    EXPECT_TRUE(answersAgain(*a));
}

// Input typed for a run on another instance is published off the terminal's I/O thread, in the
// order typed: while the relay waits on a locked table, the terminal still hears the run, and
// the program then reads the lines in their order.
TEST_F(SharedService, RelayedInputWaitsOffTheTerminalsThreadAndKeepsItsOrder) {
    auto a = instance();
    auto b = instance();
    // Prints a line every 200 ms until it reads one, then tells what it read.
    const std::string id = submit(
        *a,
        R"({"language":"python","code":"import select, sys\ni = 0\nwhile not select.select([sys.stdin], [], [], 0.2)[0]:\n    print(i, flush=True)\n    i += 1\nfirst = sys.stdin.readline()\nsecond = sys.stdin.readline()\nprint('read', len(first), second.strip(), flush=True)\n"})");
    const std::size_t runner = runnerOf({a.get(), b.get()}, id);
    ServerProcess& other = runner == 0 ? *b : *a;
    WsClient terminal(other.port(), "/api/ws/terminal/" + id);
    ASSERT_TRUE(hearsOutput(terminal));

    // A line this long goes through tavrel_messages, which is locked for less than a database
    // call's bound: its relay waits, and then goes through.
    constexpr auto kLock = 4s;
    constexpr auto kInTime = 2s;
    auto lock = lockTable("tavrel_messages");
    ASSERT_TRUE(lock);
    const auto locked = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        terminal.Send(R"({"type":"input","content":")" + std::string(10000, 'x') + R"("})"));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(terminal.Send(R"({"type":"input","content":"end"})"));
    std::size_t heard = 0;
    while (std::chrono::steady_clock::now() - locked < kLock - 500ms) {
        ASSERT_TRUE(terminal.Next(kInTime)) << "a gap after " << heard << " pushes";
        ++heard;
    }
    std::this_thread::sleep_until(locked + kLock);
    ASSERT_TRUE(lock->Exec("COMMIT"));
    const auto rest = untilClosing(terminal);
    EXPECT_NE(testing::JoinedOutput(rest).find(R"(read 10001 end\n)"), std::string::npos)
        << testing::JoinedOutput(rest);
}

// A run on a terminal keeps its terminal when another instance runs it, and what a terminal on
// a third party's instance sends reaches it as sent: the size, keys, end of file and Ctrl+C.
TEST_F(SharedService, ATerminalRunTakesSizesKeysAndEndOfFileFromAnotherInstance) {
    auto a = instance();
    auto b = instance();
    const std::string id =
        submit(*a, R"({"language":"python","tty":true,"ttyCols":100,"ttyRows":30,"code":")"
                   R"(import signal, subprocess, sys, time\nshown = []\ndef show(*_):\n)"
                   R"(    size = subprocess.run(['stty', 'size'], capture_output=True).stdout\n)"
                   R"(    if size not in shown:\n        shown.append(size)\n)"
                   R"(        print(size.decode(), end='', flush=True)\n)"
                   R"(signal.signal(signal.SIGWINCH, show)\ntime.sleep(1)\nshow()\n)"
                   R"(print(repr(sys.stdin.read()), flush=True)\ntime.sleep(60)\n"})");
    const std::size_t runner = runnerOf({a.get(), b.get()}, id);
    ServerProcess& other = runner == 0 ? *b : *a;
    WsClient terminal(other.port(), "/api/ws/terminal/" + id);
    std::vector<std::string> messages;
    // Reads until the output holds `text`; false when the run ended or a minute passed first.
    const auto hears = [&](const std::string& text) {
        while (testing::JoinedOutput(messages).find(text) == std::string::npos) {
            auto message = terminal.Next(60s);
            if (!message) {
                return false;
            }
            messages.push_back(*message);
        }
        return true;
    };
    ASSERT_TRUE(hears(R"(30 100\r\n)")) << testing::JoinedOutput(messages);
    ASSERT_TRUE(terminal.Send(R"({"type":"resize","cols":132,"rows":43})"));
    ASSERT_TRUE(hears(R"(43 132\r\n)")) << testing::JoinedOutput(messages);
    // The first end of file ends the read of "ab", the second is the end of input.
    for (const char* message :
         {R"({"type":"keys","content":"ab"})", R"({"type":"eof"})", R"({"type":"eof"})"}) {
        ASSERT_TRUE(terminal.Send(message));
    }
    ASSERT_TRUE(hears(R"('ab'\r\n)")) << testing::JoinedOutput(messages);
    ASSERT_TRUE(terminal.Send(R"({"type":"keys","content":"\u0003"})"));
    const std::string result = finished(*a, id);
    EXPECT_NE(result.find(R"("exitCode":130,)"), std::string::npos) << result;
    EXPECT_NE(result.find(R"(KeyboardInterrupt\r\n)"), std::string::npos) << result;
}

// A batch on one instance, run on either: each item admitted through the database as a single
// submit is, in order; the arguments kept in the record reach the program where it runs, and a
// record without them shows none.
TEST_F(SharedService, ABatchWithArgumentsIsStoredAndRunAnywhere) {
    auto a = instance(2);
    auto b = instance(2);
    const std::string withArgs =
        R"~({"language":"python","code":"import sys\nprint(repr(sys.argv[1:]))",)~"
        R"~("args":["a b","$(x) *","",""]})~";
    auto reply =
        request(*a, "POST", "/api/submit/batch",
                "[" + withArgs + R"~(,{"language":"python","code":""},)~" + withArgs +
                    R"~(,{"language":"python","code":"print(1)","args":"x"},)~" + withArgs + "]");
    ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    std::vector<std::string> ids;
    const std::regex accepted(R"~(\{"id":"([^"]+)","status":"queued",)~");
    for (std::sregex_iterator it(reply->body.begin(), reply->body.end(), accepted), end; it != end;
         ++it) {
        ids.push_back((*it)[1]);
    }
    ASSERT_EQ(ids.size(), 3u) << reply->body;
    EXPECT_NE(reply->body.find(R"~(},{"error":"Code cannot be empty"},{"id":")~"),
              std::string::npos)
        << reply->body;
    EXPECT_NE(reply->body.find(R"~(},{"error":"\"args\" must be a list of at most 64 strings, )~"
                               R"~(not string"},{"id":")~"),
              std::string::npos)
        << reply->body;
    for (const auto& id : ids) {
        const std::string result = finished(*a, id, 120s);
        EXPECT_NE(result.find(R"~("args":["a b","$(x) *","",""],"status":"completed")~"),
                  std::string::npos)
            << result;
        EXPECT_NE(result.find(R"~("output":"['a b', '$(x) *', '', '']\n")~"), std::string::npos)
            << result;
    }
    const std::string plain =
        finished(*b, submit(*a, R"~({"language":"python","code":"print(1)"})~"));
    EXPECT_EQ(plain.find("\"args\""), std::string::npos) << plain;
}

// Files kept in the database reach the program byte for byte (a NUL too) on whichever instance
// runs it; no reply shows them.
TEST_F(SharedService, FilesAreStoredAndRunAnywhere) {
    auto a = instance(2);
    auto b = instance(2);
    const std::string withFiles =
        R"~({"language":"python","code":"from pkg import mod\nprint(mod.x, mod.data())",)~"
        R"~("files":[{"name":"pkg/__init__.py","content":""},)~"
        R"~({"name":"pkg/mod.py","content":"x = 'from a file'\n)~"
        R"~(def data():\n    return open('pkg/data.bin', 'rb').read()\n"},)~"
        R"~({"name":"pkg/data.bin","content":"a\u0000b"}]})~";
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(submit(*a, withFiles));
    }
    for (const auto& id : ids) {
        const std::string result = finished(*b, id, 120s);
        EXPECT_NE(result.find(R"~("output":"from a file b'a\\x00b'\n","executionTime")~"),
                  std::string::npos)
            << result;
        EXPECT_EQ(result.find("\"files\""), std::string::npos) << result;
        EXPECT_EQ(result.find("pkg/mod.py"), std::string::npos) << result;
    }
}

// Test cases submitted on one instance run on either from what the database keeps, and their
// results read back byte for byte the same on both, an output that is not UTF-8 as the instance
// that ran it writes it from memory: each bad byte a \ufffd escape, a real U+FFFD as itself.
TEST_F(SharedService, TestCasesAreStoredAndRunAnywhere) {
    auto a = instance(2);
    auto b = instance(2);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(
            submit(*a, R"~({"language":"python","code":"import sys\nn = int(input())\n)~"
                       R"~(sys.stdout.buffer.write(b'\\xff\\x00\\x1b\\xef\\xbf\\xbd' if n == 1 )~"
                       R"~(else b'%d\\n' % (n * 2))",)~"
                       R"~("testCases":[{"input":"21","expectedOutput":"42"},)~"
                       R"~({"input":"x"},{"input":"1","expectedOutput":"3"}]})~"));
    }
    for (const auto& id : ids) {
        const std::string result = finished(*a, id, 120s);
        EXPECT_NE(result.find(R"~("status":"failed",)~"), std::string::npos) << result;
        EXPECT_NE(result.find(R"~("output":"case 1: passed\ncase 2: error\ncase 3: failed\n")~"),
                  std::string::npos)
            << result;
        EXPECT_NE(result.find(R"~(,"testResults":[{"status":"passed","exitCode":0,)~"),
                  std::string::npos)
            << result;
        EXPECT_NE(result.find(R"~("output":"42\n"},{"status":"error","exitCode":1,)~"),
                  std::string::npos)
            << result;
        EXPECT_NE(result.find("\"output\":\"\\ufffd\\u0000\\u001b\xef\xbf\xbd\"}]"),
                  std::string::npos)
            << result;
        EXPECT_EQ(finished(*b, id), result);
    }
}

TEST_F(SharedService, AnUnreachableDatabaseAtStartUpIsFatal) {
    ServerProcess process({{"PORT", std::to_string(testing::FreePort())},
                           {"DATABASE_URL", "host=/nonexistent/socket/dir port=5 user=x"}});
    EXPECT_EQ(process.WaitExit(20s), 1);
    EXPECT_TRUE(process.WaitForLog("Cannot use the database: ", 0ms));
}

}  // namespace
}  // namespace tavrel::cluster
