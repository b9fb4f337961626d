#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::testing {

// The standard-output pieces of a terminal's messages, joined, as the JSON text they arrived in.
// Prefix and suffix compared as they are: std::regex recurses once per character, and a replayed
// piece of 16 KiB overflows the stack under the sanitizers.
inline std::string JoinedOutput(const std::vector<std::string>& messages) {
    constexpr std::string_view kPrefix = R"({"type":"output","content":{"text":")";
    constexpr std::string_view kSuffix = "\",\"isError\":false}}\n";
    std::string output;
    for (const std::string_view message : messages) {
        if (message.size() >= kPrefix.size() + kSuffix.size() && message.starts_with(kPrefix) &&
            message.ends_with(kSuffix)) {
            output +=
                message.substr(kPrefix.size(), message.size() - kPrefix.size() - kSuffix.size());
        }
    }
    return output;
}

// Lines first..last, as their terminal output's JSON text holds them.
inline std::string NumberedLines(int first, int last) {
    std::string lines;
    for (int i = first; i <= last; ++i) {
        lines += std::to_string(i) + "\\n";
    }
    return lines;
}

}  // namespace tavrel::testing
