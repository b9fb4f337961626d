/*
 * Runs a real HttpServer on a loopback port and talks to it through client sockets, so routing,
 * cross-origin headers, body framing, timeouts, connection bounds and shutdown are tested as a
 * client sees them. A request passes from the server to the Cors layer and from there to the
 * Router, whose handlers are set up by the fixture. Handlers run on the server's I/O threads while
 * the test body runs on its own, so what they share is a mutex-guarded list and an atomic flag.
 * The last tests send the same bytes through memory and through a socket and compare the replies.
 */
#include "http/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "http/cors.hpp"
#include "http/memory_serving.hpp"
#include "http/router.hpp"
#include "http_client.hpp"

namespace tavrel::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::HttpResponse;

// A real server on an ephemeral port: the cross-origin layer in front of a router with an
// any-method route, a GET-only route and a slow route.
class ServerFixture {
  public:
    // Builds the layers from the inside out: routes first, then Cors, then the server, and the
    // serving thread last. All routes are therefore registered before a request can arrive, and
    // the router is not changed while I/O threads read it. Port "0" lets the system pick a free
    // port, so fixtures can run side by side.
    explicit ServerFixture(std::vector<std::string> origins = {"*"},
                           HttpServer::Options options = defaultOptions()) {
        // The empty method list admits any method, which is why the Cors table can send "options"
        // or PATCH here and still get "banner".
        router_.Handle("/", {}, [](Exchange& exchange) -> asio::awaitable<void> {
            exchange.response().body() = "banner";
            co_return;
        });
        // Echoes the path variable after decoding, so "/get/a%20b" answers ["a b"]. Being limited
        // to GET, the route also serves for the 405 cases, HEAD among them.
        router_.Handle("/get/{id}", {"GET"}, [](Exchange& exchange) -> asio::awaitable<void> {
            exchange.response().set(beast::http::field::content_type, "application/json");
            exchange.response().body() = "[\"" + exchange.pathVar() + "\"]";
            co_return;
        });
        // Answers with the number of body bytes the server made out, which shows how it read the
        // framing: a chunked "hello" gives 5, not the length of its chunked form.
        router_.Handle("/size", {}, [](Exchange& exchange) -> asio::awaitable<void> {
            exchange.response().body() = std::to_string(exchange.request().body().size());
            co_return;
        });
        router_.Handle("/take", {}, [this](Exchange& exchange) -> asio::awaitable<void> {
            if (auto taken = exchange.TakeOver()) {
                // The handler runs on an I/O thread while the test reads the count from its own,
                // hence the lock. Holding the connection in taken_ keeps its stream alive after
                // the handler has ended.
                std::lock_guard lock(mutex_);
                taken_.push_back(std::make_shared<TakenConnection>(std::move(*taken)));
            }
            co_return;
        });
        router_.Handle("/slow", {}, [](Exchange& exchange) -> asio::awaitable<void> {
            // The 1500ms are chosen against the limits used below: longer than the 1s write
            // timeout and the 300ms shutdown limit, shorter than the 5s defaults. The timer
            // suspends the coroutine instead of blocking its I/O thread.
            asio::steady_timer timer(co_await asio::this_coro::executor, 1500ms);
            co_await timer.async_wait(asio::use_awaitable);
            exchange.response().body() = "slow";
        });
        // The co_return is not reached, but it makes the lambda a coroutine. Without it the
        // exception would leave the plain call that creates the awaitable, not the awaiting of it.
        router_.Handle("/throw", {}, [](Exchange&) -> asio::awaitable<void> {
            throw std::runtime_error("handler failed");
            co_return;
        });
        // Waits on a completion that is dropped uncalled: the coroutine is destroyed unfinished,
        // as a waiting submit's is when its admission callback goes.
        router_.Handle("/abandon", {}, [this](Exchange&) -> asio::awaitable<void> {
            // Set before the wait, because nothing after the co_await runs in this handler.
            abandoned_ = true;
            // The initiating lambda takes the completion handler by value and returns without
            // calling it. That handler owns the suspended coroutine, so its destruction destroys
            // the coroutine too.
            co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
                [](auto dropped) { (void)dropped; }, asio::use_awaitable);
        });
        // Cors gets the router as its next step through a callback, so a request that it answers
        // itself, such as a preflight or a refused POST, does not reach a route.
        cors_ = std::make_unique<Cors>(
            std::move(origins), [this](Exchange& exchange) { return router_.Serve(exchange); });
        server_ = std::make_unique<HttpServer>(
            options, [this](Exchange& exchange) { return cors_->Serve(exchange); });
        auto listened = server_->Listen("0");
        EXPECT_TRUE(listened.ok());
        // Serve occupies this thread until the server is shut down, which leaves the test body
        // free to act as the client. The destructor joins it.
        serving_ = std::thread([this] { (void)server_->Serve(); });
    }
    // The order matters. Taken connections go first, since they count as open while they are held.
    // Shutdown then lets Serve return, and without that the join would wait on. Some tests have
    // already called Shutdown themselves, so this may be a second call, and its result is ignored.
    ~ServerFixture() {
        dropTaken();
        (void)server_->Shutdown(2s);
        serving_.join();
    }

    std::size_t takenCount() {
        std::lock_guard lock(mutex_);
        return taken_.size();
    }
    // Ends the connections taken over by /take, each on its own I/O thread.
    void dropTaken() {
        // The list is swapped out under the lock and worked off outside it, so no handler waits on
        // the mutex while the posts are made. A second call, such as the destructor's after a
        // test's own, finds an empty list and does nothing.
        std::vector<std::shared_ptr<TakenConnection>> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(taken_);
        }
        for (auto& connection : taken) {
            // Fetched in a statement of its own, since the capture below moves the pointer away
            // and leaves it null.
            auto executor = connection->stream.get_executor();
            // The posted function has an empty body: its capture holds the last reference, so the
            // connection is destroyed together with the function, on the thread that runs the
            // stream's executor. Destroying it on the test thread could collide with work on the
            // same stream.
            asio::post(executor, [connection = std::move(connection)] {});
        }
    }

    // Static, because the constructor uses it as a default argument before an object exists and
    // timeouts() starts from it too. The 5s limits leave /slow, at 1.5s, time to finish.
    static HttpServer::Options defaultOptions() {
        HttpServer::Options options;
        options.readTimeout = 5s;
        options.writeTimeout = 5s;
        options.idleTimeout = 5s;
        options.threads = 2;
        return options;
    }

    std::uint16_t port() const { return server_->LocalPort(); }
    bool abandoned() const { return abandoned_.load(); }
    HttpServer& server() { return *server_; }

  private:
    // Members are destroyed in reverse order: the server goes before cors_, and cors_ before
    // router_, so neither callback outlives the layer it calls into.
    Router router_;
    std::unique_ptr<Cors> cors_;
    std::unique_ptr<HttpServer> server_;
    std::thread serving_;
    std::mutex mutex_;  // guards taken_
    std::vector<std::shared_ptr<TakenConnection>> taken_;
    std::atomic<bool> abandoned_{false};  // /abandon was served
};

