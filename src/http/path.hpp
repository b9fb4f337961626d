#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::http {

// A request target split into its decoded path and its raw query.
struct Target {
    std::string path;       // percent-decoded
    std::string rawQuery;   // as sent, without the "?"
    bool hasQuery = false;  // a "?" was present, even with an empty query
};

// Parses an origin-form ("/a/b?q"), absolute-form ("http://host/a") or "*" target. Empty when
// the target is malformed (bad percent escape, control character): the server answers 400.
std::optional<Target> ParseTarget(std::string_view target);

// The values of every `key=value` item of a raw query, decoded as a form encodes them ("+" for
// a blank, percent escapes); items that do not decode are skipped.
std::vector<std::string> QueryValues(std::string_view rawQuery, std::string_view key);

// Lexical cleaning: "" becomes "/", a leading "/" is added, runs of "/" collapse, "." and ".."
// are resolved, and a trailing "/" is kept unless the result is "/".
std::string CleanPath(std::string_view path);

// Escapes a decoded path for a URL: unreserved characters and "$&+,/:;=@" stay, every other byte
// becomes %XX with upper-case hex digits.
std::string EscapePath(std::string_view path);

}  // namespace tavrel::http
