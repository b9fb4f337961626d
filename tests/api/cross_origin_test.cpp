// A page on another origin against the service with a restricted ALLOWED_ORIGINS, over real
// sockets: what a browser sends without a preflight must not reach the routes.
#include <gtest/gtest.h>

#include "api_service.hpp"
#include "http_client.hpp"

namespace tavrel::api {
namespace {

using testing::ApiService;
using testing::HttpClient;

TEST(CrossOrigin, ASubmitFromAnOriginNotAllowedIsRefusedBeforeAnythingIsStored) {
    const std::vector<std::string> listed{"http://app.example"};
    const struct {
        const char* name;
        std::vector<std::string> origins;
        std::string originHeader;  // "" sends none
        int submitStatus;
        std::string submitBody;  // expected; "" for the accepted reply, checked by its id
        int statusAfter;         // of GET /api/status/{id} afterwards
    } cases[] = {
        {"origin not listed", listed, "http://evil.example", 403, "Origin not allowed\n", 404},
        {"opaque origin", listed, "null", 403, "Origin not allowed\n", 404},
        {"listed origin, other letter case", listed, "HTTP://App.Example", 200, "", 200},
        {"no Origin", listed, "", 200, "", 200},
        {"every origin admitted", {"*"}, "http://evil.example", 200, "", 200},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApiService service({.queueCapacity = 10, .origins = c.origins});
        const std::string id = "cross-" + std::to_string(n++);
        const std::string origin =
            c.originHeader.empty() ? std::string{} : "Origin: " + c.originHeader + "\r\n";
        // What a form or fetch() with no-cors sends: text/plain, so no preflight comes first.
        HttpClient client(service.port());
        auto submitted = client.Request(
            "POST", "/api/submit", origin + "Content-Type: text/plain;charset=UTF-8\r\n",
            R"({"id":")" + id + R"~(","language":"python","code":"print(1)"})~");
        ASSERT_TRUE(submitted.has_value());
        EXPECT_EQ(submitted->status, c.submitStatus);
        EXPECT_EQ(submitted->All("Vary"), std::vector<std::string>{"Origin"});
        if (c.submitBody.empty()) {
            EXPECT_NE(submitted->body.find("\"" + id + "\""), std::string::npos);
        } else {
            EXPECT_EQ(submitted->body, c.submitBody);
            EXPECT_FALSE(submitted->Has("Access-Control-Allow-Origin"));
        }
        auto status = client.Request("GET", "/api/status/" + id, origin);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->status, c.statusAfter);
        if (c.statusAfter == 404) {
            EXPECT_EQ(status->body, "Submission not found\n");
        }
    }
}

}  // namespace
}  // namespace tavrel::api
