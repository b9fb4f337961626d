#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The text step that comes before every JSON decoder of this folder.
namespace tavrel::models::detail {

// The input as the parser gets it, plus what the parser's callbacks cannot tell.
struct Prepared {
    std::string rewritten;  // a copy, made only when a lone surrogate escape had to be replaced
    std::string_view text;
    std::vector<std::size_t> escapedStrings;  // ordinal numbers of strings that hold an escape
};

// Boost.JSON rejects a lone UTF-16 surrogate escape, where the decoder must produce U+FFFD, so
// such escapes are rewritten to \ufffd before parsing. The same walk notes which strings carry an
// escape: a timestamp is checked on its raw text, and an escaped one is never valid RFC 3339.
// In well-formed JSON a quote outside a string always opens one, so this walk sees the same
// strings, in the same order, as the parser; where the input is malformed the parser fails anyway.
Prepared Prepare(std::string_view input);

}  // namespace tavrel::models::detail
