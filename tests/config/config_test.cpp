#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace tavrel::config {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVariables[] = {"PORT",
                                      "READ_TIMEOUT",
                                      "WRITE_TIMEOUT",
                                      "IDLE_TIMEOUT",
                                      "CONCURRENT_EXECUTIONS",
                                      "QUEUE_CAPACITY",
                                      "ALLOWED_ORIGINS",
                                      "MAX_FINISHED_SUBMISSIONS",
                                      "WARM_SANDBOXES",
                                      "PLAYGROUND_DIR",
                                      "AUTH_TOKENS",
                                      "MAX_PENDING_PER_CLIENT",
                                      "MAX_INPUT_QUEUE_BYTES",
                                      "MAX_TERMINALS_PER_SUBMISSION",
                                      "MAX_TERMINALS_PER_CLIENT"};

// Sets exactly the given variables for one case and clears the others.
class ScopedEnv {
  public:
    explicit ScopedEnv(const std::map<std::string, std::string>& values) {
        for (const char* name : kVariables) {
            unsetenv(name);
        }
        for (const auto& [name, value] : values) {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (const char* name : kVariables) {
            unsetenv(name);
        }
    }
};

TEST(GetConfig, DefaultsWithNothingSet) {
    ScopedEnv env({});
    auto config = GetConfig();
    EXPECT_EQ(config->Server.Port, "8080");
    EXPECT_EQ(config->Server.ReadTimeout, 15s);
    EXPECT_EQ(config->Server.WriteTimeout, 15s);
    EXPECT_EQ(config->Server.IdleTimeout, 90s);
    EXPECT_EQ(config->Executor.ConcurrentExecutions, 100);
    EXPECT_EQ(config->Executor.QueueCapacity, 1000);
    EXPECT_EQ(config->Executor.MaxFinishedSubmissions, 10000);
    EXPECT_EQ(config->Server.AllowedOrigins, std::vector<std::string>{"*"});
    EXPECT_TRUE(config->Server.AuthTokens.empty());
    EXPECT_EQ(config->Executor.MaxPendingPerClient, 0);
    EXPECT_EQ(config->Terminals.MaxInputQueueBytes, 1 << 20);
    EXPECT_EQ(config->Terminals.MaxPerSubmission, 16);
    EXPECT_EQ(config->Terminals.MaxPerClient, 64);
    EXPECT_EQ(config->Languages.size(), 6u);
    // Where the build bundles the page.
    EXPECT_TRUE(config->Server.PlaygroundDir.starts_with("/")) << config->Server.PlaygroundDir;
    EXPECT_TRUE(config->Server.PlaygroundDir.ends_with("/playground"));
}

struct IntCase {
    std::optional<std::string> value;  // nullopt: unset
    std::int64_t expected;
};

TEST(GetEnvAsInt, IntegerRule) {
    const IntCase cases[] = {
        {std::nullopt, 15},
        {"", 15},
        {"30", 30},
        {"+30", 30},
        {"-30", -30},
        {"0", 0},
        {"-0", 0},
        {"007", 7},
        {" 30", 15},
        {"30 ", 15},
        {"30s", 15},
        {"3_0", 15},
        {"0x1e", 15},
        {"30.0", 15},
        {"3e1", 15},
        {"+", 15},
        {"-", 15},
        {"+-3", 15},
        {"--3", 15},
        {"٣", 15},  // a non-ASCII digit
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", 15},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", 15},
        {"99999999999999999999999", 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnv env(c.value ? std::map<std::string, std::string>{{"READ_TIMEOUT", *c.value}}
                              : std::map<std::string, std::string>{});
        EXPECT_EQ(getEnvAsInt("READ_TIMEOUT", 15), c.expected);
    }
}

TEST(GetConfig, EachVariableReachesItsField) {
    ScopedEnv env({{"PORT", " 9000"},
                   {"READ_TIMEOUT", "+30"},
                   {"WRITE_TIMEOUT", "-1"},
                   {"IDLE_TIMEOUT", "0"},
                   {"CONCURRENT_EXECUTIONS", "-4"},
                   {"QUEUE_CAPACITY", "9223372036854775807"},
                   {"MAX_FINISHED_SUBMISSIONS", "0"},
                   {"PLAYGROUND_DIR", "/srv/tavrel/page"},
                   {"ALLOWED_ORIGINS", " http://a.example , https://b.example:8443 ,"},
                   {"AUTH_TOKENS", " alpha ,, beta\t,"},
                   {"MAX_PENDING_PER_CLIENT", "2"},
                   {"MAX_INPUT_QUEUE_BYTES", "4096"},
                   {"MAX_TERMINALS_PER_SUBMISSION", "0"},
                   {"MAX_TERMINALS_PER_CLIENT", "3"}});
    auto config = GetConfig();
    EXPECT_EQ(config->Server.Port, " 9000");  // verbatim, blanks included
    EXPECT_EQ(config->Server.ReadTimeout, 30s);
    EXPECT_EQ(config->Server.WriteTimeout, -1s);
    EXPECT_EQ(config->Server.IdleTimeout, 0s);
    EXPECT_EQ(config->Executor.ConcurrentExecutions, -4);
    EXPECT_EQ(config->Executor.QueueCapacity, INT64_MAX);
    EXPECT_EQ(config->Executor.MaxFinishedSubmissions, 0);
    EXPECT_EQ(config->Server.PlaygroundDir, "/srv/tavrel/page");
    EXPECT_EQ(config->Server.AllowedOrigins,
              (std::vector<std::string>{"http://a.example", "https://b.example:8443"}));
    EXPECT_EQ(config->Server.AuthTokens, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(config->Executor.MaxPendingPerClient, 2);
    EXPECT_EQ(config->Terminals.MaxInputQueueBytes, 4096);
    EXPECT_EQ(config->Terminals.MaxPerSubmission, 0);
    EXPECT_EQ(config->Terminals.MaxPerClient, 3);
}

TEST(GetConfig, ResultRetentionInSecondsNoneAtZeroOrLess) {
    const std::pair<std::optional<std::string>, std::chrono::nanoseconds> cases[] = {
        {std::nullopt, 600s},
        {"30", 30s},
        {"0", 0s},
        {"-5", 0s},
        {"10m", 600s},
        {"9223372036854775807", std::chrono::seconds(INT64_MAX / 1'000'000'000)},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("<unset>"));
        ScopedEnv env({});
        if (value) {
            setenv("RESULT_RETENTION", value->c_str(), 1);
        }
        EXPECT_EQ(GetConfig()->Executor.ResultRetention, expected);
        unsetenv("RESULT_RETENTION");
    }
}

TEST(ParseList, TrimsAndDropsEmptyItemsWithoutDefault) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {" , \t,", {}},
        {"s3cret", {"s3cret"}},
        {" a b , c ", {"a b", "c"}},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(ParseList(value), expected);
    }
}

TEST(GetConfig, EmptyPortGivesDefault) {
    ScopedEnv env({{"PORT", ""}, {"QUEUE_CAPACITY", "9223372036854775808"}});
    auto config = GetConfig();
    EXPECT_EQ(config->Server.Port, "8080");
    EXPECT_EQ(config->Executor.QueueCapacity, 1000);
}

TEST(ParseAllowedOrigins, ListRule) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {"*"}},
        {",", {"*"}},
        {" , \t,", {"*"}},
        {"http://a.example", {"http://a.example"}},
        {"http://a.example , http://b.example", {"http://a.example", "http://b.example"}},
        {"\thttp://a.example\t,,http://b.example", {"http://a.example", "http://b.example"}},
        {"http://a.example,*", {"http://a.example", "*"}},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(ParseAllowedOrigins(value), expected);
    }
}