// Polls `condition` for up to five seconds.
bool eventually(const std::function<bool()>& condition) {
    // For state that changes on the server's threads some time after the client's action. The
    // condition is tried before the clock is looked at, so it gets at least one try, and success
    // returns without waiting out the limit.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One request and the headers expected on its reply. For the optional fields nullopt is itself an
// expectation: the header must be absent, not merely unchecked.
struct CorsCase {
    std::string name;
    std::vector<std::string> origins;
    std::string method;
    std::string path;
    std::string headers;
    int status;
    // Compared as a list, so the number of Vary lines and their order count. A preflight carries
    // three values, other requests just "Origin".
    std::vector<std::string> vary;
    std::optional<std::string> allowOrigin;
    std::optional<std::string> allowMethods;
    std::optional<std::string> allowHeaders;
    bool credentialsAndMaxAge;  // preflight: both; actual: credentials only
    std::string body;
};

// Expected on refused preflights as well as granted ones, since the answer depends on these
// request headers either way.
const std::vector<std::string> kPreflightVary{"Origin", "Access-Control-Request-Method",
                                              "Access-Control-Request-Headers"};
const std::vector<std::string> kListed{"http://app.example", "http://other.example"};

TEST(Cors, Table) {
    // A refused preflight is still a 204; what tells the client no is the missing Allow headers.
    // One name outside the allowed set withholds the whole grant: "ORIGIN  x-y-z-no" gets nothing
    // although Origin alone would pass. Granted values come back in canonical form, so "post"
    // returns as "POST" and "content-type" as "Content-Type". For other requests from an unlisted
    // origin, GET is served without the headers while POST and DELETE get 403.
    const CorsCase cases[] = {
        {"preflight admitted under default list",
         {"*"},
         "OPTIONS",
         "/",
         "Origin: http://app.example\r\nAccess-Control-Request-Method: post\r\n"
         "Access-Control-Request-Headers: content-type,authorization\r\n",
         204,
         kPreflightVary,
         "*",
         "POST",
         "Content-Type, Authorization",
         true,
         ""},
        {"preflight headers split at blanks too, canonical form",
         {"*"},
         "OPTIONS",
         "/",
         "Origin: http://app.example\r\nAccess-Control-Request-Method: GET\r\n"
         "Access-Control-Request-Headers: ORIGIN  x-y-z-no\r\n",
         204,
         kPreflightVary,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false,
         ""},
        {"preflight header items separated by a comma and a tab",
         {"*"},
         "OPTIONS",
         "/",
         "Origin: http://app.example\r\nAccess-Control-Request-Method: POST\r\n"
         "Access-Control-Request-Headers: content-type,\tauthorization\r\n",
         204,
         kPreflightVary,
         "*",
         "POST",
         "Content-Type, Authorization",
         true,
         ""},
        {"preflight with allowed mixed-case header list",
         {"*"},
         "OPTIONS",
         "/",
         "Origin: http://app.example\r\nAccess-Control-Request-Method: DELETE\r\n"
         "Access-Control-Request-Headers: ORIGIN, , cOnTeNt-TyPe\r\n",
         204,
         kPreflightVary,
         "*",
         "DELETE",
         "Origin, Content-Type",
         true,
         ""},
        {"preflight without requested headers",
         {"*"},
         "OPTIONS",
         "/",
         "Origin: http://app.example\r\nAccess-Control-Request-Method: PUT\r\n",
         204,
         kPreflightVary,
         "*",
         "PUT",
         std::nullopt,
         true,
         ""},
        {"preflight asking PATCH",
         {"*"},
         "OPTIONS",
         "/",
         "Origin: http://app.example\r\nAccess-Control-Request-Method: PATCH\r\n",
         204,
         kPreflightVary,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false,
         ""},
        {"preflight asking HEAD",
         {"*"},
         "OPTIONS",
         "/",
         "Origin: http://app.example\r\nAccess-Control-Request-Method: HEAD\r\n",
         204,
         kPreflightVary,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false,
         ""},
        {"preflight asking another header",
         {"*"},
         "OPTIONS",
         "/",
         "Origin: http://app.example\r\nAccess-Control-Request-Method: POST\r\n"
         "Access-Control-Request-Headers: X-Custom\r\n",
         204,
         kPreflightVary,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false,
         ""},
        {"preflight without Origin",
         {"*"},
         "OPTIONS",
         "/",
         "Access-Control-Request-Method: POST\r\n",
         204,
         kPreflightVary,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false,
         ""},
        {"preflight from an origin not listed", kListed, "OPTIONS", "/",
         "Origin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n", 204,
         kPreflightVary, std::nullopt, std::nullopt, std::nullopt, false, ""},
        {"preflight from a listed origin echoes it as sent", kListed, "OPTIONS", "/nowhere",
         "Origin: HTTP://APP.example\r\nAccess-Control-Request-Method: get\r\n", 204,
         kPreflightVary, "HTTP://APP.example", "GET", std::nullopt, true, ""},
        {"lower-case options is no preflight",
         {"*"},
         "options",
         "/",
         "Origin: http://app.example\r\nAccess-Control-Request-Method: POST\r\n",
         200,
         {"Origin"},
         "*",
         std::nullopt,
         std::nullopt,
         true,
         "banner"},
        {"OPTIONS without request method reaches the route",
         {"*"},
         "OPTIONS",
         "/",
         "Origin: http://app.example\r\n",
         200,
         {"Origin"},
         "*",
         std::nullopt,
         std::nullopt,
         true,
         "banner"},
        {"actual without Origin",
         {"*"},
         "GET",
         "/",
         "",
         200,
         {"Origin"},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false,
         "banner"},
        {"actual GET under default list",
         {"*"},
         "GET",
         "/",
         "Origin: http://app.example\r\n",
         200,
         {"Origin"},
         "*",
         std::nullopt,
         std::nullopt,
         true,
         "banner"},
        {"actual GET from a listed origin",
         kListed,
         "GET",
         "/",
         "Origin: http://Other.Example\r\n",
         200,
         {"Origin"},
         "http://Other.Example",
         std::nullopt,
         std::nullopt,
         true,
         "banner"},
        {"actual GET from an origin not listed",
         kListed,
         "GET",
         "/",
         "Origin: http://evil.example\r\n",
         200,
         {"Origin"},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false,
         "banner"},
        {"actual POST from an origin not listed is refused",
         kListed,
         "POST",
         "/size",
         "Origin: http://evil.example\r\nContent-Type: text/plain\r\n",
         403,
         {"Origin"},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false,
         "Origin not allowed\n"},
        {"actual DELETE from an origin not listed is refused before routing",
         kListed,
         "DELETE",
         "/get/1",
         "Origin: http://evil.example\r\n",
         403,
         {"Origin"},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false,
         "Origin not allowed\n"},
        {"actual POST from a listed origin",
         kListed,
         "POST",
         "/size",
         "Origin: http://app.example\r\n",
         200,
         {"Origin"},
         "http://app.example",
         std::nullopt,
         std::nullopt,
         true,
         "0"},
        {"actual POST without Origin under a list",
         kListed,
         "POST",
         "/size",
         "",
         200,
         {"Origin"},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false,
         "0"},
        {"actual POST from any origin under the default list",
         {"*"},
         "POST",
         "/size",
         "Origin: http://evil.example\r\n",
         200,
         {"Origin"},
         "*",
         std::nullopt,
         std::nullopt,
         true,
         "0"},
        {"actual PATCH gets only Vary",
         {"*"},
         "PATCH",
         "/",
         "Origin: http://app.example\r\n",
         200,
         {"Origin"},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         false,
         "banner"},
        {"404 carries the headers",
         {"*"},
         "GET",
         "/nowhere",
         "Origin: http://app.example\r\n",
         404,
         {"Origin"},
         "*",
         std::nullopt,
         std::nullopt,
         true,
         "404 page not found\n"},
        {"405 carries the headers",
         {"*"},
         "POST",
         "/get/1",
         "Origin: http://app.example\r\n",
         405,
         {"Origin"},
         "*",
         std::nullopt,
         std::nullopt,
         true,
         ""},
        {"301 carries the headers",
         {"*"},
         "GET",
         "//get/1",
         "Origin: http://app.example\r\n",
         301,
         {"Origin"},
         "*",
         std::nullopt,
         std::nullopt,
         true,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row, because the list of origins is fixed when Cors is built.
        ServerFixture fixture(c.origins);
        HttpClient client(fixture.port());
        auto response = client.Request(c.method, c.path, c.headers);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->All("Vary"), c.vary);
        EXPECT_EQ(response->Get("Access-Control-Allow-Origin"), c.allowOrigin);
        EXPECT_EQ(response->Get("Access-Control-Allow-Methods"), c.allowMethods);
        EXPECT_EQ(response->Get("Access-Control-Allow-Headers"), c.allowHeaders);
        EXPECT_EQ(response->Get("Access-Control-Allow-Credentials"),
                  c.credentialsAndMaxAge ? std::optional<std::string>("true") : std::nullopt);
        // The status alone does not tell a granted preflight from a refused one, as both are 204.
        // The allowed origin does, and Max-Age is expected just on the granted kind. A 200 to an
        // allowed origin carries credentials but no Max-Age.
        const bool preflightAnswered = c.status == 204 && c.allowOrigin.has_value();
        EXPECT_EQ(response->Get("Access-Control-Max-Age"),
                  preflightAnswered ? std::optional<std::string>("300") : std::nullopt);
        EXPECT_FALSE(response->Has("Access-Control-Allow-Private-Network"));
        EXPECT_FALSE(response->Has("Access-Control-Expose-Headers"));
        EXPECT_EQ(response->body, c.body);
    }
}

TEST(Router, StatusesHeadersAndBodies) {
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::optional<std::string> location;
        std::optional<std::string> contentType;
        std::string body;
    };
    // The path is decoded before routing, so "a%2Fb" turns into two segments and matches no route.
    // Redirects go to the cleaned path, escaped anew, with the query as it was sent:
    // "/a/../get/%3F%20?q" leads to "/get/%3F%20?q", where an unescaped question mark would start
    // the query too early. The bare "?" of "/get/./1?" is kept. A path that needs cleaning is
    // redirected before the method is looked at, which is why a POST to "/get/x/.." gets 301.
    const Case cases[] = {
        {"GET", "/get/a%20b", 200, std::nullopt, "application/json", "[\"a b\"]"},
        {"GET", "/get/a%2Fb", 404, std::nullopt, "text/plain; charset=utf-8",
         "404 page not found\n"},
        {"GET", "/get/", 404, std::nullopt, "text/plain; charset=utf-8", "404 page not found\n"},
        {"GET", "/get/1/", 404, std::nullopt, "text/plain; charset=utf-8", "404 page not found\n"},
        {"HEAD", "/get/1", 405, std::nullopt, std::nullopt, ""},
        {"DELETE", "/get/1", 405, std::nullopt, std::nullopt, ""},
        {"GET", "/get//1?x=1&y", 301, "/get/1?x=1&y", std::nullopt, ""},
        {"GET", "/get/./1?", 301, "/get/1?", std::nullopt, ""},
        {"GET", "/a/../get/%3F%20?q", 301, "/get/%3F%20?q", std::nullopt, ""},
        {"POST", "/get/x/..", 301, "/get", std::nullopt, ""},
    };
    // The rows leave nothing behind in the router, so one server is enough; the client is new for
    // each row, which keeps a closed connection from affecting the next.
    ServerFixture fixture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        HttpClient client(fixture.port());
        auto response = client.Request(c.method, c.target);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->Get("Location"), c.location);
        EXPECT_EQ(response->Get("Content-Type"), c.contentType);
        EXPECT_EQ(response->body, c.body);
        if (c.status == 404) {
            EXPECT_EQ(response->Get("X-Content-Type-Options"), "nosniff");
        }
    }
}

