#pragma once

#include <regex>
#include <string>
#include <vector>

namespace tavrel::testing {

// The standard-output pieces of a terminal's messages, joined, as the JSON text they arrived in.
inline std::string JoinedOutput(const std::vector<std::string>& messages) {
    static const std::regex piece(
        R"~(^\{"type":"output","content":\{"text":"(.*)","isError":false\}\}\n$)~");
    std::string output;
    for (const auto& message : messages) {
        std::smatch match;
        if (std::regex_match(message, match, piece)) {
            output += match[1];
        }
    }
    return output;
}

}  // namespace tavrel::testing