TEST(ParseWarmSandboxes, CountsPerKnownLanguage) {
    using Counts = std::map<std::string, std::int64_t, std::less<>>;
    const LanguageMap languages = getLanguageConfigs();
    const std::pair<std::string, Counts> cases[] = {
        {"", {}},
        {"python=4,javascript=2,c=2", {{"python", 4}, {"javascript", 2}, {"c", 2}}},
        {" Python = 3 ,\tGOLANG=1\t,", {{"python", 3}, {"golang", 1}}},
        {"python=0,java=-1,c=x,cpp=2.5,go=1,=3,javascript", {}},  // "go" is no key
        {"python=2,python=5", {{"python", 2}}},                   // the first one counts
        {"c=1000,cpp=99999999999999999999", {{"c", kMaxWarmPerLanguage}}},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(ParseWarmSandboxes(value, languages), expected);
    }
    ScopedEnv env(std::map<std::string, std::string>{{"WARM_SANDBOXES", "java=2"}});
    EXPECT_EQ(GetConfig()->Executor.WarmSandboxes, (Counts{{"java", 2}}));
}

TEST(OriginAllowed, AdmissionByTheList) {
    const std::vector<std::string> listed{"http://a.example", "https://b.example:8443"};
    const std::vector<std::string> withStar{"http://a.example", "*"};
    const std::vector<std::string> starInside{"http://*.example"};
    EXPECT_TRUE(OriginAllowed(listed, "http://a.example"));
    EXPECT_TRUE(OriginAllowed(listed, "HTTP://A.EXAMPLE"));
    EXPECT_TRUE(OriginAllowed(listed, "https://b.example:8443"));
    EXPECT_FALSE(OriginAllowed(listed, "https://b.example"));
    EXPECT_FALSE(OriginAllowed(listed, "http://a.example.evil"));
    EXPECT_TRUE(OriginAllowed(withStar, "http://anything.example"));
    EXPECT_FALSE(OriginAllowed(starInside, "http://x.example"));
    EXPECT_TRUE(OriginAllowed(starInside, "http://*.example"));
}

