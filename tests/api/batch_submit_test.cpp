// POST /api/submit/batch over a real socket: each item decoded and admitted as a single submit,
// the replies in order, a body that is not a list (or too long a one) refused whole.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "api_service.hpp"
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
    auto three =
        client.Request("POST", "/api/submit/batch", "", "[" + kPrint + "," + kPrint + ",null]");
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(acceptedIds(three->body).size(), 2u) << three->body;
    EXPECT_NE(three->body.find(R"~({"error":"Code cannot be empty"}])~"), std::string::npos);
}

// Admission as for single submits: the token, the per-client bound (the item past it gets the
// single submit's 429 message) and a full queue (the item waits for room, then is accepted).
TEST(BatchSubmit, ItemsAreAdmittedAsSingleSubmitsAre) {
    ApiService service({.queueCapacity = 2, .workers = 1, .adjust = [](config::Config& config) {
                            config.Server.AuthTokens = {"alpha", "beta"};
                            config.Executor.MaxPendingPerClient = 3;
                        }});
    HttpClient client(service.port());
    const std::string sleep = R"~({"language":"python","code":"import time\ntime.sleep(2)"})~";
    const std::string body = "[" + sleep + "," + sleep + "," + sleep + "," + sleep + "]";
    auto unauthorized = client.Request("POST", "/api/submit/batch", "", body);
    ASSERT_TRUE(unauthorized.has_value());
    EXPECT_EQ(unauthorized->status, 401);
    EXPECT_EQ(queued(service), 0u);

    // Three fit the client's bound (the first still runs when the fourth comes); the queue of two
    // has the third wait for the worker to take the first, unless it has taken it already.
    const auto began = std::chrono::steady_clock::now();
    auto reply =
        client.Request("POST", "/api/submit/batch", "Authorization: Bearer alpha\r\n", body);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(acceptedIds(reply->body).size(), 3u) << reply->body;
    HttpClient single(service.port());
    auto past = single.Request("POST", "/api/submit", "Authorization: Bearer alpha\r\n", kPrint);
    ASSERT_TRUE(past.has_value());
    ASSERT_EQ(past->status, 429) << past->body;
    std::string message = past->body.substr(0, past->body.size() - 1);
    EXPECT_TRUE(reply->body.ends_with(R"~(,{"error":")~" + message + "\"}]\n")) << reply->body;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

}  // namespace
}  // namespace tavrel::api
