#include "callbacks/callback_dispatcher.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "callback_receiver.hpp"
#include "callbacks/memory_schedule.hpp"
#include "log_capture.hpp"

namespace tavrel::callbacks {
namespace {

using namespace std::chrono_literals;
using testing::CallbackReceiver;

// The dispatcher on a schedule in memory; `hosts` is CALLBACK_HOSTS.
struct Deliverers {
    explicit Deliverers(const std::string& hosts, std::vector<std::chrono::nanoseconds> delays = {},
                        std::string secret = {},
                        std::chrono::nanoseconds limit = std::chrono::seconds(10)) {
        config.Hosts = config::ParseCallbackHosts(hosts);
        config.Secret = std::move(secret);
        if (!delays.empty()) {
            config.RetryDelays = std::move(delays);
        }
        config.AttemptLimit = limit;
        auto owned = std::make_unique<MemorySchedule>();
        schedule = owned.get();
        dispatcher = std::make_unique<CallbackDispatcher>(config, std::move(owned));
    }
    // True once every delivery is done with (delivered or given up).
    bool Drained(std::chrono::milliseconds limit = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (schedule->Size() > 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    config::CallbackConfig config;
    MemorySchedule* schedule = nullptr;
    std::unique_ptr<CallbackDispatcher> dispatcher;
};

// The signature as a receiver checks it, by OpenSSL's one-shot HMAC.
std::string expectedSignature(const std::string& secret, const std::string& body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += "0123456789abcdef"[digest[i] >> 4];
        hex += "0123456789abcdef"[digest[i] & 15];
    }
    return "sha256=" + hex;
}

double secondsBetween(std::chrono::steady_clock::time_point a,
                      std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The body goes as it was given, as JSON, signed with the secret when there is one; the logs
// never show the secret, the URL's query or its user information.
TEST(CallbackDispatcher, PostsTheBytesSignedWhenThereIsASecret) {
    const std::string body = "{\"id\":\"a\",\"output\":\"caf\xc3\xa9\\n\\u003c\"}\n";
    for (const std::string secret : {"", "s3cret-key"}) {
        SCOPED_TRACE(secret);
        testing::LogCapture logs;
        CallbackReceiver receiver;
        Deliverers deliverers("127.0.0.1", {}, secret);
        const std::string url =
            "http://user:pw@127.0.0.1:" + std::to_string(receiver.port()) + "/hook?token=abc";
        ASSERT_TRUE(deliverers.schedule->Add("a", url, body));
        const auto received = receiver.WaitFor(1);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].method, "POST");
        EXPECT_EQ(received[0].target, "/hook?token=abc");
        EXPECT_EQ(received[0].contentType, "application/json");
        EXPECT_EQ(received[0].body, body);
        EXPECT_EQ(received[0].signature, secret.empty() ? "" : expectedSignature(secret, body));
        ASSERT_TRUE(deliverers.Drained());
        const std::string shown = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/hook";
        EXPECT_EQ(logs.Count("Callback for a to " + shown +
                             ": attempt 1 answered 200, "
                             "delivered"),
                  1u);
        for (const auto& line : logs.Messages()) {
            EXPECT_EQ(line.find("token"), std::string::npos) << line;
            EXPECT_EQ(line.find("pw"), std::string::npos) << line;
            if (!secret.empty()) {
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
            }
        }
    }
}

// Retried after a 5xx and after no answer in time, on the schedule of delays; any other answer
// ends it at once, and so does the last retry.
TEST(CallbackDispatcher, RetriesOnlyServerErrorsAndSilence) {
    const struct {
        std::vector<int> statuses;
        std::chrono::milliseconds hold;
        std::size_t attempts;
        std::string last;  // the last attempt's log line, after "attempt N "
    } cases[] = {
        {{200}, 0ms, 1, "answered 200, delivered"},
        {{204}, 0ms, 1, "answered 204, delivered"},
        {{404}, 0ms, 1, "answered 404, given up"},
        {{400}, 0ms, 1, "answered 400, given up"},
        {{302}, 0ms, 1, "answered 302, given up"},  // never followed
        {{500, 200}, 0ms, 2, "answered 200, delivered"},
        {{503, 502, 404}, 0ms, 3, "answered 404, given up"},
        {{500}, 0ms, 4, "answered 500, given up"},
        {{200}, 1500ms, 4, "failed (Timeout was reached), given up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.statuses.front()) + " x" + std::to_string(c.attempts));
        testing::LogCapture logs;
        CallbackReceiver receiver(c.statuses, c.hold);
        Deliverers deliverers("127.0.0.1", {50ms, 50ms, 50ms}, {}, 300ms);
        ASSERT_TRUE(deliverers.schedule->Add("r", receiver.Url(), "{}"));
        ASSERT_TRUE(deliverers.Drained());
        // Nothing more comes once it is done with.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(receiver.Received().size(), c.attempts);
        EXPECT_EQ(logs.Count("Callback for r to " + receiver.Url() + ": attempt " +
                             std::to_string(c.attempts) + " " + c.last),
                  1u);
    }
}

// With the service's own delays: a 500, then one second later the attempt that succeeds.
TEST(CallbackDispatcher, FirstRetryASecondLater) {
    testing::LogCapture logs;
    CallbackReceiver receiver({500, 200});
    Deliverers deliverers("127.0.0.1");
    ASSERT_TRUE(deliverers.schedule->Add("s", receiver.Url(), "{}"));
    ASSERT_TRUE(deliverers.Drained());
    const auto received = receiver.Received();
    ASSERT_EQ(received.size(), 2u);
    const double gap = secondsBetween(received[0].at, received[1].at);
    EXPECT_GE(gap, 0.95);
    EXPECT_LT(gap, 2.0);
    EXPECT_EQ(logs.Count("Callback for s to " + receiver.Url() +
                         ": attempt 1 answered 500, retrying in 1s"),
              1u);
}

// The address a name resolves to is checked when the delivery connects: "localhost" resolves to
// loopback addresses, which the ranges do not hold, so no connection is made and the delivery is
// given up; listed by name, it still may not lead to loopback unless a range holds it.
TEST(CallbackDispatcher, ChecksTheResolvedAddressAtConnect) {
    const struct {
        std::string hosts;
        std::size_t connections;
        std::string outcome;
    } cases[] = {
        {"10.0.0.0/8", 0, "refused: no address it resolved to is allowed by CALLBACK_HOSTS ("},
        {"192.168.0.0/16 fd00::/8", 0,
         "refused: no address it resolved to is allowed by CALLBACK_HOSTS ("},
        {"localhost", 0, "refused: no address it resolved to is allowed by CALLBACK_HOSTS ("},
        {"localhost,127.0.0.1/32", 1, "answered 200, delivered"},
        {"127.0.0.0/8", 1, "answered 200, delivered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hosts);
        testing::LogCapture logs;
        CallbackReceiver receiver;
        Deliverers deliverers(c.hosts, {50ms});
        const std::string url = receiver.Url("localhost");
        ASSERT_TRUE(deliverers.schedule->Add("n", url, "{}"));
        ASSERT_TRUE(deliverers.Drained());
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(receiver.Connections(), c.connections);
        EXPECT_EQ(logs.Count("Callback for n to " + url + ": attempt 1 " + c.outcome), 1u);
    }
}

// Stopping cuts an attempt in flight short: the dispatcher ends within about a second although
// the receiver would hold its answer for a minute.
TEST(CallbackDispatcher, StopIsBounded) {
    CallbackReceiver receiver({200}, 60s);
    Deliverers deliverers("127.0.0.1");
    ASSERT_TRUE(deliverers.schedule->Add("h", receiver.Url(), "{}"));
    ASSERT_EQ(receiver.WaitFor(1).size(), 1u);
    const auto start = std::chrono::steady_clock::now();
    deliverers.dispatcher->Stop();
    EXPECT_LT(secondsBetween(start, std::chrono::steady_clock::now()), 2.0);
    EXPECT_EQ(deliverers.schedule->Size(), 1u);  // released, not done with
}

// The schedule in memory is bounded: past its count or its bytes a delivery is refused, and
// once closed every one is; each refusal says which.
TEST(MemorySchedule, BoundedInCountAndRefusedOnceClosed) {
    const std::string full = "1024 deliveries or 67108864 bytes already wait";
    MemorySchedule schedule;
    for (std::size_t n = 0; n < MemorySchedule::kMaxDeliveries; ++n) {
        ASSERT_TRUE(schedule.Add(std::to_string(n), "http://127.0.0.1/", "{}"));
    }
    auto more = schedule.Add("more", "http://127.0.0.1/", "{}");
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().message, full);
    auto big = MemorySchedule().Add("big", "http://127.0.0.1/",
                                    std::string(MemorySchedule::kMaxBytes, 'x'));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, full);
    MemorySchedule closed;
    closed.Close();
    auto late = closed.Add("late", "http://127.0.0.1/", "{}");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "the deliverers have stopped");
}

}  // namespace
}  // namespace tavrel::callbacks
