#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/status_lanes.hpp"
#include "executor/code_executor.hpp"
#include "http/access_tokens.hpp"
#include "http/exchange.hpp"
#include "http/router.hpp"
#include "utils/result.hpp"

namespace tavrel::api {

// WebSocket upgrade settings of the terminal endpoint.
struct Upgrader {
    std::vector<std::string> allowedOrigins;    // the origin check admits these (or no Origin)
    std::chrono::seconds handshakeTimeout{10};  // limit on writing the 101 reply
    std::size_t writeBufferBytes = 1024;        // payload bytes per frame sent
    // Bound on one message read from a terminal, counted over all its frames, so that one client
    // cannot exhaust memory: past it the connection is closed with code 1009 (message too big).
    std::uint64_t readMessageMax = std::uint64_t{1} << 20;
};

// The API record: the REST endpoints and the terminal endpoint around the one executor.
class Handler {
  public:
    using IdSource = std::function<Result<std::string>()>;

    // `newId` makes ids for submissions that come without one (random UUIDs by default).
    Handler(std::shared_ptr<executor::CodeExecutor> executor,
            std::vector<std::string> allowedOrigins, IdSource newId);

    // Adds the API routes to `router`, in their order of precedence.
    void RegisterRoutes(http::Router& router);

    http::asio::awaitable<void> SubmitCodeHandler(http::Exchange& exchange);
    // A JSON list of up to Server.MaxBatch submit requests, each decoded and admitted as
    // SubmitCodeHandler would, in order; answers the list of their replies (a refused one as
    // {"error": its message}). Not one valid JSON list, or a longer one: 400, nothing stored. A
    // client gone before an item's turn ends the batch without a reply; earlier items stay queued.
    http::asio::awaitable<void> SubmitBatchHandler(http::Exchange& exchange);
    http::asio::awaitable<void> StatusHandler(http::Exchange& exchange);
    http::asio::awaitable<void> ResultHandler(http::Exchange& exchange);
    // The service's language table in its file's order: id, name and version of each; with
    // "details=1" in the query, its editor mode and sample too.
    http::asio::awaitable<void> SupportedLanguagesHandler(http::Exchange& exchange);
    http::asio::awaitable<void> HealthCheckHandler(http::Exchange& exchange);
    // The service's counts in the Prometheus text format.
    http::asio::awaitable<void> MetricsHandler(http::Exchange& exchange);
    // Opens a terminal on a submission: checks that it exists, upgrades to WebSocket and hands
    // the connection to the executor's terminal registry.
    http::asio::awaitable<void> TerminalWebSocketHandler(http::Exchange& exchange);

  private:
    // What one submit answers: the reply's JSON when `status` is 200, else the message of the
    // refusal; `abandoned`: no answer at all (no id could be made, the client left while it
    // waited, or the store failed), and the connection is to close.
    struct SubmitOutcome {
        boost::beast::http::status status = boost::beast::http::status::ok;
        std::string body{};
        bool abandoned = false;
    };
    // Decodes, checks and admits one submit request `body`, waiting for room as the store says;
    // counts it in the metrics.
    http::asio::awaitable<SubmitOutcome> submit(http::Exchange& exchange, std::string_view body);

    // `route` behind the access check: without an accepted token (when tokens are set) the
    // request gets 401 and goes no further. `fromQuery`: the token may come as a query parameter.
    http::Handler guarded(http::Handler route, bool fromQuery, bool isSubmit);
    http::asio::awaitable<void> refuseUnauthorized(http::Exchange& exchange, bool isSubmit);
    // Whom the per-client bound counts a submission against.
    std::string clientOf(const http::Exchange& exchange) const;

    // The record stored under `id`, asked through the store's call threads (inline with a store
    // in memory; the hot paths call the store directly then, without this frame).
    http::asio::awaitable<Result<store::SubmissionPtr>> find(const std::string& id);
    // The record `found` for the path's id; null once an error reply (404, or 503 when the store
    // could not be asked) has been written.
    static store::SubmissionPtr answer(http::Exchange& exchange,
                                       Result<store::SubmissionPtr> found);

    std::shared_ptr<executor::CodeExecutor> executor_;
    std::shared_ptr<StatusLanes> statusLanes_;  // with a database only
    Upgrader upgrader_;
    IdSource newId_;
    http::AccessTokens tokens_;
    // The two bodies of /api/languages, made once: the table never changes.
    std::string languages_;
    std::string languageDetails_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<executor::CodeExecutor> executor,
                                    std::vector<std::string> allowedOrigins);

}  // namespace tavrel::api