TEST(HttpServer, MalformedRequestsGet400AndTheServerGoesOn) {
    // The faults sit at different stages: the request line, bare line feeds, contradictory
    // lengths, a header field of 70000 bytes, an escape in the target that cannot be decoded, and
    // an unknown version. To the client they all look the same: 400 and a closed connection.
    const std::string cases[] = {
        "GARBAGE\r\n\r\n",
        "GET / HTTP/1.1\nHost: x\n\n",
        "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
        "GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET / HTTP/9.9\r\nHost: x\r\n\r\n",
    };
    ServerFixture fixture;
    for (const auto& request : cases) {
        // Cut to 60 characters, or a failure in the oversized row would print all of its 70000
        // filler bytes.
        SCOPED_TRACE(request.substr(0, 60));
        HttpClient client(fixture.port());
        client.Send(request);
        auto response = client.Read(3s);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 400);
        // The connection has to end here: after a request that cannot be parsed, there is no
        // telling where the next one would begin.
        EXPECT_TRUE(client.ClosedWithin(2s));
    }
    HttpClient after(fixture.port());
    auto response = after.Request("GET", "/");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "banner");
}

// A body is framed by one Content-Length or by a single "chunked" coding on HTTP/1.1; any other
// framing is refused with 400 and the connection closed, since a proxy in front could read it as
// another request. Each row is sent as raw bytes on its own connection.
TEST(HttpServer, BodyFramingOtherThanALengthOrChunkedIsRefusedAndClosed) {
    // One chunk of 5 bytes followed by the empty chunk that ends the body. Accepted rows expect
    // the answer "5", the size after the chunk framing is removed.
    const std::string chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
    const struct {
        const char* name;
        std::string head;  // header lines after the request line and Host
        std::string body;
        int status;
    } cases[] = {
        {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", chunkedBody, 400},
        {"xchunked with a length", "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", "hello",
         400},
        {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
         chunkedBody, 400},
        {"length before chunked", "Content-Length: 17\r\nTransfer-Encoding: chunked\r\n",
         chunkedBody, 400},
        {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunkedBody, 400},
        {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunkedBody, 400},
        {"chunked on two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         chunkedBody, 400},
        {"identity then chunked on two lines",
         "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", chunkedBody, 400},
        {"identity alone", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello", 400},
        {"chunked with a parameter", "Transfer-Encoding: chunked;x=1\r\n", chunkedBody, 400},
        {"empty coding", "Transfer-Encoding: \r\nContent-Length: 5\r\n", "hello", 400},
        {"chunked", "Transfer-Encoding: chunked\r\n", chunkedBody, 200},
        {"chunked in capitals, blanks around", "Transfer-Encoding: \t CHUNKED \r\n", chunkedBody,
         200},
        {"length", "Content-Length: 5\r\n", "hello", 200},
    };
    ServerFixture fixture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(fixture.port());
        // Built by hand so that contradictory or repeated framing headers go out exactly as the
        // row gives them.
        client.Send("POST /size HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body);
        auto response = client.Read(3s);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(response->body, "400 Bad Request");
            EXPECT_TRUE(client.ClosedWithin(2s));
        } else {
            EXPECT_EQ(response->body, "5");
            // A second request on the same connection proves that the body was consumed exactly to
            // its end. Bytes left over would be taken for the start of this request and spoil it.
            auto next = client.Request("GET", "/");
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(next->body, "banner");
        }
    }
    // Transfer-Encoding on HTTP/1.0, which knows no codings.
    HttpClient old(fixture.port());
    old.Send("POST /size HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody);
    auto refused = old.Read(3s);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400);
    EXPECT_TRUE(old.ClosedWithin(2s));
}

// Headers as large as a browser's cookies on a shared domain are served normally.
TEST(HttpServer, LargeHeadersWithinTheBoundAreServed) {
    ServerFixture fixture;
    HttpClient client(fixture.port());
    std::string cookies;
    // Eight cookies of 4096 bytes make a little over 32 KiB of headers, less than half of the
    // 70000-byte field that is refused with 400 above.
    for (int i = 0; i < 8; ++i) {
        cookies += "Cookie: c" + std::to_string(i) + "=" + std::string(4096, 'v') + "\r\n";
    }
    auto response = client.Request("GET", "/", cookies);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "banner");
}

// A client that asks is told to go on before the body is read; one whose body is already known
// to be too large gets its 413 instead.
TEST(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
    ServerFixture fixture;
    HttpClient client(fixture.port());
    const std::string body(2'000'000, 'b');
    // The headers go out alone and the body is held back until the interim reply has arrived, so a
    // server that waited for the body first would fail here. The capital C also checks that the
    // expectation is matched without regard to case.
    client.Send("POST /size HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n");
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    // Reads exactly the length of the interim reply, which leaves the final reply untouched in the
    // stream for Read.
    EXPECT_EQ(client.ReadBytes(interim.size(), 2s), interim);
    client.Send(body);
    auto response = client.Read();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "2000000");

    HttpClient tooLarge(fixture.port());
    // No body byte is sent, so the 413 must come from the announced 100,000,000 bytes alone, and
    // it arrives in place of the 100.
    tooLarge.Send(
        "POST /size HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100000000"
        "\r\n\r\n");
    auto refused = tooLarge.Read(2s);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 413);
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    ServerFixture fixture;
    HttpClient client(fixture.port());
    // Two pipelined requests and a third one later.
    client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /get/2 HTTP/1.1\r\nHost: x\r\n\r\n");
    // Both requests may reach the server in one read. The second must be kept for the next round,
    // not thrown away with the first, and the replies must come in the order of the requests.
    auto first = client.Read();
    auto second = client.Read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "banner");
    EXPECT_EQ(second->body, "[\"2\"]");
    auto third = client.Request("HEAD", "/");
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->status, 200);
    // HEAD reports the length GET would have, 6 for "banner", and sends no body. A body sent
    // anyway would be read as the start of the next reply.
    EXPECT_EQ(third->Get("Content-Length"), "6");
    EXPECT_EQ(third->body, "");
    auto closing = client.Request("GET", "/", "Connection: close\r\n");
    ASSERT_TRUE(closing.has_value());
    EXPECT_TRUE(client.ClosedWithin(2s));
}

