#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::utils {

// Which letters a hex digit above 9 is written with. Each use keeps the case its readers expect:
// lower for digests, tags, JSON's \u escapes and the bus's payloads; upper for percent-escapes.
enum class HexCase { kLower, kUpper };

// The digit of `value` (0 to 15).
constexpr char HexDigit(unsigned value, HexCase letters = HexCase::kLower) {
    constexpr char kLowerDigits[] = "0123456789abcdef";
    constexpr char kUpperDigits[] = "0123456789ABCDEF";
    return (letters == HexCase::kLower ? kLowerDigits : kUpperDigits)[value & 15];
}

// The value of the hex digit `c` in either case, or -1 when it is not one.
constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Appends the two digits of `byte`, high first.
inline void AppendHexByte(std::string& out, unsigned char byte, HexCase letters = HexCase::kLower) {
    out.push_back(HexDigit(byte >> 4, letters));
    out.push_back(HexDigit(byte, letters));
}

// Two digits per byte of `bytes`.
inline std::string HexEncode(std::string_view bytes, HexCase letters = HexCase::kLower) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        AppendHexByte(out, static_cast<unsigned char>(c), letters);
    }
    return out;
}

// The bytes `hex` spells, two digits (either case) each; nothing when its length is odd or it
// holds anything but hex digits.
inline std::optional<std::string> HexDecode(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigitValue(hex[i]);
        const int low = HexDigitValue(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

// Whether `text` is digits and lower-case hex letters only (true when empty).
constexpr bool IsLowerHex(std::string_view text) {
    for (const char c : text) {
        if (HexDigitValue(c) < 0 || (c >= 'A' && c <= 'F')) {
            return false;
        }
    }
    return true;
}

}  // namespace tavrel::utils
