// The terminal endpoint: upgrade tests in their order, the handshake, and the hand-over.
#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "api/handler.hpp"
#include "api/store_call.hpp"
#include "config/config.hpp"
#include "http/path.hpp"
#include "models/json_writer.hpp"
#include "terminals/terminal_connection.hpp"
#include "utils/logger.hpp"
#include "utils/strings.hpp"

namespace tavrel::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;

// True when one line of header `name` lists `token` (comma-separated, blanks trimmed, any case).
bool headerHasToken(const http::Request& request, bhttp::field name, std::string_view token) {
    for (auto [it, end] = request.equal_range(name); it != end; ++it) {
        if (utils::HasToken(it->value(), token)) {
            return true;
        }
    }
    return false;
}

struct UpgradeFailure {
    bhttp::status status;
    std::string reason;  // for the log line
};

// Runs the upgrade tests that need only the request, in their order.
std::optional<UpgradeFailure> checkUpgrade(const http::Request& request, const Upgrader& upgrader) {
    if (!headerHasToken(request, bhttp::field::connection, "upgrade")) {
        return UpgradeFailure{bhttp::status::bad_request,
                              "the Connection header does not hold the token \"upgrade\""};
    }
    if (!headerHasToken(request, bhttp::field::upgrade, "websocket")) {
        return UpgradeFailure{bhttp::status::bad_request,
                              "the Upgrade header does not hold the token \"websocket\""};
    }
    if (request.method_string() != "GET") {
        return UpgradeFailure{bhttp::status::method_not_allowed, "the method is not GET"};
    }
    if (!headerHasToken(request, bhttp::field::sec_websocket_version, "13")) {
        return UpgradeFailure{bhttp::status::bad_request,
                              "the Sec-WebSocket-Version header does not offer version 13"};
    }
    const std::string_view origin = request[bhttp::field::origin];
    if (!origin.empty() && !config::OriginAllowed(upgrader.allowedOrigins, origin)) {
        return UpgradeFailure{bhttp::status::forbidden, "the request's origin is not allowed"};
    }
    const std::string_view key = request[bhttp::field::sec_websocket_key];
    // The handshake library takes keys of up to 24 characters (the length a real client sends).
    if (key.empty() || key.size() > 24) {
        return UpgradeFailure{bhttp::status::bad_request,
                              "the Sec-WebSocket-Key header is missing or longer than 24 "
                              "characters"};
    }
    // The handshake library needs an HTTP/1.1 request with a Host; answer those faults here.
    if (request.version() != 11 || request[bhttp::field::host].empty()) {
        return UpgradeFailure{bhttp::status::bad_request,
                              "the request is not HTTP/1.1 with a Host header"};
    }
    return std::nullopt;
}

// The request as the handshake library takes it. It checks the handshake again with rules of its
// own (only the first line of a repeated header, the version exactly "13"), but the tests above
// have already decided: it gets the one form it accepts, and only the key of the client's.
bhttp::request<bhttp::empty_body> forHandshakeLibrary(const http::Request& request) {
    // The path alone: the query may hold an access token, which goes no further than the check.
    const std::string_view target = request.target().substr(0, request.target().find('?'));
    bhttp::request<bhttp::empty_body> handshake{bhttp::verb::get, target, 11};
    handshake.set(bhttp::field::host, request[bhttp::field::host]);
    handshake.set(bhttp::field::connection, "Upgrade");
    handshake.set(bhttp::field::upgrade, "websocket");
    handshake.set(bhttp::field::sec_websocket_version, "13");
    handshake.set(bhttp::field::sec_websocket_key, request[bhttp::field::sec_websocket_key]);
    return handshake;
}

// True when the record is gone or holds a final status.
bool hasEnded(const store::SubmissionPtr& record) {
    if (!record) {
        return true;
    }
    const std::string status =
        record->Read([](const models::CodeSubmission& s) { return s.Status; });
    return status == models::kStatusCompleted || status == models::kStatusFailed;
}

// True when the query asks for a replay ("replay=1").
bool wantsReplay(std::string_view rawQuery) {
    const auto values = http::QueryValues(rawQuery, "replay");
    return std::find(values.begin(), values.end(), "1") != values.end();
}

