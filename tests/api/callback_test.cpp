// Result callbacks ("callbackUrl"), end to end: REST in, real containers, and a real HTTP server
// of the test's own that the service POSTs each result to; and the refusals at the door.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api_calls.hpp"
#include "api_service.hpp"
#include "callback_receiver.hpp"
#include "http_client.hpp"
#include "models/json_writer.hpp"
#include "pg_cluster.hpp"

namespace tavrel::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiService;
using testing::CallbackReceiver;
using testing::HttpClient;

std::string submitBody(const std::string& code, const std::string& callbackUrl,
                       const std::string& more = "") {
    std::string body = R"({"language":"python","code":)";
    models::AppendJSONString(body, code);
    body += R"(,"callbackUrl":)";
    models::AppendJSONString(body, callbackUrl);
    return body + more + "}";
}

std::string signatureOf(const std::string& secret, const std::string& body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
    std::string hex = "sha256=";
    for (unsigned int i = 0; i < length; ++i) {
        hex += "0123456789abcdef"[digest[i] >> 4];
        hex += "0123456789abcdef"[digest[i] & 15];
    }
    return hex;
}

// Each final status reaches the receiver once, as the exact bytes GET /api/result answers,
// signed; the record's replies never show the URL.
TEST(CallbackRun, EachEndPostsTheResultBytes) {
    CallbackReceiver receiver;
    ApiService service({.workers = 2, .adjust = [](config::Config& c) {
                            c.Callbacks.Hosts = config::ParseCallbackHosts("127.0.0.1");
                            c.Callbacks.Secret = "callback-secret";
                        }});
    const struct {
        std::string code;
        std::string more;
        std::string status;
    } cases[] = {
        {"print('hi')", "", "completed"},
        {"import sys\nsys.exit(3)", "", "failed"},
        {"while True: pass", R"(,"limits":{"timeSeconds":0.5})", "failed"},
        {"print(", "", "failed"},
    };
    const std::string url = receiver.Url("127.0.0.1", "/hook?run=1");
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        ids.push_back(testing::SubmittedId(service.port(), submitBody(c.code, url, c.more)));
    }
    const auto received = receiver.WaitFor(std::size(cases), 120s);
    ASSERT_EQ(received.size(), std::size(cases));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(receiver.Received().size(), std::size(cases));  // once each
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].code);
        HttpClient client(service.port());
        const auto result = client.Request("GET", "/api/result/" + ids[i]);
        ASSERT_TRUE(result && result->status == 200);
        EXPECT_NE(result->body.find(R"("status":")" + cases[i].status + "\""), std::string::npos)
            << result->body;
        EXPECT_EQ(result->body.find("hook"), std::string::npos) << result->body;
        const auto sent = std::find_if(received.begin(), received.end(), [&](const auto& r) {
            return r.body.find(R"("id":")" + ids[i] + "\"") != std::string::npos;
        });
        ASSERT_NE(sent, received.end());
        EXPECT_EQ(sent->body, result->body);
        EXPECT_EQ(sent->method, "POST");
        EXPECT_EQ(sent->target, "/hook?run=1");
        EXPECT_EQ(sent->contentType, "application/json");
        EXPECT_EQ(sent->signature, signatureOf("callback-secret", result->body));
    }
}

