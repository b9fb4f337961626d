/*
 * Turns request targets into decoded paths and query values, and decoded paths back into URL form.
 * ParseTarget cuts at the first "?" and decodes just the part before it, leaving the query raw so
 * that QueryValues can split it at "&" and "=" before any escape is decoded. CleanPath and
 * EscapePath take the decoded path: the first resolves its segments, the second makes the result
 * fit for a URL again. The functions share no state, and both decoding paths go through
 * percentDecode, where one bad byte fails the whole text.
 */
#include "http/path.hpp"

#include <algorithm>
#include <vector>

#include "utils/hex.hpp"

namespace tavrel::http {
namespace {

// The control check looks at bytes as they were sent; an escape is decoded to whatever byte it
// names, so "%0A" yields a newline in the result.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return std::nullopt;
        }
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // Both digits must lie inside the text: in "a%4" the "%" is at 1 and 1 + 2 equals the size
        // 3, so the escape is cut short.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        int hi = utils::HexDigitValue(text[i + 1]);
        int lo = utils::HexDigitValue(text[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        // "%2F" gives 2 * 16 + 15 = 47, a "/", which callers can no longer tell from a separator
        // sent as such.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

bool keepsInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::vector<std::string> QueryValues(std::string_view rawQuery, std::string_view key) {
    std::vector<std::string> values;
    while (!rawQuery.empty()) {
        const std::size_t amp = rawQuery.find('&');
        std::string item(rawQuery.substr(0, amp));
        rawQuery.remove_prefix(amp == std::string_view::npos ? rawQuery.size() : amp + 1);
        // Done before decoding, so that an escaped plus survives: "a+b%2Bc" becomes "a b+c".
        std::replace(item.begin(), item.end(), '+', ' ');
        const std::size_t eq = item.find('=');
        // Without "=" the position is npos and the whole item is the name, so "flag" matches the
        // key "flag" with an empty value.
        auto name = percentDecode(std::string_view(item).substr(0, eq));
        if (!name || *name != key) {
            continue;
        }
        auto value = percentDecode(eq == std::string::npos ? std::string_view{}
                                                           : std::string_view(item).substr(eq + 1));
        if (value) {
            values.push_back(std::move(*value));
        }
    }
    return values;
}

std::optional<Target> ParseTarget(std::string_view target) {
    Target parsed;
    std::size_t question = target.find('?');
    std::string_view rawPath = target.substr(0, question);
    if (question != std::string_view::npos) {
        parsed.hasQuery = true;
        parsed.rawQuery = std::string(target.substr(question + 1));
    }
    if (rawPath != "*" && !rawPath.empty() && rawPath.front() != '/') {
        // Absolute form: scheme "://" authority, then the path.
        std::size_t scheme = rawPath.find("://");
        if (scheme == std::string_view::npos || scheme == 0) {
            return std::nullopt;
        }
        std::size_t slash = rawPath.find('/', scheme + 3);
        rawPath = slash == std::string_view::npos ? std::string_view{} : rawPath.substr(slash);
    }
    auto decoded = percentDecode(rawPath);
    if (!decoded) {
        return std::nullopt;
    }
    parsed.path = std::move(*decoded);
    return parsed;
}

std::string CleanPath(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t pos = 0;
    // The bound is inclusive so that the last segment, even an empty one, gets its turn; pos then
    // becomes size + 1 and ends the loop. "/a/./b/../c/" leaves the segments a and c, and a ".."
    // with nothing left to remove is dropped.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) {
            slash = path.size();
        }
        std::string_view segment = path.substr(pos, slash - pos);
        if (segment == "..") {
            if (!segments.empty()) {
                segments.pop_back();
            }
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        pos = slash + 1;
    }
    std::string cleaned;
    cleaned.reserve(path.size() + 1);
    for (auto segment : segments) {
        cleaned.push_back('/');
        cleaned.append(segment);
    }
    if (cleaned.empty()) {
        return "/";
    }
    if (!path.empty() && path.back() == '/') {
        cleaned.push_back('/');
    }
    return cleaned;
}

// "%" and "?" are among the escaped bytes, so a decoded path that holds them cannot be read back
// as an escape or as the start of a query.
std::string EscapePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if (keepsInPath(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            utils::AppendHexByte(out, c, utils::HexCase::kUpper);
        }
    }
    return out;
}

}  // namespace tavrel::http
