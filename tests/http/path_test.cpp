/*
 * Pins down the path and query helpers as input and output tables: cleaning a path, splitting a
 * request target, collecting a key's values and escaping a path. The rows matter at the edges,
 * where a malformed escape, a bare "?" or a dot segment changes the result.
 */
#include "http/path.hpp"

#include <gtest/gtest.h>

namespace tavrel::http {
namespace {

TEST(CleanPath, Table) {
    // A trailing slash survives cleaning, a trailing dot does not leave one: "/a/b/./" becomes
    // "/a/b/" but "/a/b/." becomes "/a/b". Climbing above the root stays at the root.
    const std::pair<std::string, std::string> cases[] = {
        {"", "/"},
        {"/", "/"},
        {"api", "/api"},
        {"//api//health", "/api/health"},
        {"/api/health/", "/api/health/"},
        {"/api/./health", "/api/health"},
        {"/api/x/../health", "/api/health"},
        {"/../../health", "/health"},
        {"/api/..", "/"},
        {"/api/../", "/"},
        {"/a/b/.", "/a/b"},
        {"/a/b/./", "/a/b/"},
        {"/...", "/..."},
        {"*", "/*"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(CleanPath(in), out);
    }
}

TEST(ParseTarget, DecodesPathAndKeepsRawQuery) {
    struct Case {
        std::string target;
        std::optional<std::string> path;  // nullopt: malformed
        std::string query;
        // Tells "/api/health?" from "/api/health", whose rawQuery is empty in both cases.
        bool hasQuery;
    };
    const Case cases[] = {
        {"/api/health", "/api/health", "", false},
        {"/api/health?verbose=1", "/api/health", "verbose=1", true},
        {"/api/health?", "/api/health", "", true},
        {"/api/status/a%2Fb", "/api/status/a/b", "", false},
        {"/x%20y?q=%41", "/x y", "q=%41", true},
        {"/%e2%82%AC", "/\xe2\x82\xac", "", false},
        {"http://example.com/api/health?x", "/api/health", "x", true},
        {"http://example.com", "", "", false},
        {"/bad%zz", std::nullopt, "", false},
        {"/bad%4", std::nullopt, "", false},
        {"/bad%", std::nullopt, "", false},
        {"relative", std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto parsed = ParseTarget(c.target);
        // Must be an ASSERT: past it, a parsed target guarantees that c.path holds a value to
        // dereference.
        ASSERT_EQ(parsed.has_value(), c.path.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->path, *c.path);
            EXPECT_EQ(parsed->rawQuery, c.query);
            EXPECT_EQ(parsed->hasQuery, c.hasQuery);
        }
    }
}

TEST(QueryValues, EveryValueOfTheKeyDecodedAsAFormEncodesIt) {
    // Keys are decoded before comparing, so "tok%65n=z" counts. A "+" is a blank while "%2B" is a
    // plus, and a value with a bad escape is skipped without losing the next one.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {"token=abc", {"abc"}},
        {"x=1&token=a%2Bb+c&token=", {"a+b c", ""}},
        {"tok%65n=z&tokens=y&token", {"z", ""}},
        {"token=bad%zz&token=ok", {"ok"}},
    };
    for (const auto& [query, expected] : cases) {
        SCOPED_TRACE(query);
        EXPECT_EQ(QueryValues(query, "token"), expected);
    }
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
    EXPECT_EQ(EscapePath("/api/health"), "/api/health");
    EXPECT_EQ(EscapePath("/a b/c?d#e"), "/a%20b/c%3Fd%23e");
    EXPECT_EQ(EscapePath("/$&+,:;=@-_.~"), "/$&+,:;=@-_.~");
    EXPECT_EQ(EscapePath("/%/\xe2\x82\xac/*"), "/%25/%E2%82%AC/%2A");
}

}  // namespace
}  // namespace tavrel::http
