/*
 * Drives AccessTokens with real Beast requests and checks the three things callers see: whether a
 * request is admitted and by which token, the identity string derived from a token, and the 401
 * reply. The admission table runs against one object holding two tokens, so the rows share no
 * changing state and their order does not matter.
 */
#include "http/access_tokens.hpp"

#include <gtest/gtest.h>

namespace tavrel::http {
namespace {

// Uses insert rather than set, so two values become two Authorization lines instead of the second
// replacing the first. An empty list gives a request without the header.
Request withAuthorization(std::vector<std::string> values) {
    Request request{beast::http::verb::get, "/api/status/x", 11};
    for (auto& value : values) {
        request.insert(beast::http::field::authorization, value);
    }
    return request;
}

TEST(AccessTokens, AdmitsOnlyAnAcceptedTokenInTheFormsAllowed) {
    const AccessTokens tokens({"alpha", "beta-2"});
    struct Case {
        std::vector<std::string> headers;
        std::string query;
        // Decides whether the query counts at all: "token=alpha" is refused with false and
        // admitted with true.
        bool fromQuery;
        bool admitted;
        std::string found = "";
    };
    const Case cases[] = {
        {{}, "", true, false},
        {{"Bearer alpha"}, "", false, true, "alpha"},
        {{"bearer \t beta-2 "}, "", false, true, "beta-2"},
        {{"Bearer alpha beta-2"}, "", false, false},
        {{"Bearer"}, "", false, false},
        {{"Beareralpha"}, "", false, false},
        {{"Basic alpha"}, "", false, false},
        {{"Bearer gamma", "Bearer beta-2"}, "", false, true, "beta-2"},
        {{}, "token=alpha", false, false},
        {{}, "token=alpha", true, true, "alpha"},
        {{}, "token=&token=beta%2D2", true, true, "beta-2"},
        {{}, "token=alph", true, false},
        {{"Bearer nope"}, "token=alpha", true, true, "alpha"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + " " + (c.headers.empty() ? "" : c.headers.front()));
        std::string found;
        EXPECT_EQ(tokens.Admits(withAuthorization(c.headers), c.query, c.fromQuery, &found),
                  c.admitted);
        EXPECT_EQ(found, c.found);
    }
    EXPECT_FALSE(AccessTokens({}).Enabled());
    EXPECT_TRUE(tokens.Enabled());
}

TEST(AccessTokens, IdentityIsStableAndHidesTheToken) {
    const std::string identity = AccessTokens::Identity("s3cret-token");
    EXPECT_EQ(identity, AccessTokens::Identity("s3cret-token"));
    EXPECT_NE(identity, AccessTokens::Identity("s3cret-tokeN"));
    EXPECT_EQ(identity.rfind("token:", 0), 0u);
    // 6 characters for "token:" and 36 for the part derived from the token.
    EXPECT_EQ(identity.size(), 6u + 36u);
    EXPECT_EQ(identity.find("s3cret"), std::string::npos);
}

TEST(AccessTokens, UnauthorizedReply) {
    Response response;
    // Set before the call, so the last expectation shows that WriteUnauthorized leaves headers
    // already present alone.
    response.set(beast::http::field::access_control_allow_origin, "*");
    WriteUnauthorized(response);
    EXPECT_EQ(response.result_int(), 401);
    EXPECT_EQ(response.body(), "Unauthorized\n");
    EXPECT_EQ(response[beast::http::field::www_authenticate], "Bearer");
    EXPECT_EQ(response[beast::http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(response[beast::http::field::access_control_allow_origin], "*");
}

}  // namespace
}  // namespace tavrel::http