// Starts from the fixture's defaults, so the thread count stays at 2 and just the three limits
// differ. Zero or a negative value sets no limit, except that a zero idle timeout falls back to
// the read timeout.
HttpServer::Options timeouts(std::chrono::seconds read, std::chrono::seconds write,
                             std::chrono::seconds idle) {
    HttpServer::Options options = ServerFixture::defaultOptions();
    options.readTimeout = read;
    options.writeTimeout = write;
    options.idleTimeout = idle;
    return options;
}

// Which limit cuts a connection off: the read timeout before and during the first request, the
// idle timeout between requests, the read timeout again when the idle timeout is zero.
TEST(HttpServer, EachTimeoutCutsOffTheConnectionsItApplyTo) {
    using std::chrono::milliseconds;
    // In each row the limit under test is 1s and the others that could apply are 30s or off, so a
    // cut within about 2s can be put down to that one limit.
    const struct {
        const char* name;
        HttpServer::Options options;
        bool servedFirst;     // one request is answered before the wait
        std::string sent;     // then these bytes are sent
        milliseconds openAt;  // still open this long after (0: not checked)
        milliseconds closedBy;
    } cases[] = {
        {"silent client: read timeout", timeouts(1s, 0s, 30s), false, "", 500ms, 2s},
        {"headers too slow: read timeout", timeouts(1s, 0s, 30s), false, "GET / HTTP/1.1\r\n",
         milliseconds(0), 2s},
        {"kept alive: idle timeout", timeouts(30s, 30s, 1s), true, "", 500ms, 2s},
        {"zero idle: read timeout", timeouts(1s, 30s, 0s), true, "", milliseconds(0), 2500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerFixture fixture({"*"}, c.options);
        HttpClient client(fixture.port());
        if (c.servedFirst) {
            ASSERT_TRUE(client.Request("GET", "/").has_value());
        }
        if (!c.sent.empty()) {
            client.Send(c.sent);
        }
        if (c.openAt.count() > 0) {
            // Waits for the full 500ms if the connection stays open, so closedBy counts from then
            // on: the silent client has 2.5s in all for a timeout of 1s.
            EXPECT_FALSE(client.ClosedWithin(c.openAt));
        }
        EXPECT_TRUE(client.ClosedWithin(c.closedBy));
    }
}

// Past the bound a connection is closed as soon as it is accepted, unanswered; one that ends
// makes room. A connection taken over by a handler keeps its place while its stream lives.
TEST(HttpServer, ConnectionsPastTheBoundAreClosedAtOnce) {
    // Timeouts far beyond the test's length: only the bound may close a connection here.
    HttpServer::Options options = timeouts(60s, 60s, 60s);
    // The three places go to first, second and taken below, which makes the fourth connection the
    // first one past the bound.
    options.maxConnections = 3;
    ServerFixture fixture({"*"}, options);
    auto first = std::make_unique<HttpClient>(fixture.port());
    HttpClient second(fixture.port());
    // Waiting for the replies makes sure that both connections are counted before another one
    // arrives. A mere connect would not show that the server has accepted it.
    ASSERT_TRUE(first->Request("GET", "/").has_value());
    ASSERT_TRUE(second.Request("GET", "/").has_value());
    HttpClient taken(fixture.port());
    taken.Send("GET /take HTTP/1.1\r\nHost: x\r\n\r\n");
    // No reply is read from a connection that its handler took over, so the fixture's list is what
    // shows that the handler has run. The count below must still be 3, with the taken connection
    // among them.
    ASSERT_TRUE(eventually([&] { return fixture.takenCount() == 1; }));
    EXPECT_EQ(fixture.server().OpenConnections(), 3u);

    HttpClient over(fixture.port());
    over.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(over.Read(3s).has_value());
    EXPECT_TRUE(over.ClosedWithin(1s));
    EXPECT_EQ(fixture.server().RefusedConnections(), 1u);
    // Refusing a newcomer must not disturb the connections already open, so an older one is used
    // again.
    auto stillServed = second.Request("GET", "/get/1");
    ASSERT_TRUE(stillServed.has_value());
    EXPECT_EQ(stillServed->body, "[\"1\"]");

    first.reset();
    // The server notices a client's departure on its own thread, some time after the reset, hence
    // the polling. The count falls from 3 to 2, and next then fills the free place.
    ASSERT_TRUE(eventually([&] { return fixture.server().OpenConnections() == 2; }));
    HttpClient next(fixture.port());
    auto served = next.Request("GET", "/");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->body, "banner");

    HttpClient overAgain(fixture.port());
    // Second, taken and next hold the three places again, so this one is closed although it sends
    // nothing.
    EXPECT_TRUE(overAgain.ClosedWithin(3s));
    fixture.dropTaken();
    // The release is posted to an I/O thread, so it has not necessarily happened when dropTaken
    // returns. Connecting before the count falls to 2 could meet the bound once more.
    ASSERT_TRUE(eventually([&] { return fixture.server().OpenConnections() == 2; }));
    HttpClient afterTaken(fixture.port());
    EXPECT_TRUE(afterTaken.Request("GET", "/").has_value());
    // One refusal for over and one for overAgain. Had afterTaken been turned away, the count would
    // be 3.
    EXPECT_EQ(fixture.server().RefusedConnections(), 2u);
}

