#pragma once

// Calls that the API tests make of a running service over real sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "ws_client.hpp"

namespace tavrel::testing {

// Submits `body` and returns the id the service gave the submission (a test failure when the
// submit is not accepted).
inline std::string SubmittedId(std::uint16_t port, const std::string& body) {
    HttpClient client(port);
    auto reply = client.Request("POST", "/api/submit", "", body);
    EXPECT_TRUE(reply && reply->status == 200);
    std::smatch match;
    std::regex_search(reply->body, match, std::regex(R"~("id":"([^"]+)")~"));
    return match[1];
}

// Terminal messages until the closing "system" one (or until none arrives within `limit`).
inline std::vector<std::string> UntilClosingMessage(
    WsClient& terminal, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::vector<std::string> messages;
    while (auto message = terminal.Next(limit)) {
        messages.push_back(*message);
        if (message->find(R"("type":"system")") != std::string::npos) {
            break;
        }
    }
    return messages;
}

}  // namespace tavrel::testing