// Refused with 400 before anything is stored: the text names callbackUrl (a value that is no
// string is refused as any other malformed member is); without CALLBACK_HOSTS every callbackUrl
// is refused alike. An empty one is none.
TEST(CallbackRun, RefusedAtTheDoor) {
    const struct {
        std::string hosts;
        std::string member;
        int status;
        std::string body;
    } cases[] = {
        {"127.0.0.1", R"("http://10.0.0.1/")", 400,
         "callbackUrl names a host this service does not call back\n"},
        {"hooks.example.com", R"("http://localhost:1/")", 400,
         "callbackUrl names a host this service does not call back\n"},
        {"127.0.0.1", R"("ftp://127.0.0.1/")", 400,
         "callbackUrl must be an http or https URL with a host\n"},
        {"127.0.0.1", R"("not a url")", 400,
         "callbackUrl must be an http or https URL with a host\n"},
        {"127.0.0.1", "5", 400, "Invalid request format\n"},
        {"", R"("http://127.0.0.1/")", 400, "callbackUrl is not accepted by this service\n"},
        {"", R"("ftp://x/")", 400, "callbackUrl is not accepted by this service\n"},
        {"", R"("")", 200, ""},
        {"127.0.0.1", R"("http://127.0.0.1:1/")", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hosts + " " + c.member);
        ApiService service({.adjust = [&](config::Config& config) {
            config.Callbacks.Hosts = config::ParseCallbackHosts(c.hosts);
        }});
        HttpClient client(service.port());
        const auto reply = client.Request(
            "POST", "/api/submit", "",
            R"~({"id":"x","language":"python","code":"print(1)","callbackUrl":)~" + c.member + "}");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (c.status != 200) {
            EXPECT_EQ(reply->body, c.body);
        }
        EXPECT_EQ(service.executor().GetSubmission("x").second, c.status == 200);
    }
}

// With a shared database the delivery is a row written with the record's end, and it outlives
// the instance that ran the record: one instance makes the first attempt (500) and stops, a
// claim held by an instance that died holds the row until it lapses, and then another instance
// delivers the result it reads from the database; the row is gone after.
TEST(CallbackRun, SharedDatabaseDeliveryOutlivesItsInstance) {
    testing::PgCluster cluster;
    CallbackReceiver receiver({500, 200});
    auto shared = [&](std::int64_t workers) {
        return std::make_unique<ApiService>(testing::ApiServiceOptions{
            .workers = workers, .adjust = [&](config::Config& c) {
                c.Database.URL = cluster.Url();
                c.Callbacks.Hosts = config::ParseCallbackHosts("127.0.0.1");
                c.Callbacks.RetryDelays = {3s};
            }});
    };
    const auto row = [&] {
        return cluster.Sql(
            "SELECT c.attempts, c.claimed_by IS NULL, s.status, convert_from(c.url, 'UTF8') "
            "FROM tavrel_callbacks c "
            "JOIN tavrel_submissions s ON s.seq = c.submission");
    };
    auto first = shared(1);
    const std::string id =
        testing::SubmittedId(first->port(), submitBody("print('shared')", receiver.Url()));
    // Without a callbackUrl: no row, ever.
    testing::SubmittedId(first->port(), R"~({"language":"python","code":"print(2)"})~");
    ASSERT_EQ(receiver.WaitFor(1, 120s).size(), 1u);
    const std::string retried = "1|t|completed|" + receiver.Url() + "\n";
    for (int i = 0; i < 100 && row() != retried; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(row(), retried);
    first.reset();
    // The claim of an instance that died in the middle of an attempt.
    cluster.Sql(
        "UPDATE tavrel_callbacks SET claimed_by = 'gone', "
        "claimed_until = now() + interval '2 seconds', next_at = now()");
    const auto start = std::chrono::steady_clock::now();
    auto second = shared(0);
    const auto received = receiver.WaitFor(2, 30s);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_GE(std::chrono::duration<double>(received[1].at - start).count(), 1.5);
    HttpClient client(second->port());
    const auto result = client.Request("GET", "/api/result/" + id);
    ASSERT_TRUE(result && result->status == 200);
    EXPECT_EQ(received[1].body, result->body);
    EXPECT_EQ(received[0].body, result->body);
    for (int i = 0; i < 100 && !row().empty(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(row(), "");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(receiver.Received().size(), 2u);
}

// A callback row names the record that ended, not its id: once a resubmit under the same id
// replaces that record, its pending retry is dropped instead of carrying the newer record's
// result to the first record's URL.
TEST(CallbackRun, SharedDatabaseRetryDroppedOnceItsRecordIsReplaced) {
    testing::PgCluster cluster;
    CallbackReceiver receiver({500, 200});
    ApiService service({.workers = 1, .adjust = [&](config::Config& c) {
                            c.Database.URL = cluster.Url();
                            c.Callbacks.Hosts = config::ParseCallbackHosts("127.0.0.1");
                            c.Callbacks.RetryDelays = {2s};
                        }});
    const std::string id = testing::SubmittedId(
        service.port(), submitBody("print('first')", receiver.Url(), R"(,"id":"job")"));
    ASSERT_EQ(id, "job");
    ASSERT_EQ(receiver.WaitFor(1, 120s).size(), 1u);
    EXPECT_NE(receiver.Received()[0].body.find("first"), std::string::npos);
    testing::SubmittedId(service.port(),
                         R"~({"id":"job","language":"python","code":"print('second')"})~");
    HttpClient client(service.port());
    const auto secondEnded = [&] {
        const auto result = client.Request("GET", "/api/result/job");
        return result && result->status == 200 &&
               result->body.find("second") != std::string::npos &&
               result->body.find(R"("status":"completed")") != std::string::npos;
    };
    for (int i = 0; i < 600 && !secondEnded(); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(secondEnded());
    // The retry comes due 2 s after the first attempt and finds its record replaced.
    for (int i = 0; i < 200 && cluster.Sql("SELECT count(*) FROM tavrel_callbacks") != "0\n"; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(cluster.Sql("SELECT count(*) FROM tavrel_callbacks"), "0\n");
    EXPECT_EQ(receiver.Received().size(), 1u);
}

}  // namespace
}  // namespace tavrel::api