TEST(GetLanguageConfigs, SixRowsByExactKey) {
    auto languages = getLanguageConfigs();
    const std::map<std::string, LanguageConfig> expected{
        {"python", {"python:3.9-slim", "100m", 90, ".py", ""}},
        {"java", {"eclipse-temurin:11-jdk", "400m", 100, ".java", "512m"}},
        {"c", {"gcc:latest", "100m", 90, ".c", "512m"}},
        {"cpp", {"gcc:latest", "100m", 90, ".cpp", "512m"}},
        {"javascript", {"node:16-alpine", "100m", 90, ".js", ""}},
        {"golang", {"golang:1.19-alpine", "100m", 90, ".go", ""}},
    };
    ASSERT_EQ(languages.size(), expected.size());
    for (const auto& [key, row] : expected) {
        SCOPED_TRACE(key);
        auto it = languages.find(key);
        ASSERT_NE(it, languages.end());
        EXPECT_EQ(it->second.Image, row.Image);
        EXPECT_EQ(it->second.MemoryLimit, row.MemoryLimit);
        EXPECT_EQ(it->second.TimeoutSec, row.TimeoutSec);
        EXPECT_EQ(it->second.FileExt, row.FileExt);
        EXPECT_EQ(it->second.CompileMemoryLimit, row.CompileMemoryLimit);
    }
    EXPECT_EQ(languages.find("Python"), languages.end());
    EXPECT_EQ(languages.find("ruby"), languages.end());
}

// One row per language drives everything: each has what /api/languages shows, a run command,
// and an image that the set-up script provides.
TEST(LanguageTable, EveryRowIsCompleteAndItsImageIsSetUp) {
    std::ifstream setup(std::string(TAVREL_SOURCE_DIR) + "/scripts/setup.sh");
    ASSERT_TRUE(setup.good());
    std::set<std::string> setUp;
    for (std::string line; std::getline(setup, line);) {
        if (line.starts_with("images=(")) {
            std::istringstream words(line.substr(8, line.find(')') - 8));
            for (std::string image; words >> image;) {
                setUp.insert(image);
            }
        }
    }
    std::set<std::string> used;
    for (const auto& [key, row] : LanguageTable()) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(row.Name.empty());
        EXPECT_FALSE(row.Version.empty());
        EXPECT_FALSE(row.RunCommand.empty());
        EXPECT_TRUE(setUp.contains(row.Image)) << row.Image;
        used.insert(row.Image);
    }
    EXPECT_EQ(setUp, used);  // and nothing else is set up
    EXPECT_EQ(getLanguageConfigs().size(), LanguageTable().size());
}

