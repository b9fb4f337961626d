/*
 * Walks JSON text once, tracking only whether it is inside a string, and lets CodeUnitAt's reading
 * of each escape decide whether to step over it or patch it in a copy.
 */
#include "models/json_prepare.hpp"

#include "utils/hex.hpp"

namespace tavrel::models::detail {
namespace {

// The code unit of "\uXXXX" at s[i], or -1 when there is none.
long CodeUnitAt(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') {
        return -1;
    }
    long unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int h = utils::HexDigitValue(s[k]);
        if (h < 0) {
            return -1;
        }
        unit = unit * 16 + h;
    }
    return unit;
}

}  // namespace

Prepared Prepare(std::string_view input) {
    Prepared p;
    p.text = input;
    bool inString = false;
    std::size_t ordinal = 0;
    std::size_t i = 0;
    while (i < input.size()) {
        const char c = input[i];
        if (!inString) {
            inString = c == '"';
            ++i;
            continue;
        }
        if (c == '"') {
            inString = false;
            // Keys take a number too, as they are strings like the values.
            ++ordinal;
            ++i;
            continue;
        }
        if (c != '\\') {
            ++i;
            continue;
        }
        if (p.escapedStrings.empty() || p.escapedStrings.back() != ordinal) {
            p.escapedStrings.push_back(ordinal);
        }
        const long unit = CodeUnitAt(input, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            // Stepping over both bytes of an escape such as \" keeps its quote from ending the
            // string.
            i += unit < 0 ? 2 : 6;
            continue;
        }
        const long next = CodeUnitAt(input, i + 6);
        if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            i += 12;
            continue;
        }
        if (p.rewritten.empty()) {
            p.rewritten.assign(input);
        }
        // Four characters replace four, so i marks the same place in the input and the copy.
        p.rewritten.replace(i + 2, 4, "fffd");
        i += 6;
    }
    if (!p.rewritten.empty()) {
        p.text = p.rewritten;
    }
    return p;
}

}  // namespace tavrel::models::detail
