#include "config/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "utils/descriptor_limit.hpp"
#include "utils/strings.hpp"

namespace tavrel::config {
namespace {

std::string_view envValue(const char* key) {
    const char* value = std::getenv(key);
    return value == nullptr ? std::string_view{} : std::string_view{value};
}

Duration seconds(std::int64_t count) {
    return Duration{count * 1'000'000'000};
}

}  // namespace

std::int64_t getEnvAsInt(const char* key, std::int64_t defaultValue) {
    std::string_view text = envValue(key);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return defaultValue;
    }
    // from_chars would accept a leading '-' only once and rejects '+', so parse the magnitude as
    // unsigned and apply the sign ourselves; this keeps INT64_MIN reachable.
    std::uint64_t magnitude = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, magnitude);
    if (ec != std::errc{} || ptr != end) {
        return defaultValue;
    }
    constexpr std::uint64_t maxPositive = std::uint64_t{INT64_MAX};
    if (negative) {
        if (magnitude > maxPositive + 1) {
            return defaultValue;
        }
        return magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    return magnitude > maxPositive ? defaultValue : static_cast<std::int64_t>(magnitude);
}

std::vector<std::string> ParseList(std::string_view value) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) {
            comma = value.size();
        }
        std::string_view piece = utils::TrimBlanks(value.substr(start, comma - start));
        if (!piece.empty()) {
            items.emplace_back(piece);
        }
        start = comma + 1;
    }
    return items;
}

std::vector<std::string> ParseAllowedOrigins(std::string_view value) {
    std::vector<std::string> origins = ParseList(value);
    if (origins.empty()) {
        origins.emplace_back("*");
    }
    return origins;
}

std::map<std::string, std::int64_t, std::less<>> ParseWarmSandboxes(std::string_view value,
                                                                    const LanguageMap& languages) {
    std::map<std::string, std::int64_t, std::less<>> counts;
    while (!value.empty()) {
        const std::size_t comma = std::min(value.find(','), value.size());
        const std::string_view item = value.substr(0, comma);
        value.remove_prefix(std::min(comma + 1, value.size()));
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        std::string key = utils::ToAsciiLower(utils::TrimBlanks(item.substr(0, equals)));
        const std::string_view digits = utils::TrimBlanks(item.substr(equals + 1));
        std::int64_t count = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), count);
        if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty() ||
            count < 1 || !languages.contains(key) || counts.contains(key)) {
            continue;
        }
        counts.emplace(std::move(key), std::min(count, kMaxWarmPerLanguage));
    }
    return counts;
}

std::int64_t DefaultMaxConnections(std::int64_t descriptorLimit, std::int64_t runs) {
    const std::int64_t reserved =
        std::min(std::max<std::int64_t>(runs, 0), std::numeric_limits<std::int64_t>::max() / 32) *
            kDescriptorsPerRun +
        kDescriptorMargin;
    return std::max(descriptorLimit - reserved, kMinConnections);
}

bool OriginAllowed(const std::vector<std::string>& origins, std::string_view origin) {
    for (const auto& entry : origins) {
        if (entry == "*" || utils::EqualsIgnoreCase(entry, origin)) {
            return true;
        }
    }
    return false;
}

const std::vector<std::pair<std::string, LanguageConfig>>& LanguageTable() {
    static const std::vector<std::pair<std::string, LanguageConfig>> table = [] {
        const std::vector<std::string> stdbufProgram = {"stdbuf", "-oL", "-eL", "/code/program"};
        LanguageConfig python{"python:3.9-slim", "100m", 90, ".py", ""};
        python.Name = "Python";
        python.Version = "3.9";
        python.RunFlags = {"-e", "PYTHONUNBUFFERED=1"};
        python.RunCommand = {"python", "-u", "/code/code.py"};

        LanguageConfig java{"eclipse-temurin:11-jdk", "400m", 100, ".java", "512m"};
        java.Name = "Java";
        java.Version = "11";
        java.CpuQuota = "50000";
        java.SourceNamedByClass = true;
        java.CompileCommand = {"javac", "/code/{class}.java"};
        java.RunCommand = {"java",
                           "-XX:+TieredCompilation",
                           "-XX:TieredStopAtLevel=1",
                           "-Xms64m",
                           "-Xmx256m",
                           "-cp",
                           "/code",
                           "{class}"};

        LanguageConfig c{"gcc:latest", "100m", 90, ".c", "512m"};
        c.Name = "C";
        c.Version = "GCC 10.2";
        c.CompileCommand = {"gcc", "-o", "/code/program", "/code/code.c"};
        c.RunCommand = stdbufProgram;

        LanguageConfig cpp{"gcc:latest", "100m", 90, ".cpp", "512m"};
        cpp.Name = "C++";
        cpp.Version = "GCC 10.2";
        cpp.CompileCommand = {"g++", "-o", "/code/program", "/code/code.cpp"};
        cpp.RunCommand = stdbufProgram;

        LanguageConfig javascript{"node:16-alpine", "100m", 90, ".js", ""};
        javascript.Name = "JavaScript";
        javascript.Version = "Node.js 16";
        javascript.RunCommand = {"node", "/code/code.js"};

        LanguageConfig golang{"golang:1.19-alpine", "100m", 90, ".go", ""};
        golang.Name = "Go";
        golang.Version = "1.19";
        // The root file system is read-only, and images other than the local one keep the build
        // cache under $HOME.
        golang.RunFlags = {"--env=GOCACHE=/tmp/go-cache", "-w", "/code"};
        golang.RunCommand = {"go", "run", "/code/code.go"};

        return std::vector<std::pair<std::string, LanguageConfig>>{
            {"python", python},         {"java", java},     {"c", c}, {"cpp", cpp},
            {"javascript", javascript}, {"golang", golang},
        };
    }();
    return table;
}

