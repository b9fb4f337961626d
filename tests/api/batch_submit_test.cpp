// POST /api/submit/batch over a real socket: each item decoded and admitted as a single submit,
// the replies in order, a body that is not a list (or too long a one) refused whole.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api_service.hpp"
#include "exposition_parser.hpp"
#include "http_client.hpp"

namespace tavrel::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiService;
using testing::HttpClient;

const std::string kPrint = R"~({"language":"python","code":"print(1)"})~";

// The ids of the accepted replies in `reply`, in order.
std::vector<std::string> acceptedIds(const std::string& reply) {
    std::vector<std::string> ids;
    const std::regex accepted(
        R"~(\{"id":"([^"]+)","status":"queued","message":"Code submission accepted and queued for execution"\})~");
    for (std::sregex_iterator it(reply.begin(), reply.end(), accepted), end; it != end; ++it) {
        ids.push_back((*it)[1]);
    }
    return ids;
}

std::size_t queued(ApiService& service) {
    return service.executor().Store().QueueDepth().value();
}

TEST(BatchSubmit, EachItemIsASubmitOfItsOwnAndTheRepliesKeepTheOrder) {
    ApiService service({.queueCapacity = 10});
    HttpClient client(service.port());
    // Limits refused by the decoder and, past the row's bound, by their resolution: each answered
    // with the single submit's text.
    const struct {
        std::string item;
        std::string message;
    } badLimits[] = {
        {R"~({"language":"python","code":"print(4)","limits":{"timeSeconds":0}})~",
         "limits.timeSeconds must be a number greater than 0"},
        {R"~({"language":"python","code":"print(5)","limits":{"processes":21}})~",
         "limits.processes must be at most 20"},
    };
    std::string limitErrors;
    for (const auto& bad : badLimits) {
        auto single = client.Request("POST", "/api/submit", "", bad.item);
        ASSERT_TRUE(single.has_value());
        EXPECT_EQ(single->status, 400);
        EXPECT_EQ(single->body, bad.message + "\n");
        limitErrors += R"~({"error":")~" + bad.message + "\"},";
    }
    auto reply = client.Request(
        "POST", "/api/submit/batch", "",
        " [" + kPrint + ",\n" + R"~({"language":"python","code":"","args":["x"]})~" + "," +
            R"~({"id":"mine","language":"python","code":"print(2)","args":["a b",""]})~" + "," +
            R"~({"language":"python","code":"print(3)","args":[1]})~" + "," + badLimits[0].item +
            "," + badLimits[1].item + "," + kPrint + "] ");
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->Get("Content-Type"), "application/json");
    const auto ids = acceptedIds(reply->body);
    ASSERT_EQ(ids.size(), 3u) << reply->body;
    const std::string accepted =
        R"~(","status":"queued","message":"Code submission accepted and queued for execution"})~";
    EXPECT_EQ(
        reply->body,
        R"~([{"id":")~" + ids[0] + accepted + R"~(,{"error":"Code cannot be empty"},)~" +
            R"~({"id":"mine)~" + accepted +
            R"~(,{"error":"\"args\" must be a list of at most 64 strings, not number items"},)~" +
            limitErrors + R"~({"id":")~" + ids[2] + accepted + "]\n");
    EXPECT_EQ(ids[1], "mine");
    EXPECT_EQ(queued(service), 3u);
    auto [mine, found] = service.executor().GetSubmission("mine");
    ASSERT_TRUE(found);
    EXPECT_EQ(mine->Snapshot().Args, (std::vector<std::string>{"a b", ""}));
}

// Not a list, or a longer one than MAX_BATCH: 400 and nothing stored. An empty list is a batch
// of no submits: its reply is the empty list.
TEST(BatchSubmit, WhatIsNotABatchIsRefusedWhole) {
    ApiService service({.queueCapacity = 10,
                        .adjust = [](config::Config& config) { config.Server.MaxBatch = 3; }});
    const std::string refused = "Batch must be a JSON list of at most 3 submit requests\n";
    const struct {
        std::string name;
        std::string body;
        int status;
        std::string reply;
    } cases[] = {
        {"an object", kPrint, 400, refused},
        {"nothing", "", 400, refused},
        {"a string", R"~("[]")~", 400, refused},
        {"a list cut short", "[" + kPrint + "," + kPrint, 400, refused},
        {"an empty item", "[" + kPrint + ",,]", 400, refused},
        {"a missing comma", "[" + kPrint + " " + kPrint + "]", 400, refused},
        {"text after an item", "[" + kPrint + "garbage]", 400, refused},
        {"a comma at the end", "[" + kPrint + ", 5 ,]", 400, refused},
        {"text after the list", "[" + kPrint + "] x", 400, refused},
        {"four items", "[" + kPrint + "," + kPrint + "," + kPrint + "," + kPrint + "]", 400,
         refused},
        {"an empty list", " [ ] ", 200, "[]\n"},
    };
    HttpClient client(service.port());
    for (const auto& c : cases) {
        auto reply = client.Request("POST", "/api/submit/batch", "", c.body);
        ASSERT_TRUE(reply.has_value()) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
        EXPECT_EQ(reply->body, c.reply) << c.name;
    }
    EXPECT_EQ(queued(service), 0u);
    // A body as long as the server takes, of items far past the bound: refused without reading
    // them all as items.
    std::string zeros = "[0";
    zeros.reserve(std::size_t{64} << 20);
    while (zeros.size() < (std::size_t{64} << 20) - 2) {
        zeros += ",0";
    }
    zeros += ']';
    const auto began = std::chrono::steady_clock::now();
    auto huge = client.Request("POST", "/api/submit/batch", "", zeros);
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(huge->status, 400);
    EXPECT_EQ(huge->body, refused);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    // Items that are JSON values but not submits are refused one by one, as single submits.
    auto items = client.Request("POST", "/api/submit/batch", "", "[null , 5 ,[" + kPrint + "]]");
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(items->status, 200);
    EXPECT_EQ(items->body, R"~([{"error":"Code cannot be empty"},)~"
                           R"~({"error":"Invalid request format"},)~"
                           R"~({"error":"Invalid request format"}])~"
                           "\n");
    EXPECT_EQ(queued(service), 0u);
}

