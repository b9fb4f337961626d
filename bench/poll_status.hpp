#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "http_client.hpp"

namespace tavrel::bench {

// Polls /api/status/`id` every `pause` until the run is completed; what went wrong otherwise (no
// answer, or the run failed).
inline std::optional<std::string> WaitUntilCompleted(testing::HttpClient& client,
                                                     const std::string& id,
                                                     std::chrono::milliseconds pause) {
    while (true) {
        auto status = client.Request("GET", "/api/status/" + id);
        if (!status || status->status != 200) {
            return "status failed";
        }
        if (status->body.find("\"completed\"") != std::string::npos) {
            return std::nullopt;
        }
        if (status->body.find("\"failed\"") != std::string::npos) {
            return "run failed: " + status->body;
        }
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace tavrel::bench