LanguageMap getLanguageConfigs() {
    const auto& table = LanguageTable();
    return LanguageMap(table.begin(), table.end());
}

std::shared_ptr<const Config> GetConfig() {
    auto config = std::make_shared<Config>();
    std::string_view port = envValue("PORT");
    config->Server.Port = port.empty() ? std::string{"8080"} : std::string{port};
    config->Server.ReadTimeout = seconds(getEnvAsInt("READ_TIMEOUT", 15));
    config->Server.WriteTimeout = seconds(getEnvAsInt("WRITE_TIMEOUT", 15));
    config->Server.IdleTimeout = seconds(getEnvAsInt("IDLE_TIMEOUT", 90));
    config->Server.AllowedOrigins = ParseAllowedOrigins(envValue("ALLOWED_ORIGINS"));
    std::string_view playground = envValue("PLAYGROUND_DIR");
    config->Server.PlaygroundDir =
        playground.empty() ? std::string{TAVREL_DEFAULT_PLAYGROUND_DIR} : std::string{playground};
    config->Server.AuthTokens = ParseList(envValue("AUTH_TOKENS"));
    config->Executor.ConcurrentExecutions = getEnvAsInt("CONCURRENT_EXECUTIONS", 100);
    config->Executor.QueueCapacity = getEnvAsInt("QUEUE_CAPACITY", 1000);
    config->Executor.MaxFinishedSubmissions = getEnvAsInt("MAX_FINISHED_SUBMISSIONS", 10000);
    // Whole MiB; a product past the 64-bit range gives no budget rather than a wrapped one.
    const std::int64_t budgetMiB = getEnvAsInt("MAX_RECORD_MEMORY_MB", 256);
    config->Executor.MaxRecordBytes =
        budgetMiB <= 0 || budgetMiB > (std::numeric_limits<std::int64_t>::max() >> 20)
            ? 0
            : budgetMiB << 20;
    config->Executor.MaxPendingPerClient = getEnvAsInt("MAX_PENDING_PER_CLIENT", 0);
    config->Terminals.MaxInputQueueBytes = getEnvAsInt("MAX_INPUT_QUEUE_BYTES", 1 << 20);
    config->Terminals.MaxPerSubmission = getEnvAsInt("MAX_TERMINALS_PER_SUBMISSION", 16);
    config->Terminals.MaxPerClient = getEnvAsInt("MAX_TERMINALS_PER_CLIENT", 64);
    // Clamped: a count past the nanosecond range keeps results for ever rather than wrapping.
    config->Executor.ResultRetention =
        seconds(std::clamp<std::int64_t>(getEnvAsInt("RESULT_RETENTION", 600), 0,
                                         std::numeric_limits<std::int64_t>::max() / 1'000'000'000));
    config->Database.URL = std::string(envValue("DATABASE_URL"));
    config->Database.CallThreads =
        std::clamp<std::int64_t>(getEnvAsInt("DATABASE_CALL_THREADS", 32), 1, 1024);
    config->Database.CallsWaiting =
        std::max<std::int64_t>(getEnvAsInt("DATABASE_CALLS_WAITING", 1024), 1);
    config->Languages = getLanguageConfigs();
    config->Executor.WarmSandboxes =
        ParseWarmSandboxes(envValue("WARM_SANDBOXES"), config->Languages);
    std::int64_t runs = std::max<std::int64_t>(config->Executor.ConcurrentExecutions, 0);
    for (const auto& [language, count] : config->Executor.WarmSandboxes) {
        runs += count;
    }
    const auto descriptors = static_cast<std::int64_t>(
        std::min<std::uint64_t>(utils::CurrentDescriptorLimit(), INT64_MAX));
    config->Server.MaxConnections =
        getEnvAsInt("MAX_CONNECTIONS", DefaultMaxConnections(descriptors, runs));
    const std::int64_t replyMiB = getEnvAsInt("MAX_REPLY_MEMORY_MB", 256);
    config->Server.MaxReplyBytes =
        replyMiB <= 0 || replyMiB > (std::numeric_limits<std::int64_t>::max() >> 20)
            ? 0
            : replyMiB << 20;
    return config;
}

}  // namespace tavrel::config