// A client that has gone by the time an item's turn comes: that item and the rest are not
// stored, and nothing is answered.
TEST(BatchSubmit, AClientGoneStopsTheBatch) {
    ApiService service({.queueCapacity = 10});
    const std::string body = "[" + kPrint + "," + kPrint + "," + kPrint + "]";
    const std::string request = "POST /api/submit/batch HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(service.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Corked, the request's last bytes and the end of the client's side leave in one segment:
    // the server has the FIN before it can begin the first item.
    const int on = 1;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    char reply[256];
    const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
    ::close(fd);
    EXPECT_EQ(got, 0) << std::string(reply, got > 0 ? static_cast<std::size_t>(got) : 0);
    EXPECT_EQ(queued(service), 0u);
    EXPECT_EQ(service.executor().Metrics().AcceptedCount(), 0u);
}

// Admission as for single submits: the token, a full queue (the item waits for room while the
// worker is busy, and so does the reply) and the per-client bound (the item past it gets the single
// submit's 429 message); each item counted in the metrics as a single submit is.
TEST(BatchSubmit, ItemsAreAdmittedAsSingleSubmitsAre) {
    ApiService service(
        {.queueCapacity = 2, .timeouts = 60s, .workers = 1, .adjust = [](config::Config& config) {
             config.Server.AuthTokens = {"alpha", "beta"};
             config.Executor.MaxPendingPerClient = 3;
         }});
    const std::string alpha = "Authorization: Bearer alpha\r\n";
    const std::string sleep = R"~({"language":"python","code":"import time\ntime.sleep(1)"})~";
    const std::string body = "[" + sleep + "," + sleep + "," + sleep + "," + sleep + "]";
    HttpClient client(service.port());
    auto unauthorized = client.Request("POST", "/api/submit/batch", "", body);
    ASSERT_TRUE(unauthorized.has_value());
    EXPECT_EQ(unauthorized->status, 401);
    EXPECT_EQ(queued(service), 0u);

    // Another client's run holds the one worker for a few seconds.
    auto started = client.Request(
        "POST", "/api/submit", "Authorization: Bearer beta\r\n",
        R"~({"id":"busy","language":"python","code":"import time\ntime.sleep(4)"})~");
    ASSERT_TRUE(started && started->status == 200);
    auto [busy, found] = service.executor().GetSubmission("busy");
    ASSERT_TRUE(found);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (busy->Snapshot().StartedAt.IsZero() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(busy->Snapshot().StartedAt.IsZero());

    // The first two fill the queue; the third waits until the worker is free and takes the
    // first; the fourth is past alpha's bound of three (the first still runs).
    auto batch = std::async(std::launch::async, [&] {
        HttpClient batchClient(service.port());
        // Read with a bound of its own: the wait for the worker may be long on a loaded host.
        batchClient.Send("POST /api/submit/batch HTTP/1.1\r\nHost: x\r\n" + alpha +
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return batchClient.Read(60s);
    });
    EXPECT_EQ(batch.wait_for(1500ms), std::future_status::timeout);
    EXPECT_EQ(queued(service), 2u);
    EXPECT_TRUE(busy->Snapshot().CompletedAt.IsZero());
    auto reply = batch.get();
    EXPECT_FALSE(busy->Snapshot().CompletedAt.IsZero());  // no reply before the slot freed
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(acceptedIds(reply->body).size(), 3u) << reply->body;
    auto past = client.Request("POST", "/api/submit", alpha, kPrint);
    ASSERT_TRUE(past.has_value());
    ASSERT_EQ(past->status, 429) << past->body;
    std::string message = past->body.substr(0, past->body.size() - 1);
    EXPECT_TRUE(reply->body.ends_with(R"~(,{"error":")~" + message + "\"}]\n")) << reply->body;

    // Counted one by one: the busy run and three items accepted; the fourth item and the single
    // submit past the bound refused for it, the batch without a token once.
    auto scraped = client.Request("GET", "/metrics", alpha);
    ASSERT_TRUE(scraped && scraped->status == 200);
    const auto metrics = testing::ParseExposition(scraped->body);
    EXPECT_EQ(metrics.Value("tavrel_submissions_accepted_total"), 4.0);
    EXPECT_EQ(metrics.Value(R"(tavrel_submissions_refused_total{reason="client_limit"})"), 2.0);
    EXPECT_EQ(metrics.Value(R"(tavrel_submissions_refused_total{reason="unauthorized"})"), 1.0);
    EXPECT_EQ(metrics.Value(R"(tavrel_submissions_refused_total{reason="busy"})"), 0.0);
}

}  // namespace
}  // namespace tavrel::api
