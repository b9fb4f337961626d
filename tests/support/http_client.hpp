#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::testing {

struct HttpResponse {
    int status = 0;
    std::string reason;
    // Header lines in the order received, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Every value of header `name` (case-insensitive), in order.
    std::vector<std::string> All(std::string_view name) const;
    // The first value of `name`, or nullopt.
    std::optional<std::string> Get(std::string_view name) const;
    bool Has(std::string_view name) const { return Get(name).has_value(); }
};

// A blocking client over one real TCP connection to 127.0.0.1, with raw bytes in and parsed
// responses out, so tests can send malformed requests too.
class HttpClient {
  public:
    // `from`: the local IPv4 address to connect from (any of 127.0.0.0/8 works on Linux), so
    // that a test can be several clients; null for the system's choice.
    explicit HttpClient(std::uint16_t port, const char* from = nullptr);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    static bool CanConnect(std::uint16_t port);

    bool Send(std::string_view bytes);
    // Reads one response; nullopt when the connection closed or `limit` passed first.
    // `headOnly` is for responses to HEAD, which carry no body.
    std::optional<HttpResponse> Read(std::chrono::milliseconds limit = std::chrono::seconds(10),
                                     bool headOnly = false);
    // Sends a request with Host and, if given, extra header lines ("Name: value\r\n" each).
    std::optional<HttpResponse> Request(std::string_view method, std::string_view target,
                                        std::string_view extraHeaders = {},
                                        std::string_view body = {});
    // Exactly `count` raw bytes (after any already buffered), or nullopt on close or time-out.
    std::optional<std::string> ReadBytes(
        std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The first WebSocket close frame the server sends, header and payload, skipping the data
    // frames before it; "none" when the connection ends or a frame takes longer than `limit`.
    std::string ReadCloseFrame(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True when the server closes the connection within `limit` (reads until EOF).
    bool ClosedWithin(std::chrono::milliseconds limit);

  private:
    int fd_ = -1;
    std::string pending_;
};

}  // namespace tavrel::testing
