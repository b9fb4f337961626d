#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::models::utf8 {

// One decoding step: the code point starting at s[0] and how many bytes it spans. An invalid or
// truncated sequence (stray continuation byte, overlong form, UTF-16 surrogate, above U+10FFFF,
// C0/C1/F5..FF lead) yields valid=false and size 1, so every offending byte counts on its own;
// both the reader and the writer follow this rule.
struct Rune {
    char32_t value;
    std::size_t size;
    bool valid;
};

inline Rune Decode(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        return {b0, 1, true};
    }
    constexpr Rune kInvalid{0xFFFD, 1, false};
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t value = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0) {
            lo = 0xA0;  // overlong below
        } else if (b0 == 0xED) {
            hi = 0x9F;  // surrogates above
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) {
            lo = 0x90;  // overlong below
        } else if (b0 == 0xF4) {
            hi = 0x8F;  // beyond U+10FFFF above
        }
    } else {
        return kInvalid;
    }
    if (s.size() <= need) {
        return kInvalid;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        const unsigned char b = byte(i);
        if (b < lo || b > hi) {
            return kInvalid;
        }
        lo = 0x80;
        hi = 0xBF;
        value = (value << 6) | (b & 0x3F);
    }
    return {value, need + 1, true};
}

// Replaces every byte that is not part of a valid sequence by U+FFFD.
inline std::string ReplaceInvalid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const Rune r = Decode(s.substr(i));
        if (r.valid) {
            out.append(s.data() + i, r.size);
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i += r.size;
    }
    return out;
}

// True when ReplaceInvalid would change nothing.
inline bool IsValid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const Rune r = Decode(s.substr(i));
        if (!r.valid) {
            return false;
        }
        i += r.size;
    }
    return true;
}

}  // namespace tavrel::models::utf8