TEST(HttpServer, NegativeAndZeroTimeoutsSetNoLimit) {
    ServerFixture fixture({"*"}, timeouts(0s, -1s, -1s));
    HttpClient fresh(fixture.port());
    HttpClient used(fixture.port());
    ASSERT_TRUE(used.Request("GET", "/").has_value());
    EXPECT_FALSE(fresh.ClosedWithin(2s));
    // The 2s wait on the other connection has already passed for this one too, so 10ms are enough
    // to see that it was not cut off while idle.
    EXPECT_FALSE(used.ClosedWithin(10ms));
    // The handler takes 1.5s, which also shows that a write timeout of -1 does not act as one that
    // has already run out.
    auto response = fresh.Request("GET", "/slow");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "slow");
}

TEST(HttpServer, WriteTimeoutLosesTheReplyOfASlowHandler) {
    // The write timeout of 1s runs while the handler works, and the handler needs 1.5s. The other
    // limits are 30s, so they cannot be what ends the connection.
    ServerFixture fixture({"*"}, timeouts(30s, 1s, 30s));
    HttpClient client(fixture.port());
    client.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waits until well past the 1.5s of the handler, so a reply that was merely late would be
    // noticed.
    EXPECT_FALSE(client.Read(3s).has_value());
    HttpClient fast(fixture.port());
    EXPECT_TRUE(fast.Request("GET", "/").has_value());
}