// The replay of a submission that does not run on this instance, from what the store holds: its
// status and its output (so far, while it runs; recorded, once ended). A store that cannot be
// asked gives an empty one: the terminal then gets what the run pushes from now on.
terminals::ReplaySnapshot snapshotFrom(const std::string& id,
                                       const Result<std::optional<store::Store::Progress>>& found) {
    terminals::ReplaySnapshot snapshot;
    if (!found) {
        LOG_INFO("Replay for submission {} without its output so far: {}", id,
                 found.error().message);
        return snapshot;
    }
    if (!found.value()) {
        snapshot.ended = true;  // forgotten since the upgrade began: it has ended
        return snapshot;
    }
    const auto& [status, output] = *found.value();
    snapshot.status = std::make_shared<const std::string>(
        models::EncodeJSON(models::NewStatusMessage(status, "", "")));
    snapshot.ended = status == models::kStatusCompleted || status == models::kStatusFailed;
    if (!output.empty()) {
        snapshot.printed.emplace_back(false, output);
    }
    snapshot.printedBytes = output.size();
    return snapshot;
}

// Made outside the coroutine: g++ 12 destroys a closure that is a temporary of an await
// expression twice.
asio::awaitable<Result<std::optional<store::Store::Progress>>> lookupProgress(
    executor::CodeExecutor& executor, const std::string& id) {
    return StoreCall(executor.StoreCalls(),
                     [executor = &executor, id] { return executor->Store().LookupProgress(id); });
}

void writeUpgradeFailure(http::Response& response, bhttp::status status) {
    http::WriteError(response, status, bhttp::obsolete_reason(status));
    response.set("Sec-Websocket-Version", "13");
}

}  // namespace

asio::awaitable<void> Handler::TerminalWebSocketHandler(http::Exchange& exchange) {
    const std::string id = exchange.pathVar();
    auto found = co_await find(id);
    if (!found) {
        http::WriteError(exchange.response(), bhttp::status::service_unavailable,
                         found.error().message);
        co_return;
    }
    if (!found.value()) {
        http::WriteError(exchange.response(), bhttp::status::not_found, "Submission not found");
        co_return;
    }
    if (auto failure = checkUpgrade(exchange.request(), upgrader_)) {
        writeUpgradeFailure(exchange.response(), failure->status);
        LOG_INFO("WebSocket upgrade failed: {}", failure->reason);
        co_return;
    }
    // Before the 101: a terminal past a bound is refused while a plain reply can still say why.
    auto slot = executor_->Terminals().ReserveTerminal(id, clientOf(exchange));
    if (!slot) {
        http::WriteError(exchange.response(), bhttp::status::too_many_requests,
                         slot.error().message);
        LOG_INFO("WebSocket upgrade refused for submission {}: {}", id, slot.error().message);
        co_return;
    }
    auto taken = exchange.TakeOver();
    if (!taken) {
        writeUpgradeFailure(exchange.response(), bhttp::status::internal_server_error);
        LOG_INFO("WebSocket upgrade failed: the HTTP server cannot hand the connection over");
        co_return;
    }
    if (taken->buffer.size() != 0) {
        // Data sent before the handshake completed: no reply, the connection just closes.
        LOG_INFO(
            "WebSocket upgrade failed: the client sent data before the handshake was complete");
        co_return;
    }

    terminals::SafeWebSocketConn::Stream ws(
        http::UpgradeStream(std::move(taken->stream), std::move(taken->slot)));
    ws.set_option(websocket::stream_base::timeout{upgrader_.handshakeTimeout,
                                                  websocket::stream_base::none(), false});
    ws.auto_fragment(true);
    ws.write_buffer_bytes(upgrader_.writeBufferBytes);
    ws.read_message_max(upgrader_.readMessageMax);
    boost::system::error_code ec;
    co_await ws.async_accept(forHandshakeLibrary(exchange.request()),
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        LOG_INFO("WebSocket upgrade failed: {}", ec.message());
        co_return;
    }
    LOG_INFO("WebSocket connection established for submission {}", id);
    auto connection = std::make_shared<terminals::SafeWebSocketConn>(std::move(ws));
    if (wantsReplay(exchange.rawQuery())) {
        // Registered first, so that every push from now on is held for it; then what came
        // before, from the run's transcript here or from the store.
        auto& terminals = executor_->Terminals();
        auto snapshot =
            terminals.RegisterReplayingTerminal(id, connection, std::move(slot).value());
        if (!snapshot) {
            auto progress = co_await lookupProgress(*executor_, id);
            snapshot = snapshotFrom(id, progress);
        }
        terminals.CompleteReplay(id, connection.get(), std::move(*snapshot));
        co_return;
    }
    executor_->RegisterTerminalConnection(id, connection, std::move(slot).value());
    // A submission that ended before this terminal was registered sends it no closing notice:
    // asked again now, so that a terminal never stays open on a finished run.
    if (auto now = co_await find(id); now && hasEnded(now.value())) {
        connection->CloseAfter(terminals::kCloseAfterEnd);
    }
}

}  // namespace tavrel::api
