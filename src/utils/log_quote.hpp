#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/hex.hpp"

namespace tavrel::utils {

// Bytes of client text that a log line quotes at most.
inline constexpr std::size_t kLogQuoteBytes = 64;

// Client text (input lines, messages) as a log line may quote it: at most its first
// kLogQuoteBytes bytes (cut before a split UTF-8 character), in double quotes, with control
// bytes, quotes and backslashes escaped so that typed text cannot forge log lines, followed by
// its whole length: `"hello" (5 bytes)`, `"aaa..."... (1048576 bytes)`. Whatever a client sends,
// the log grows by a bounded amount.
inline std::string QuoteForLog(std::string_view text) {
    std::size_t shown = text.size();
    if (shown > kLogQuoteBytes) {
        shown = kLogQuoteBytes;
        // Back to the start of the character that the cut would split.
        while (shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xc0) == 0x80) {
            --shown;
        }
    }
    std::string quoted = "\"";
    for (const char c : text.substr(0, shown)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            quoted += "\\x";
            AppendHexByte(quoted, byte);
        } else {
            quoted += c;
        }
    }
    quoted += shown < text.size() ? "\"... (" : "\" (";
    quoted += std::to_string(text.size());
    quoted += text.size() == 1 ? " byte)" : " bytes)";
    return quoted;
}

}  // namespace tavrel::utils