TEST(HttpServer, ShutdownWaitsForRequestsInProgressAndClosesIdleOnes) {
    ServerFixture fixture;
    HttpClient idle(fixture.port());
    ASSERT_TRUE(idle.Request("GET", "/").has_value());
    HttpClient busy(fixture.port());
    busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // Gives the request time to reach its handler. If Shutdown came first, the connection could
    // still count as idle and be closed without an answer.
    std::this_thread::sleep_for(200ms);
    auto started = std::chrono::steady_clock::now();
    auto result = fixture.server().Shutdown(5s);
    EXPECT_TRUE(result.ok());
    // About 200ms of the handler's 1500ms have passed when Shutdown starts, which leaves roughly
    // 1300ms. At least 1s therefore shows that it waited, with some room for scheduling.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(idle.ClosedWithin(100ms));
    auto response = busy.Read(1s);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "slow");
    // The request asked to keep the connection; the server announces the close itself because it
    // is shutting down.
    EXPECT_EQ(response->Get("Connection"), "close");
    EXPECT_FALSE(HttpClient::CanConnect(fixture.port()));
}

TEST(HttpServer, ShutdownPastItsLimitReportsDeadlineExceeded) {
    ServerFixture fixture;
    HttpClient busy(fixture.port());
    busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(200ms);
    // The handler is still at work when this limit ends, about 500ms into its 1500ms, so the
    // result must be an error instead of a longer wait.
    auto result = fixture.server().Shutdown(300ms);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "context deadline exceeded");
}