// The runs' descriptors and a margin come off the limit; what is left bounds the connections.
TEST(DefaultMaxConnections, LimitLessTheRunsAndAMargin) {
    const struct {
        std::int64_t limit;
        std::int64_t runs;
        std::int64_t expected;
    } cases[] = {
        {1048576, 100, 1048576 - 100 * kDescriptorsPerRun - kDescriptorMargin},
        {20000, 100, 20000 - 1600 - 256},
        {20000, 0, 20000 - 256},
        {1024, 100, kMinConnections},
        {1024, 40, 1024 - 640 - 256},
        {0, 1, kMinConnections},
        {INT64_MAX, INT64_MAX, INT64_MAX - (INT64_MAX / 32) * kDescriptorsPerRun - 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.runs));
        EXPECT_EQ(DefaultMaxConnections(c.limit, c.runs), c.expected);
    }
}

// Both bounds of the front: unset or malformed gives the default, 0 or less no bound.
TEST(GetConfig, ConnectionAndReplyBounds) {
    const struct {
        const char* name;
        std::optional<std::string> value;
        std::int64_t expected;  // -1: the default derived from the descriptor limit
    } cases[] = {
        {"MAX_CONNECTIONS", std::nullopt, -1},
        {"MAX_CONNECTIONS", "10x", -1},
        {"MAX_CONNECTIONS", "500", 500},
        {"MAX_CONNECTIONS", "0", 0},
        {"MAX_CONNECTIONS", "-3", -3},
        {"MAX_REPLY_MEMORY_MB", std::nullopt, 256 << 20},
        {"MAX_REPLY_MEMORY_MB", "abc", 256 << 20},
        {"MAX_REPLY_MEMORY_MB", "16", 16 << 20},
        {"MAX_REPLY_MEMORY_MB", "0", 0},
        {"MAX_REPLY_MEMORY_MB", "-1", 0},
        {"MAX_REPLY_MEMORY_MB", "9223372036854775807", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value.value_or("(unset)"));
        ScopedEnv env({{"CONCURRENT_EXECUTIONS", "10"}, {"WARM_SANDBOXES", "python=2,c=3"}});
        if (c.value) {
            setenv(c.name, c.value->c_str(), 1);
        }
        auto config = GetConfig();
        unsetenv(c.name);
        const bool connections = std::string(c.name) == "MAX_CONNECTIONS";
        const std::int64_t actual =
            connections ? config->Server.MaxConnections : config->Server.MaxReplyBytes;
        std::int64_t expected = c.expected;
        if (expected == -1) {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            expected = DefaultMaxConnections(static_cast<std::int64_t>(limit.rlim_cur), 15);
        }
        EXPECT_EQ(actual, expected);
    }
}

TEST(GetConfig, StoreCallBounds) {
    const struct {
        const char* name;
        std::optional<std::string> value;
        std::int64_t expected;
    } cases[] = {
        {"DATABASE_CALL_THREADS", std::nullopt, 32}, {"DATABASE_CALL_THREADS", "8x", 32},
        {"DATABASE_CALL_THREADS", "4", 4},           {"DATABASE_CALL_THREADS", "0", 1},
        {"DATABASE_CALL_THREADS", "100000", 1024},   {"DATABASE_CALLS_WAITING", std::nullopt, 1024},
        {"DATABASE_CALLS_WAITING", "many", 1024},    {"DATABASE_CALLS_WAITING", "10", 10},
        {"DATABASE_CALLS_WAITING", "-1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value.value_or("(unset)"));
        ScopedEnv env({});
        if (c.value) {
            setenv(c.name, c.value->c_str(), 1);
        }
        auto config = GetConfig();
        unsetenv(c.name);
        const bool threads = std::string(c.name) == "DATABASE_CALL_THREADS";
        EXPECT_EQ(threads ? config->Database.CallThreads : config->Database.CallsWaiting,
                  c.expected);
    }
}

}  // namespace
}  // namespace tavrel::config
