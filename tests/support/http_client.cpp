/*
 * Speaks HTTP and raw bytes to a server on the loopback address over one blocking socket. Read and
 * ReadBytes share pending_, which holds bytes received but not yet consumed, so a response and
 * whatever follows it, such as WebSocket frames after an upgrade, can be read in turn.
 * ClosedWithin goes straight to the socket and throws away what arrives, so it belongs after the
 * last read. The reading methods measure their limits on a steady clock and poll before each recv;
 * apart from the constructor, failures come back as empty or false results.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <stdexcept>

namespace tavrel::testing {
namespace {

namespace bhttp = boost::beast::http;

int connectTo(std::uint16_t port, const char* from = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // With Nagle's algorithm on, a small write could be held until the previous one is
    // acknowledged, which would distort tests that send a request in pieces.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: std::tolower is undefined for negative values, which a plain char
        // above 0x7f can have.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Keeps the order of arrival, so repeated headers such as Set-Cookie can be checked one by one.
std::vector<std::string> HttpResponse::All(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            values.push_back(value);
        }
    }
    return values;
}

// Gives the first value when a header repeats; nullopt means absent, as opposed to present but
// empty.
std::optional<std::string> HttpResponse::Get(std::string_view name) const {
    auto values = All(name);
    if (values.empty()) {
        return std::nullopt;
    }
    return values.front();
}

// The destructor does not run when a constructor throws, but nothing leaks, because connectTo has
// closed its socket on failure.
HttpClient::HttpClient(std::uint16_t port, const char* from) : fd_(connectTo(port, from)) {
    if (fd_ < 0) {
        throw std::runtime_error("connect failed");
    }
}

HttpClient::~HttpClient() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Succeeds as soon as the port is listening, since the kernel completes the handshake before the
// server accepts. The server may see a connection that ends without a byte.
bool HttpClient::CanConnect(std::uint16_t port) {
    int fd = connectTo(port);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

bool HttpClient::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to a
        // connection the peer has closed would raise SIGPIPE and end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<HttpResponse> HttpClient::Read(std::chrono::milliseconds limit, bool headOnly) {
    bhttp::response_parser<bhttp::string_body> parser;
    // Without eager parsing, put stops after the header, and the loop would wait on the socket
    // while the body already sits in pending_.
    parser.eager(true);
    // A reply to HEAD may announce a Content-Length with no body behind it; without the skip, Read
    // would wait for that body.
    parser.skip(headOnly);
    parser.body_limit(std::uint64_t{1} << 30);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::system::error_code ec;
    bool gotSome = false;
    while (true) {
        if (!pending_.empty()) {
            gotSome = true;
            std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
            // Only what the parser used is dropped. Bytes past the end of this response stay for
            // the next read.
            pending_.erase(0, used);
            // An incomplete header is no failure: the unused bytes remain in pending_ and are
            // offered again together with the next ones.
            if (ec == bhttp::error::need_more) {
                ec = {};
            } else if (ec) {
                return std::nullopt;
            }
            if (parser.is_done()) {
                break;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            // The body of a response without length ends with the connection.
            parser.put_eof(ec);
            // A body shorter than its Content-Length leaves an error in ec and is not returned as
            // a response.
            if (gotSome && !ec && parser.is_done()) {
                break;
            }
            return std::nullopt;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    auto message = parser.release();
    HttpResponse response;
    response.status = static_cast<int>(message.result_int());
    response.reason = std::string(message.reason());
    for (const auto& field : message) {
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    response.body = std::move(message.body());
    return response;
}

// Pastes extraHeaders in unchanged, so each header in it must end with \r\n. Waits up to ten
// seconds for the reply and leaves the connection open for further requests.
std::optional<HttpResponse> HttpClient::Request(std::string_view method, std::string_view target,
                                                std::string_view extraHeaders,
                                                std::string_view body) {
    std::string request;
    request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
    request.append(extraHeaders);
    // An empty POST or PUT still sends "Content-Length: 0", which states plainly that no body
    // follows.
    if (!body.empty() || method == "POST" || method == "PUT") {
        request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
    request.append("\r\n").append(body);
    if (!Send(request)) {
        return std::nullopt;
    }
    return Read(std::chrono::seconds(10), method == "HEAD");
}

// Returns exactly `count` bytes or nullopt. After a timeout the bytes received so far stay in
// pending_ for a later call. A count of 0 succeeds at once, which ReadCloseFrame needs for frames
// without payload.
std::optional<std::string> HttpClient::ReadBytes(std::size_t count,
                                                 std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pending_.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    std::string bytes = pending_.substr(0, count);
    pending_.erase(0, count);
    return bytes;
}

// Skips frames until a close frame comes and returns its two header bytes plus payload, or "none"
// when a read fails. The limit applies to each read, so the whole call can take longer. No masking
// key is expected, as servers send frames unmasked.
std::string HttpClient::ReadCloseFrame(std::chrono::milliseconds limit) {
    while (auto head = ReadBytes(2, limit)) {
        // The low seven bits hold the length, or announce a longer field: 126 means two more
        // bytes, 127 eight. For 0x88 0x02 the length is 2, just enough for a status code.
        const std::size_t length = static_cast<unsigned char>((*head)[1]) & 0x7f;
        const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
        std::size_t payload = length;
        if (extended > 0) {
            auto bytes = ReadBytes(extended, limit);
            if (!bytes) {
                break;
            }
            payload = 0;
            for (const char c : *bytes) {
                // The extended length is big-endian: bytes 0x01 0x2c give 1 * 256 + 44 = 300.
                payload = (payload << 8) | static_cast<unsigned char>(c);
            }
        }
        auto body = ReadBytes(payload, limit);
        if (!body) {
            break;
        }
        // The mask removes the FIN bit and leaves the opcode, so 0x88 becomes 8, a close frame.
        if ((static_cast<unsigned char>((*head)[0]) & 0x0f) == 0x8) {
            return *head + *body;
        }
    }
    return "none";
}

bool HttpClient::ClosedWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // An orderly close (0) and a reset (-1) both count as closed; received data only makes the
        // loop wait on for the remaining time.
        if (n <= 0) {
            return true;
        }
    }
}

}  // namespace tavrel::testing
