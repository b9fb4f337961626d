// The built playground page under /playground/ on a real server, and its absence.
#include <gtest/gtest.h>

#include <fstream>

#include "api/front.hpp"
#include "api_service.hpp"
#include "http_client.hpp"
#include "private_tmpdir.hpp"

namespace tavrel::api {
namespace {

namespace fs = std::filesystem;
using testing::ApiService;
using testing::HttpClient;

// One request and its exact reply. The body is compared as plain text, and `nullopt` for a header
// means that it must be absent.
struct Case {
    std::string method;
    std::string target;
    int status;
    std::optional<std::string> contentType;
    std::string body;
    std::optional<std::string> location = std::nullopt;
};

// Uses a new connection for each row. A failed ASSERT here leaves only this helper, skipping the
// remaining rows, and the calling test goes on. The nosniff header is required only of pages
// served from /playground/, so rows such as the banner are exempt.
void expectCases(std::uint16_t port, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        HttpClient client(port);
        auto response = client.Request(c.method, c.target);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->Get("Content-Type"), c.contentType);
        EXPECT_EQ(response->body, c.body);
        EXPECT_EQ(response->Get("Location"), c.location);
        if (c.status == 200 && c.target.starts_with("/playground/")) {
            EXPECT_EQ(response->Get("X-Content-Type-Options"), "nosniff");
        }
    }
}

const std::string kNotFound = "404 page not found\n";
const std::string kPlain = "text/plain; charset=utf-8";

TEST(Playground, ServesTheBuiltPageAndNothingBesideIt) {
    testing::PrivateTmpDir dir("playground-test");
    // The page gets a directory of its own inside the temporary one, so that "secret" can lie
    // beside it, outside what is served.
    const fs::path page = fs::path(dir.path()) / "page";
    fs::create_directories(page);
    std::ofstream(page / "index.html") << "<p>page</p>";
    std::ofstream(page / "app.js") << "run()";
    std::ofstream(fs::path(dir.path()) / "secret") << "outside";
    // A link inside the page to the file outside it: /playground/secret must still answer 404 and
    // not "outside".
    fs::create_symlink(fs::path(dir.path()) / "secret", page / "secret");
    auto files = http::StaticFiles::Load(page);
    ASSERT_TRUE(files.ok()) << files.error().message;

    ApiService service(
        {.playground = std::make_shared<const http::StaticFiles>(std::move(files).value())});
    const std::string html = "text/html; charset=utf-8";
    // Dot segments, plain or as %2e%2e, are resolved before routing and lead to a redirect out of
    // /playground/, never to a file. A trailing slash after a file name or a longer name such as
    // /playgroundx matches nothing.
    expectCases(
        service.port(),
        {
            {"GET", "/playground/", 200, html, "<p>page</p>"},
            {"GET", "/playground/index.html?x=1", 200, html, "<p>page</p>"},
            {"GET", "/playground/app.js", 200, "text/javascript; charset=utf-8", "run()"},
            {"GET", "/playground", 301, std::nullopt, "", "/playground/"},
            {"GET", "/playground?service=x", 301, std::nullopt, "", "/playground/?service=x"},
            {"GET", "/playground/../secret", 301, std::nullopt, "", "/secret"},
            {"GET", "/playground/%2e%2e/secret", 301, std::nullopt, "", "/secret"},
            {"GET", "/playground/secret", 404, kPlain, kNotFound},
            {"GET", "/playground/nothing.js", 404, kPlain, kNotFound},
            {"GET", "/playground/app.js/", 404, kPlain, kNotFound},
            {"POST", "/playground/", 405, std::nullopt, ""},
            {"GET", "/playgroundx", 404, kPlain, kNotFound},
            {"GET", "/api/health/", 404, kPlain, kNotFound},
            {"PUT", "/", 200, kPlain, std::string(kBanner)},
        });
}

// No page is passed, so the service has no playground routes. That is why POST gets 404 here,
// while it gets 405 above, where the path exists for GET.
TEST(Playground, WithoutABuiltPageItsPathsAreUnknown) {
    ApiService service;
    expectCases(service.port(), {
                                    {"GET", "/playground/", 404, kPlain, kNotFound},
                                    {"GET", "/playground", 404, kPlain, kNotFound},
                                    {"POST", "/playground/", 404, kPlain, kNotFound},
                                });
}

}  // namespace
}  // namespace tavrel::api
