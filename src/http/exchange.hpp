#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/connection_slot.hpp"

namespace tavrel::http {

namespace beast = boost::beast;
namespace asio = boost::asio;

using Request = beast::http::request<beast::http::string_body>;
using Response = beast::http::response<beast::http::string_body>;

// A connection handed over by the server: the stream, whatever was read past the request, and
// its place among the open connections, to be kept as long as the stream is.
struct TakenConnection {
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    ConnectionSlot slot{};
};

// One request and its response while a handler runs. The server writes `response` when the
// handler returns, unless the handler took the connection over.
class Exchange {
  public:
    using TakeOverFn = std::function<std::optional<TakenConnection>()>;

    Exchange(Request& request, TakeOverFn takeOver)
        : request_(request), takeOver_(std::move(takeOver)) {}

    const Request& request() const { return request_; }
    Response& response() { return response_; }

    // The request path, percent-decoded, as the router matches it.
    const std::string& path() const { return path_; }
    void SetPath(std::string path) { path_ = std::move(path); }

    // The raw query of the request target, without the "?".
    const std::string& rawQuery() const { return rawQuery_; }
    void SetRawQuery(std::string query) { rawQuery_ = std::move(query); }

    // The peer address of the connection ("192.0.2.7", "2001:db8::1"); empty when unknown.
    const std::string& remoteAddress() const { return remoteAddress_; }
    void SetRemoteAddress(std::string address) { remoteAddress_ = std::move(address); }

    // Who the request comes from, by its token's identity, where the access check needs to
    // tell (submits, for the per-client bound); empty otherwise.
    const std::string& client() const { return client_; }
    void SetClient(std::string client) { client_ = std::move(client); }

    // The value of the one path variable of the matched route template.
    const std::string& pathVar() const { return pathVar_; }
    void SetPathVar(std::string value) { pathVar_ = std::move(value); }

    // The connection's socket while the handler runs, for a handler that waits long to see
    // whether its client is still there (PeerWatch); null when unknown. Handlers neither read
    // nor write it.
    asio::ip::tcp::socket* socket() const { return socket_; }
    void SetSocket(asio::ip::tcp::socket* socket) { socket_ = socket; }

    // Takes the connection away from the HTTP server (for protocol upgrades). Afterwards the
    // server neither writes `response` nor applies its timeouts. Empty when not possible.
    std::optional<TakenConnection> TakeOver() {
        if (!takeOver_) {
            return std::nullopt;
        }
        auto taken = takeOver_();
        takeOver_ = nullptr;
        taken_ = taken.has_value();
        return taken;
    }
    bool taken() const { return taken_; }

  private:
    Request& request_;
    Response response_;
    std::string path_;
    std::string pathVar_;
    std::string rawQuery_;
    std::string remoteAddress_;
    std::string client_;
    TakeOverFn takeOver_;
    asio::ip::tcp::socket* socket_ = nullptr;
    bool taken_ = false;
};

// Every layer (cross-origin, router, route handler) has this shape.
using Handler = std::function<asio::awaitable<void>(Exchange&)>;

// The plain-text error reply: status, text/plain content type, nosniff, body `message` + "\n".
// Headers set earlier (cross-origin ones) stay.
void WriteError(Response& response, beast::http::status status, std::string_view message);

}  // namespace tavrel::http