// A connection whose coroutine was destroyed unfinished is gone: Shutdown does not wait for it.
TEST(HttpServer, ShutdownDoesNotWaitForAConnectionWhoseCoroutineWasDestroyed) {
    ServerFixture fixture;
    HttpClient client(fixture.port());
    client.Send("GET /abandon HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return fixture.abandoned(); }));
    // The flag is set shortly before the coroutine is destroyed, so it does not yet prove that the
    // connection is gone. Waiting for the count to reach 0 closes that gap before Shutdown is
    // tried.
    ASSERT_TRUE(eventually([&] { return fixture.server().OpenConnections() == 0; }));
    auto result = fixture.server().Shutdown(3s);
    // The message is evaluated just when the expectation fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(result.ok()) << result.error().message;
}

// Everything the server writes on a connection to which `input` is sent before the client
// closes its side; empty when it cannot connect.
std::string wireBytes(std::uint16_t port, std::string_view input) {
    // A bare socket instead of HttpClient, since the comparison needs the reply bytes as they
    // arrive, without parsing.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    // The steps are chained so that a failed one skips the rest and leaves the result empty; a
    // partial send counts as failed. MSG_NOSIGNAL turns a write to a closed connection into an
    // error where SIGPIPE would end the test program. Shutting down the sending side tells the
    // server that the input is over while replies can still come in.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, input.data(), input.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(input.size()) &&
        ::shutdown(fd, SHUT_WR) == 0) {
        char chunk[4096];
        pollfd readable{fd, POLLIN, 0};
        // The 10s apply to each wait, not to the whole exchange. The loop ends when the server
        // closes, on an error or after 10s of silence, and what has been read until then is
        // returned.
        while (::poll(&readable, 1, 10000) == 1) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            out.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

// The status code of every reply in `bytes` (no body here holds a status line), with the Date
// header's value, the only part that depends on the time, blanked in place.
std::vector<int> statusesBlankingDates(std::string& bytes) {
    // Changes the caller's string on purpose: the later comparison of the two byte streams relies
    // on the dates being blanked. It must also precede the loop below, whose iterators point into
    // this string.
    bytes = std::regex_replace(bytes, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: -\r\n");
    std::vector<int> statuses;
    // Interim replies match too, so an exchange with "100 Continue" yields 100 and then 200.
    const std::regex statusLine("HTTP/1\\.1 ([0-9]{3}) ");
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), statusLine);
         it != std::sregex_iterator(); ++it) {
        statuses.push_back(std::stoi((*it)[1]));
    }
    return statuses;
}

