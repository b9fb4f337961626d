/*
 * Asks the service over HTTP for one submission's state, treating a missing reply, a non-200
 * status and an unmatched body alike as no status.
 */
#include "load_faults/scenarios.hpp"

#include <regex>

#include "http_client.hpp"

namespace tavrel::bench {

std::optional<std::string> StatusOf(std::uint16_t port, const std::string& id) {
    HttpClient client(port);
    auto reply = client.Request("GET", "/api/status/" + id);
    if (!reply || reply->status != 200) {
        return std::nullopt;
    }
    std::smatch match;
    if (!std::regex_search(reply->body, match, std::regex(R"~("status":"([a-z]+)")~"))) {
        return std::nullopt;
    }
    // Copies the text out before `reply`, which `match` points into, is destroyed.
    return match[1];
}

bool FinalStatus(const std::string& status) {
    return status == "completed" || status == "failed";
}

}  // namespace tavrel::bench
