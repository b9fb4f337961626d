#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::utils {

// `bytes` in base64 (RFC 4648's alphabet, '=' padding, no line breaks).
inline std::string Base64Encode(std::string_view bytes) {
    constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        unsigned group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out.push_back(k <= n ? kDigits[(group >> (18 - 6 * k)) & 63] : '=');
        }
    }
    return out;
}

// The bytes Base64Encode wrote as `text`; nothing for any other text (a length that is not a
// multiple of 4, another character, padding anywhere but at the end, bits set in the padding).
inline std::optional<std::string> Base64Decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') {
            return c - 'A';
        }
        if (c >= 'a' && c <= 'z') {
            return c - 'a' + 26;
        }
        if (c >= '0' && c <= '9') {
            return c - '0' + 52;
        }
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::size_t pad = 0;
        if (last) {
            pad = text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
        }
        unsigned group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int v = k < 4 - pad ? value(text[i + k]) : 0;
            if (v < 0) {
                return std::nullopt;
            }
            group = group << 6 | static_cast<unsigned>(v);
        }
        // The bits the padding stands for are zero in what Base64Encode writes.
        if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
            return std::nullopt;
        }
        for (std::size_t k = 0; k < 3 - pad; ++k) {
            out.push_back(static_cast<char>((group >> (16 - 8 * k)) & 0xFF));
        }
    }
    return out;
}

}  // namespace tavrel::utils
