#pragma once

#include <string>
#include <string_view>

namespace tavrel::utils {

// One naming pattern for case: AsciiLower/AsciiUpper change one character, ToAsciiLower/
// ToAsciiUpper a whole text; only ASCII letters change, every other byte stays as it is.
constexpr char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
constexpr char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// Strips leading and trailing spaces and tabs.
constexpr std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// `text` with its first letter in lower case, as error descriptions read inside a sentence.
inline std::string LowerFirst(std::string text) {
    if (!text.empty()) {
        text[0] = AsciiLower(text[0]);
    }
    return text;
}

inline std::string ToAsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = AsciiLower(c);
    }
    return out;
}

inline std::string ToAsciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = AsciiUpper(c);
    }
    return out;
}

// True when one of the comma-separated items of `value`, trimmed, equals `token` ignoring case.
constexpr bool HasToken(std::string_view value, std::string_view token) {
    while (true) {
        std::size_t comma = value.find(',');
        if (EqualsIgnoreCase(TrimBlanks(value.substr(0, comma)), token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        value.remove_prefix(comma + 1);
    }
}

}  // namespace tavrel::utils