// Bytes served from memory (as the fuzz target serves them) are the bytes a socket gets: the same
// request loop reads, refuses, continues, answers and closes.
TEST(HttpServer, BytesServedInMemoryAreTheBytesOnTheWire) {
    const std::string post = "POST /size HTTP/1.1\r\nHost: h\r\n";
    // The lists also say where the request loop stops. In the first row the second request asks to
    // close, so the third is not answered: 200, 200. The HTTP/1.0 request does not ask to keep the
    // connection, which leaves the one after it unanswered. The 100 is sent even though the body
    // came along with the headers. Input that ends inside the headers, or is empty, gets no reply
    // at all.
    const std::pair<std::string, std::vector<int>> cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /get/7 HTTP/1.1\r\nHost: h\r\n"
         "Connection: close\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
         {200, 200}},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\nPOST /get/7 HTTP/1.1\r\nHost: h\r\n\r\n", {200, 405}},
        {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET /missing HTTP/1.1\r\nHost: h\r\n\r\n", {200, 404}},
        {post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {200}},
        {post + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", {100, 200}},
        {post + "Transfer-Encoding: gzip, chunked\r\n\r\n", {400}},
        {post + "Content-Length: 999999999999\r\n\r\n", {413}},
        {"GARBAGE\r\n\r\n", {400}},
        {"GET nothing HTTP/1.1\r\nHost: h\r\n\r\n", {400}},
        {"GET / HTTP/1.0\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", {200}},
        {"OPTIONS /get/1 HTTP/1.1\r\nHost: h\r\nOrigin: http://a.example\r\n"
         "Access-Control-Request-Method: GET\r\n\r\n",
         {204}},
        {"GET / HTTP/1.1\r\nHost: h\r\n", {}},
        {"", {}},
    };
    ServerFixture fixture;
    asio::io_context context;
    for (const auto& [input, statuses] : cases) {
        SCOPED_TRACE(input);
        // The same server object answers both ways, so handlers and options are identical and a
        // difference can come just from how the bytes are carried.
        auto served = ServeBytes(fixture.server(), context, input);
        ASSERT_TRUE(served.ok()) << served.error().message;
        std::string memory = std::move(served).value();
        std::string wire = wireBytes(fixture.port(), input);
        // These two calls must come before the comparison, since they blank the dates in both
        // strings. Otherwise a second that ticks over between the two exchanges would make equal
        // replies differ.
        EXPECT_EQ(statusesBlankingDates(memory), statuses);
        EXPECT_EQ(statusesBlankingDates(wire), statuses);
        EXPECT_EQ(memory, wire);
    }
}

// A handler that throws would have its connection dropped without an answer; from memory it is
// an error, which is what the fuzz target stops on.
TEST(HttpServer, BytesServedInMemoryReportAHandlerThatThrew) {
    ServerFixture fixture;
    asio::io_context context;
    auto served = ServeBytes(fixture.server(), context, "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_FALSE(served.ok());
    // The prefix comes from the serving side and the rest is the handler's own text, so the cause
    // is not lost on the way out.
    EXPECT_EQ(served.error().message, "the connection ended with an exception: handler failed");
    // On a socket the same exception shows up as a connection that ends without a single byte, not
    // even a 500.
    EXPECT_EQ(wireBytes(fixture.port(), "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"), "");
}

}  // namespace
}  // namespace tavrel::http
