/*
 * Drives the terminal WebSocket endpoint over real sockets against an in-process service whose
 * submissions are stored directly, so no container has to run. Handshakes are built as raw text
 * and their replies compared header by header; later tests write and read frames byte by byte
 * where the exact wire form matters, and use a WebSocket client where only the messages do. The
 * tests reach into the service to push output, register input queues and change a submission's
 * status. Because the server works on its own threads, captured log lines are the usual signal
 * that a step has happened, and many later steps depend on that wait.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "api_service.hpp"
#include "http_client.hpp"
#include "log_capture.hpp"
#include "models/json_writer.hpp"
#include "ws_client.hpp"

namespace tavrel::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiService;
using testing::HttpClient;
using testing::LogCapture;
using testing::WsClient;

// A key of 24 characters, the longest the service accepts. The Sec-WebSocket-Accept value expected
// further down is derived from this key, so changing one means changing the other.
const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// Each line in extra must end with its own CRLF, because the last CRLF added here is the blank
// line that ends the head. Host is written in every time, so the cases for a missing Host or for
// HTTP/1.0 build their request by hand.
std::string handshake(const std::string& target, const std::string& extra,
                      const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

// Built from kKey at start-up, so it has to stay below it: globals in one source file are
// initialised in the order they are defined. It carries no Origin, and a handshake without one is
// accepted even when origins are configured.
const std::string kUpgradeHeaders =
    "Connection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
    kKey + "\r\n";

// Sends refused handshakes one at a time and checks status, body and headers, plus whether the
// refusal was logged. Where a request breaks two rules, the status shows which rule is tested
// first.
TEST(TerminalHandshake, UpgradeTestsInTheirOrder) {
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string body;
        // True where the reply must carry Sec-Websocket-Version: 13. The 404 replies must lack it,
        // since they are given before the upgrade tests begin.
        bool versionHeader;
        // True where the refusal adds one "WebSocket upgrade failed" line to the log; a 404 adds
        // none.
        bool logged;
    };
    const std::string target = "/api/ws/terminal/sub";
    // The pairs that fix the order: an unknown submission gives 404 even with good headers; a POST
    // without upgrade headers gives 400 but with them 405, so the headers are tested before the
    // method; a bad origin without a key gives 403, so the origin is tested before the key.
    const Case cases[] = {
        {"unknown submission, even with good headers",
         handshake("/api/ws/terminal/nope", kUpgradeHeaders), 404, "Submission not found\n", false,
         false},
        {"plain GET", handshake(target, ""), 400, "Bad Request\n", true, true},
        {"POST without upgrade headers", handshake(target, "Content-Length: 0\r\n", "POST"), 400,
         "Bad Request\n", true, true},
        {"POST with upgrade headers",
         handshake(target, kUpgradeHeaders + "Content-Length: 0\r\n", "POST"), 405,
         "Method Not Allowed\n", true, true},
        {"Connection without upgrade token",
         handshake(target,
                   "Connection: keep-alive\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                       kKey + "\r\n"),
         400, "Bad Request\n", true, true},
        {"Upgrade other than websocket",
         handshake(target,
                   "Connection: upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: " +
                       kKey + "\r\n"),
         400, "Bad Request\n", true, true},
        {"version 8",
         handshake(target,
                   "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: " +
                       kKey + "\r\n"),
         400, "Bad Request\n", true, true},
        {"origin not listed",
         handshake(target, kUpgradeHeaders + "Origin: http://evil.example\r\n"), 403, "Forbidden\n",
         true, true},
        {"no key",
         handshake(target,
                   "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\n"),
         400, "Bad Request\n", true, true},
        {"trailing slash", handshake(target + "/", kUpgradeHeaders), 404, "404 page not found\n",
         false, false},
        {"version list without 13",
         handshake(target,
                   "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 8, 12\r\nSec-WebSocket-Key: " +
                       kKey + "\r\n"),
         400, "Bad Request\n", true, true},
        // Refused after the table's tests, since the handshake library cannot complete them.
        {"key longer than 24 characters",
         handshake(target,
                   "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: " +
                       kKey + "AAAA\r\n"),
         400, "Bad Request\n", true, true},
        {"HTTP/1.0",
         "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n" + kUpgradeHeaders + "\r\n", 400,
         "Bad Request\n", true, true},
        {"no Host", "GET " + target + " HTTP/1.1\r\n" + kUpgradeHeaders + "\r\n", 400,
         "Bad Request\n", true, true},
        {"bad origin before a bad key",
         handshake(target,
                   "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\nOrigin: http://evil.example\r\n"),
         403, "Forbidden\n", true, true},
    };
    // Declared before the service, so it is destroyed after it and is there for the whole of the
    // service's life.
    LogCapture log;
    ApiService service({.queueCapacity = 10, .origins = {"http://app.example"}});
    service.Store("sub");
    // A running total, since the log is kept across the cases: the unknown submission leaves it at
    // 0, the plain GET makes it 1. Comparing for equality after each case catches a surplus line
    // as well as a missing one.
    std::size_t failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, so that a reply which ends the connection cannot affect
        // the next one.
        HttpClient client(service.port());
        client.Send(c.request);
        auto response = client.Read();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
        EXPECT_EQ(response->Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(response->Get("Sec-Websocket-Version"),
                  c.versionHeader ? std::optional<std::string>("13") : std::nullopt);
        failures += c.logged ? 1 : 0;
        EXPECT_EQ(log.Count("WebSocket upgrade failed: "), failures);
    }
}

// A Connection header may come as several lines: "close" on any of them ends the connection
// after the reply, on the terminal's 404 as on any other route.
TEST(TerminalHandshake, ConnectionCloseOnAnyLineClosesAfterTheReply) {
    // Leaves out the Connection line, which each case supplies in its own form.
    const std::string rest =
        "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + kKey + "\r\n";
    const struct {
        std::string name;
        std::string request;
        int status;
    } cases[] = {
        {"one line", handshake("/api/ws/terminal/nope", "Connection: Upgrade, close\r\n" + rest),
         404},
        {"close on a second line",
         handshake("/api/ws/terminal/nope", "Connection: Upgrade\r\nConnection: close\r\n" + rest),
         404},
        {"close on the first line",
         handshake("/api/ws/terminal/nope", "Connection: close\r\nConnection: Upgrade\r\n" + rest),
         404},
        {"another route",
         handshake("/api/languages", "Connection: keep-alive\r\nConnection: close\r\n"), 200},
    };
    // Nothing is stored, so the terminal requests get their 404 although their upgrade headers are
    // otherwise complete.
    ApiService service({.queueCapacity = 10});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(service.port());
        client.Send(c.request);
        auto response = client.Read();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, c.status);
        // The reply has to announce the close as well as carry it out; the next check waits for
        // the socket itself to end.
        EXPECT_EQ(response->Get("Connection"), "close");
        EXPECT_TRUE(client.ClosedWithin(std::chrono::seconds(10)));
    }
}

// Variations a client may send and still be upgraded: token lists, repeated lines, other letter
// case, and offers of subprotocols or extensions. Comparing the whole header list shows that such
// offers go unanswered, so neither is ever agreed on.
TEST(TerminalHandshake, AcceptedHandshakesReplyWithExactlyThreeHeaders) {
    const std::string target = "/api/ws/terminal/sub";
    const std::string cases[] = {
        handshake(target, kUpgradeHeaders),
        handshake(target,
                  "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                      kKey + "\r\n"),
        handshake(target, kUpgradeHeaders + "Origin: HTTP://APP.EXAMPLE\r\n"),
        handshake(target, kUpgradeHeaders + "Sec-WebSocket-Protocol: chat, superchat\r\n"),
        handshake(target, kUpgradeHeaders + "Sec-WebSocket-Extensions: permessage-deflate; "
                                            "client_max_window_bits\r\n"),
        // Repeated header lines: every line counts, for each of the three headers.
        handshake(target,
                  "Connection: keep-alive\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n"
                  "Upgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                      kKey + "\r\n"),
        // Token lists, blanks and letter case.
        handshake(target,
                  "Connection: keep-alive,\tUPGRADE\r\nUpgrade: h2c, webSocket\r\n"
                  "Sec-WebSocket-Version: 8, 13\r\nSec-WebSocket-Key: " +
                      kKey + "\r\n"),
    };
    LogCapture log;
    // The listed origin is in lower case while one request sends it in capitals, so the match has
    // to ignore case.
    ApiService service({.queueCapacity = 10, .origins = {"http://app.example"}});
    service.Store("sub");
    for (const auto& request : cases) {
        SCOPED_TRACE(request);
        HttpClient client(service.port());
        client.Send(request);
        auto response = client.Read();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 101);
        // The comparison covers names, values, order and number of headers. The accept value is
        // the same for each request because they all send kKey.
        EXPECT_EQ(response->headers,
                  (std::vector<std::pair<std::string, std::string>>{
                      {"Upgrade", "websocket"},
                      {"Connection", "Upgrade"},
                      {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}}));
        EXPECT_EQ(response->reason, "Switching Protocols");
    }
    EXPECT_TRUE(log.WaitFor("WebSocket connection established for submission sub", 5));
    EXPECT_TRUE(log.WaitFor("WebSocket connection registered for submission sub (total: ", 5));
}

// A client must wait for the 101 before it sends frames. Here a five-byte text frame goes out in
// the same write as a handshake that is valid by itself, so the early bytes alone are what makes
// the upgrade fail.
TEST(TerminalHandshake, DataBeforeTheHandshakeCompletesClosesWithoutReply) {
    LogCapture log;
    ApiService service;
    service.Store("sub");
    HttpClient client(service.port());
    client.Send(handshake("/api/ws/terminal/sub", kUpgradeHeaders) + "\x81\x05hello");
    EXPECT_FALSE(client.Read(2s).has_value());
    EXPECT_TRUE(client.ClosedWithin(1s));
    EXPECT_EQ(log.Count("WebSocket upgrade failed: "), 1u);
    // The failed upgrade must not leave a terminal behind in the registry.
    EXPECT_EQ(log.Count("WebSocket connection registered"), 0u);
}

// Reads the frames by hand, because a WebSocket client would join the fragments and hide their
// sizes.
TEST(Terminal, LongMessagesArriveAsOneMessageOfFramesOfAtMost1024Bytes) {
    LogCapture log;
    ApiService service;
    service.Store("sub");
    HttpClient client(service.port());
    client.Send(handshake("/api/ws/terminal/sub", kUpgradeHeaders));
    ASSERT_EQ(client.Read()->status, 101);
    ASSERT_TRUE(log.WaitFor("WebSocket connection registered for submission sub"));

    const auto message = models::NewOutputMessage(std::string(3000, 'a'), false);
    // Pushed from a second thread so that this one can read the frames while the send is still
    // under way. The lambda holds references to service and message, so the thread is joined
    // before they go out of scope.
    std::thread push([&] { service.executor().Terminals().sendToTerminals("sub", message); });
    std::string reassembled;
    std::vector<std::size_t> sizes;
    // Each round reads one frame: two head bytes, a longer length if there is one, then the
    // payload. The top bit of the first byte marks the last fragment and ends the loop.
    for (bool fin = false; !fin;) {
        auto head = client.ReadBytes(2);
        ASSERT_TRUE(head.has_value());
        // Converted to unsigned first, since char may be signed and bytes from 0x80 up would turn
        // negative in the shifts and comparisons.
        const auto b0 = static_cast<unsigned char>((*head)[0]);
        const auto b1 = static_cast<unsigned char>((*head)[1]);
        fin = (b0 & 0x80) != 0;
        EXPECT_EQ(b0 & 0x0f, sizes.empty() ? 1 : 0);  // text, then continuations
        EXPECT_EQ(b1 & 0x80, 0);                      // server frames are not masked
        std::size_t length = b1 & 0x7f;
        // A length field of 126 means that the real length follows in two bytes, high byte first:
        // 0x04 0x00 is 4 * 256 + 0 = 1024.
        if (length == 126) {
            auto ext = client.ReadBytes(2);
            ASSERT_TRUE(ext.has_value());
            length = (static_cast<unsigned char>((*ext)[0]) << 8) |
                     static_cast<unsigned char>((*ext)[1]);
        }
        auto payload = client.ReadBytes(length);
        ASSERT_TRUE(payload.has_value());
        sizes.push_back(length);
        reassembled += *payload;
    }
    push.join();
    EXPECT_EQ(reassembled, models::EncodeJSON(message));
    // The text alone is 3000 bytes and two frames of 1024 hold only 2048, so at least three are
    // needed.
    EXPECT_GE(sizes.size(), 3u);
    for (auto size : sizes) {
        EXPECT_LE(size, 1024u);
    }
}

// A terminal opened with a raw client, so that frames can be sent and read byte for byte.
std::unique_ptr<HttpClient> rawTerminal(std::uint16_t port, const std::string& id) {
    auto client = std::make_unique<HttpClient>(port);
    client->Send(handshake("/api/ws/terminal/" + id, kUpgradeHeaders));
    auto reply = client->Read();
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so work only in
    // void functions. After a failed upgrade the caller still gets the client, and its own checks
    // then fail too.
    EXPECT_TRUE(reply && reply->status == 101);
    return client;
}

// A client frame (masked, with a zero key) of one opcode and a short payload.
std::string clientFrame(unsigned char opcode, const std::string& payload) {
    // The payload may hold at most 125 bytes: its size goes straight into the seven length bits,
    // where 126 and 127 announce a longer length field. With a zero key masking changes nothing,
    // so a ping of "ok" is 89 82 00 00 00 00 followed by the two letters.
    std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
    frame.append(4, '\0');
    return frame + payload;
}

// The head of a client frame (masked with a zero key, so the payload goes as it is) of any
// length.
std::string clientFrameHead(unsigned char opcode, bool fin, std::uint64_t length) {
    // The length takes the shortest form that holds it: up to 125 in the second byte, up to 65535
    // in two more bytes, otherwise in eight, high byte first. A chunk of 64 KiB is 65536, one too
    // many for two bytes, and so goes out as 00 00 00 00 00 01 00 00.
    std::string head{static_cast<char>((fin ? 0x80 : 0) | opcode)};
    if (length < 126) {
        head += static_cast<char>(0x80 | length);
    } else if (length <= 0xffff) {
        head += static_cast<char>(0x80 | 126);
        head += static_cast<char>(length >> 8);
        head += static_cast<char>(length & 0xff);
    } else {
        head += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            head += static_cast<char>((length >> shift) & 0xff);
        }
    }
    return head + std::string(4, '\0');
}

// A message longer than 1 MiB, however it is split, closes its terminal with 1009 (message too
// big) once its frames pass the bound, even when its last fragment never comes.
TEST(Terminal, AMessagePastOneMebibyteClosesWith1009) {
    // A final close frame (0x88) with two payload bytes, the code 0x03f1: 3 * 256 + 241 = 1009.
    const std::string tooBig("\x88\x02\x03\xf1", 4);
    const std::string chunk(64 * 1024, 'x');
    const struct {
        const char* name;
        // A function, so that each case's megabytes are built only when its turn comes. The 60 MiB
        // case sends just one 64 KiB chunk after its head, so the server has to refuse on the
        // announced length without waiting for the rest.
        std::function<std::string()> bytes;
        bool refused;
    } cases[] = {
        {"text fragments that never end, 2 MiB of them",
         [&] {
             std::string frames;
             // 32 chunks of 64 KiB make 2 MiB. Only the first carries the text opcode, the others
             // are continuations, and none has the final bit, so the message never completes.
             for (int i = 0; i < 32; ++i) {
                 frames += clientFrameHead(i == 0 ? 0x1 : 0x0, false, chunk.size()) + chunk;
             }
             return frames;
         },
         true},
        {"one frame announcing 60 MiB",
         [&] { return clientFrameHead(0x1, false, std::uint64_t{60} << 20) + chunk; }, true},
        {"a binary message of exactly 1 MiB",
         [&] { return clientFrameHead(0x2, true, 1 << 20) + std::string(1 << 20, 'y'); }, false},
    };
    LogCapture log;
    ApiService service;
    service.Store("sub");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = rawTerminal(service.port(), "sub");
        (void)client->Send(c.bytes());
        // The close frame must be the first thing the client receives. The result of the send is
        // not checked, since the server may close while bytes are still being written.
        if (c.refused) {
            EXPECT_EQ(client->ReadBytes(4, 5s), tooBig);
            EXPECT_TRUE(client->ClosedWithin(5s));
        } else {
            // Exactly 1 MiB is still within the bound. No input queue is registered, so this log
            // line is the sign that the whole message arrived and was handled; the ping after it
            // shows that the terminal is still open.
            EXPECT_TRUE(log.WaitFor("No input channel for submission sub"));
            ASSERT_TRUE(client->Send(clientFrame(0x9, "ok")));
            EXPECT_EQ(client->ReadBytes(4), std::string("\x8a\x02ok"));
        }
    }
}

// Terminals past a bound are refused with 429 and a reason before the upgrade; a client is its
// token when tokens are set, its address otherwise; a closed terminal frees its place.
TEST(Terminal, TerminalsPerSubmissionAndPerClientAreBounded) {
    // The same steps run twice, each time on a new service, once with clients told apart by
    // address and once by token.
    for (const bool withTokens : {false, true}) {
        SCOPED_TRACE(withTokens ? "tokens" : "addresses");
        LogCapture log;
        ApiService service({.queueCapacity = 10, .adjust = [&](config::Config& config) {
                                config.Terminals.MaxPerSubmission = 2;
                                config.Terminals.MaxPerClient = 3;
                                if (withTokens) {
                                    config.Server.AuthTokens = {"alpha", "beta"};
                                }
                            }});
        for (const char* id : {"a", "b", "c"}) {
            service.Store(id);
        }
        // One client is one token, or one address; the other is the second of each.
        const auto open = [&](const std::string& id, bool first) {
            // With tokens both clients connect from the same address, so only the token can
            // separate them. Without tokens the second one uses another loopback address.
            auto client = std::make_unique<HttpClient>(service.port(),
                                                       withTokens || first ? nullptr : "127.0.0.3");
            const std::string token = withTokens ? (first ? "?token=alpha" : "?token=beta") : "";
            client->Send(handshake("/api/ws/terminal/" + id + token, kUpgradeHeaders));
            auto reply = client->Read();
            // Status 0 stands for no reply at all. The connection is handed back with the reply
            // because it keeps its place only while the client object lives.
            return std::pair{reply ? reply->status : 0,
                             std::pair{reply ? reply->body : "", std::move(client)}};
        };
        const std::string perSubmission =
            "Too many terminals open on this submission (at most 2)\n";
        const std::string perClient = "Too many terminals open for this client (at most 3)\n";
        // The first client fills submission a with two terminals, and the second client is then
        // refused there too, since that bound counts everyone's. One on b brings the first client
        // to its three, so c is refused for it although c is empty, while the second client gets
        // in.
        const struct {
            std::string id;
            bool firstClient;
            int status;
            std::string body;
        } steps[] = {
            {"a", true, 101, ""},
            {"a", true, 101, ""},
            {"a", true, 429, perSubmission},
            {"a", false, 429, perSubmission},
            {"b", true, 101, ""},
            {"c", true, 429, perClient},
            {"c", false, 101, ""},
        };
        // Keeps the accepted terminals open; letting one go would free its place and change the
        // outcome of later steps.
        std::vector<std::unique_ptr<HttpClient>> held;
        for (const auto& step : steps) {
            SCOPED_TRACE(step.id + (step.firstClient ? " by the first" : " by the second"));
            auto [status, rest] = open(step.id, step.firstClient);
            EXPECT_EQ(status, step.status);
            if (status == 101) {
                held.push_back(std::move(rest.second));
            } else {
                EXPECT_EQ(rest.first, step.body);
            }
        }
        // Four of the steps are accepted: two on a, one on b and one on c.
        ASSERT_TRUE(log.WaitFor("WebSocket connection registered for submission ", 4));
        // The first client's first terminal goes: one more of its own fits again.
        held.front().reset();
        // The place becomes free once the server has noticed the closed socket, so opening again
        // before this line could still be refused.
        ASSERT_TRUE(log.WaitFor("WebSocket connection unregistered for submission a"));
        auto again = open("c", true);
        EXPECT_EQ(again.first, 101);
        // The first client again holds three, on a, b and c. Submission b has only one terminal,
        // so the refusal can come only from the bound per client. The terminal in again has to
        // stay open for this.
        auto past = open("b", true);
        EXPECT_EQ(past.first, 429);
        EXPECT_EQ(past.second.first, perClient);
    }
}

// The notice of a run's end is followed, 5 seconds later, by the close (code 1000) of its
// terminals; a terminal opened on a run that has already ended is closed the same way.
TEST(Terminal, TerminalsCloseAfterTheirRunHasEnded) {
    LogCapture log;
    ApiService service;
    service.Store("ending");
    service.Store("ended");
    // Completed before any terminal is opened on it, so its terminal finds a run that is already
    // over.
    service.executor().GetSubmission("ended").first->Update(
        [](models::CodeSubmission& s) { s.Status = std::string(models::kStatusCompleted); });
    // The close code is 0x03e8: 3 * 256 + 232 = 1000.
    const std::string normalClose("\x88\x02\x03\xe8", 4);

    service.Store("relayed");
    auto ending = rawTerminal(service.port(), "ending");
    auto relayed = rawTerminal(service.port(), "relayed");
    ASSERT_TRUE(log.WaitFor("WebSocket connection registered for submission relayed"));
    const auto notice = models::NewSystemMessage("Connection will close in 5 seconds");
    const std::string encoded = models::EncodeJSON(notice);
    // Pushed here, and relayed from the instance that ran it.
    service.executor().Terminals().sendToTerminals("ending", notice);
    service.executor().Terminals().Forward("relayed", std::make_shared<const std::string>(encoded),
                                           0);
    // An unmasked, final text frame. A single length byte is enough only while the encoded notice
    // is shorter than 126 bytes, so a longer text would need the extended form here.
    const std::string frame = std::string(1, '\x81') + static_cast<char>(encoded.size()) + encoded;
    EXPECT_EQ(ending->ReadBytes(frame.size()), frame);
    EXPECT_EQ(relayed->ReadBytes(frame.size()), frame);
    auto other = rawTerminal(service.port(), "ended");
    for (HttpClient* client : {ending.get(), relayed.get(), other.get()}) {
        // The wait of 15 seconds leaves room for the 5 second delay. For the run that had already
        // ended these are the first bytes after the handshake, so its terminal gets the close
        // without a notice before it.
        EXPECT_EQ(client->ReadBytes(4, 15s), normalClose);
        // The client answers with the same code to complete the closing handshake, after which the
        // server ends the TCP connection.
        ASSERT_TRUE(client->Send(clientFrame(0x8, std::string("\x03\xe8", 2))));
        EXPECT_TRUE(client->ClosedWithin(5s));
    }
    EXPECT_TRUE(log.WaitFor("WebSocket connection unregistered for submission ending"));
    EXPECT_TRUE(log.WaitFor("WebSocket connection unregistered for submission ended"));
}

// Lines waiting for a run's program are bounded in bytes: a line past the bound is refused and
// its terminal alone is told, in the service's error message; once the program reads, lines
// fit again.
TEST(Terminal, InputPastTheBytesThatMayWaitIsRefusedAndTheSenderTold) {
    LogCapture log;
    ApiService service({.queueCapacity = 10, .adjust = [](config::Config& config) {
                            config.Terminals.MaxInputQueueBytes = 1000;
                        }});
    service.Store("sub");
    // Room for ten lines, so with so few sent here it is the bound of 1000 bytes that refuses them
    // and not their number. The test keeps its own pointer to look inside the queue.
    auto queue = std::make_shared<engine::InputQueue>(10);
    service.executor().Terminals().RegisterInputChannel("sub", queue);
    WsClient sender(service.port(), "/api/ws/terminal/sub");
    WsClient watcher(service.port(), "/api/ws/terminal/sub");
    ASSERT_TRUE(log.WaitFor("WebSocket connection registered for submission sub (total: 2)"));
    // Only the 600 bytes of content count against the bound, not the JSON around them.
    const auto line = [](char c) {
        return R"({"type":"input","content":")" + std::string(600, c) + R"("})";
    };
    // Two different refusals: this one passes once the program reads, while the one below is for a
    // line that could not fit even an empty queue.
    const std::string waiting = models::EncodeJSON(models::NewErrorMessage(
        "input_error",
        "Input not sent: the program has not read the lines before it yet (1000 bytes may wait)"));
    const std::string tooLong = models::EncodeJSON(models::NewErrorMessage(
        "input_error", "Input not sent: a line may hold at most 1000 bytes"));

    ASSERT_TRUE(sender.Send(line('a')));
    ASSERT_TRUE(log.WaitFor("Input sent to process: "));
    // 600 bytes already wait, and 600 more would make 1200, over the 1000 allowed.
    ASSERT_TRUE(sender.Send(line('b')));
    EXPECT_EQ(sender.Next(), waiting);
    // One byte over the bound by itself, sent as plain binary. The queue is also partly full at
    // this point, so the answer shows that the line's own length is tested first.
    ASSERT_TRUE(sender.Send(std::string(1001, 'c'), true));
    EXPECT_EQ(sender.Next(), tooLong);
    // Refused lines leave nothing behind; taking the waiting line then gives its bytes back, so
    // the next 600 fit.
    EXPECT_EQ(queue->Bytes(), 600u);
    EXPECT_EQ(queue->TryTake(), std::string(600, 'a'));
    ASSERT_TRUE(sender.Send(line('d')));
    ASSERT_TRUE(log.WaitFor("Input sent to process: ", 2));
    EXPECT_EQ(queue->TryTake(), std::string(600, 'd'));
    // The other terminal heard nothing of the refusals.
    service.executor().Terminals().sendToTerminals("sub", models::NewOutputMessage("next", false));
    EXPECT_EQ(watcher.Next(), models::EncodeJSON(models::NewOutputMessage("next", false)));
}

// A pong repeats the ping's payload. A close is answered with the client's code but without its
// reason text, and with an empty close if no code was given.
TEST(Terminal, PingsAndClosesAreAnsweredAsTheClientSentThem) {
    ApiService service;
    service.Store("sub");
    // Some literals are split because a hex escape takes in every hex digit after it, so "\xa1bye"
    // would swallow the b. The empty close needs its length of 2 spelled out, or the string would
    // end at the zero byte. The code 0x0fa1 is 15 * 256 + 161 = 4001.
    const struct {
        const char* name;
        std::string sent;
        std::string answer;
        bool closes;
    } cases[] = {
        {"ping", clientFrame(0x9, "abc"),
         std::string("\x8a\x03"
                     "abc"),
         false},
        {"close with a code",
         clientFrame(0x8, std::string("\x0f\xa1"
                                      "bye")),
         std::string("\x88\x02\x0f\xa1"), true},
        {"close without a code", clientFrame(0x8, ""), std::string("\x88\x00", 2), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = rawTerminal(service.port(), "sub");
        ASSERT_TRUE(client->Send(c.sent));
        EXPECT_EQ(client->ReadBytes(c.answer.size()), c.answer);
        if (c.closes) {
            EXPECT_TRUE(client->ClosedWithin(5s));
        }
    }
}

// A text message that is not UTF-8 closes its terminal with 1007; the same bytes as a binary
// message are fed as they are, and the other terminals go on.
TEST(Terminal, TextThatIsNotUtf8ClosesOnlyItsTerminal) {
    LogCapture log;
    ApiService service;
    service.Store("sub");
    auto queue = std::make_shared<engine::InputQueue>(10);
    service.executor().Terminals().RegisterInputChannel("sub", queue);
    auto broken = rawTerminal(service.port(), "sub");
    WsClient other(service.port(), "/api/ws/terminal/sub");
    ASSERT_TRUE(log.WaitFor("WebSocket connection registered for submission sub (total: 2)"));

    ASSERT_TRUE(broken->Send(clientFrame(0x1, "\xff\xfe")));
    // The close code is 0x03ef: 3 * 256 + 239 = 1007.
    EXPECT_EQ(broken->ReadBytes(4), std::string("\x88\x02\x03\xef"));
    EXPECT_TRUE(broken->ClosedWithin(5s));
    // The client never ends its TCP stream: the server's teardown does not wait for it.
    ASSERT_TRUE(log.WaitFor("WebSocket connection unregistered for submission sub"));
    ASSERT_TRUE(other.Send("\xff\xfe", true));
    ASSERT_TRUE(log.WaitFor("Input sent to process: "));
    EXPECT_EQ(queue->TryTake(), engine::InputItem("\xff\xfe"));
    // Nothing else is queued, so the invalid text never reached the program's input.
    EXPECT_EQ(queue->TryTake(), std::nullopt);
    service.executor().Terminals().sendToTerminals("sub",
                                                   models::NewOutputMessage("still here", false));
    EXPECT_EQ(other.Next(), models::EncodeJSON(models::NewOutputMessage("still here", false)));
}

// Takes two terminals through a whole session: idle time, pushed messages, input before, during
// and after a run, and a lost connection. The steps build on each other, and the log counts they
// wait for include lines from earlier steps.
TEST(Terminal, FanOutInputAndSilenceBeyondTheHttpTimeouts) {
    LogCapture log;
    ApiService service({.queueCapacity = 10, .timeouts = 1s});
    service.Store("sub");
    WsClient first(service.port(), "/api/ws/terminal/sub");
    WsClient second(service.port(), "/api/ws/terminal/sub");
    ASSERT_TRUE(log.WaitFor("WebSocket connection registered for submission sub", 2));

    // Silent for longer than the read, write and idle timeouts: still open both ways.
    std::this_thread::sleep_for(2500ms);
    // The middle message has characters that JSON writers may escape, so both clients must receive
    // exactly what EncodeJSON gives. The last one is also the notice that starts the five-second
    // close, so the steps after it run within that time.
    const std::vector<models::WebSocketMessage> pushed{
        models::NewStatusMessage("running", "", ""), models::NewOutputMessage("a<b&c>\t", false),
        models::NewSystemMessage("Connection will close in 5 seconds")};
    for (const auto& message : pushed) {
        service.executor().Terminals().sendToTerminals("sub", message);
    }
    for (WsClient* client : {&first, &second}) {
        for (const auto& message : pushed) {
            EXPECT_EQ(client->Next(), models::EncodeJSON(message));
        }
    }

    // Input while no execution runs, then into a registered queue in arrival order.
    ASSERT_TRUE(first.Send(R"({"type":"input","content":"early"})"));
    // With no queue registered the line is dropped, not kept for later: "early" is missing from
    // the items taken below.
    ASSERT_TRUE(log.WaitFor("No input channel for submission sub"));
    auto queue = std::make_shared<engine::InputQueue>(10);
    service.executor().Terminals().RegisterInputChannel("sub", queue);
    // An object of type "input" gives its content, or an empty line if it has none. Whatever does
    // not fit that form is passed on whole: plain text, "Input" with a capital, and content that
    // is a number. An empty message gives an empty line.
    const std::vector<std::pair<WsClient*, std::string>> sent{
        {&first, R"({"type":"input","content":"42"})"},
        {&second, "hello"},
        {&first, R"({"type":"input"})"},
        {&second, R"({"type":"Input","content":"x"})"},
        {&first, R"({"type":"input","content":7})"},
        {&second, ""},
    };
    for (std::size_t i = 0; i < sent.size(); ++i) {
        auto [client, text] = sent[i];
        ASSERT_TRUE(client->Send(text, client == &second));  // text and binary alike
        // The messages alternate between two connections, which have no order between them.
        // Waiting for the count to reach i + 1 before the next send is what fixes the order
        // compared below.
        ASSERT_TRUE(log.WaitFor("Input sent to process: ", i + 1));
    }
    ASSERT_TRUE(log.WaitFor("Input sent to process: ", sent.size()));
    std::vector<std::string> items;
    // Empties the queue as well, so that exactly ten more entries fill it.
    while (auto item = queue->TryTake()) {
        items.push_back(item->text);
    }
    EXPECT_EQ(items,
              (std::vector<std::string>{"42", "hello", "", R"({"type":"Input","content":"x"})",
                                        R"({"type":"input","content":7})", ""}));

    // A full queue and a closed one refuse without waiting.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(queue->TryOffer("fill"));
    }
    ASSERT_TRUE(first.Send("one too many"));
    ASSERT_TRUE(log.WaitFor("Failed to send input: channel full or closed"));
    service.executor().Terminals().RemoveInputChannel("sub", queue);
    ASSERT_TRUE(first.Send("after the run"));
    // The second such line; "early" caused the first.
    ASSERT_TRUE(log.WaitFor("No input channel for submission sub", 2));

    // A vanished terminal is unregistered; the other one keeps receiving.
    first.Drop();
    // Waits until the dropped terminal is out of the registry, so the next push goes to the
    // remaining one alone.
    ASSERT_TRUE(log.WaitFor("WebSocket connection unregistered for submission sub"));
    EXPECT_TRUE(log.WaitFor("Error reading WebSocket message: "));
    service.executor().Terminals().sendToTerminals("sub", pushed.back());
    EXPECT_EQ(second.Next(), models::EncodeJSON(pushed.back()));
}

}  // namespace
}  // namespace tavrel::api
