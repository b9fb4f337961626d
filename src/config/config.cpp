/*
 * Turns the process environment into one Config, with the parsers and matchers for lists, warm
 * sandbox counts, callback hosts and origins. kVariables is the one table of names and defaults;
 * reads look names up while compiling, and a value that does not parse at run time gives way to
 * its default. GetConfig() picks the language rows and GetConfig(rows) fills the fields in an
 * order that matters: languages before the warm counts that name them, and those before the
 * descriptor share behind the connection bound. Between calls only the shipped language table is
 * kept, loaded on first use.
 */
#include "config/config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "config/language_file.hpp"
#include "utils/descriptor_limit.hpp"
#include "utils/logger.hpp"
#include "utils/strings.hpp"

namespace tavrel::config {
namespace {

// An unset variable and an empty one look the same to callers, since a string_view cannot be built
// from null. The view points into the environment itself, so a value that is kept must be copied.
std::string_view envValue(const char* key) {
    const char* value = std::getenv(key);
    return value == nullptr ? std::string_view{} : std::string_view{value};
}

Duration seconds(std::int64_t count) {
    return Duration{count * 1'000'000'000};
}

// What Variables() lists; a new setting is a row here, then a read in GetConfig.
constexpr std::array kVariables{
    Variable{"PORT", "8080"},
    Variable{"READ_TIMEOUT", "15"},
    Variable{"WRITE_TIMEOUT", "15"},
    Variable{"IDLE_TIMEOUT", "90"},
    Variable{"CONCURRENT_EXECUTIONS", "100"},
    Variable{"QUEUE_CAPACITY", "1000"},
    Variable{"MAX_FINISHED_SUBMISSIONS", "10000"},
    Variable{"MAX_RECORD_MEMORY_MB", "256"},
    Variable{"RESULT_RETENTION", "600"},
    Variable{"DATABASE_URL", ""},
    Variable{"DATABASE_CALL_THREADS", "32"},
    Variable{"DATABASE_CALLS_WAITING", "1024"},
    Variable{"WARM_SANDBOXES", ""},
    Variable{"PLAYGROUND_DIR", std::nullopt},
    Variable{"LANGUAGES_FILE", std::nullopt},
    Variable{"ALLOWED_ORIGINS", "*"},
    Variable{"AUTH_TOKENS", ""},
    Variable{"MAX_CONNECTIONS", std::nullopt},
    Variable{"MAX_REPLY_MEMORY_MB", "256"},
    Variable{"MAX_PENDING_PER_CLIENT", "0"},
    Variable{"MAX_INPUT_QUEUE_BYTES", "1048576"},
    Variable{"MAX_TERMINALS_PER_SUBMISSION", "16"},
    Variable{"MAX_TERMINALS_PER_CLIENT", "64"},
    Variable{"MAX_BATCH", "20"},
    Variable{"MAX_TIME_SECONDS", std::nullopt},
    Variable{"MAX_MEMORY", std::nullopt},
    Variable{"MAX_OUTPUT_BYTES", std::nullopt},
    Variable{"MAX_PROCESSES", std::nullopt},
    Variable{"CALLBACK_HOSTS", ""},
    Variable{"CALLBACK_SECRET", ""},
    Variable{"LOG_LEVEL", "info"},
    Variable{"CASE_DRIVER", ""},
    Variable{"MAX_TEST_CASES", "100"},
};

// GetConfig names each variable through these, which look it up in kVariables while compiling:
// reading a variable that the table lacks, or an integer whose default is no number, does not
// build. Where the default is worked out, the read goes by nameOf alone.
consteval const Variable& listed(std::string_view name) {
    for (const Variable& variable : kVariables) {
        if (variable.name == name) {
            return variable;
        }
    }
    // Reaching a throw during constant evaluation is a compile error, and that is how a name
    // missing from the table stops the build.
    throw "not in kVariables";
}

// Gives the name without touching its default, so it also serves the rows whose defaultText is
// absent, such as MAX_CONNECTIONS, where value() would not compile.
consteval const char* nameOf(std::string_view name) {
    return listed(name).name;
}

// Both convert implicitly, so that a read names its variable as a plain literal.
struct IntegerVariable {
    consteval IntegerVariable(const char* key) : name(nameOf(key)) {
        // value() throws on a row without a default, which here fails the build: such a variable
        // has to be read through nameOf and its default worked out by the caller.
        const std::string_view digits = listed(key).defaultText.value();
        if (digits.empty()) {
            throw "an integer's default is a number";
        }
        for (const char c : digits) {
            if (c < '0' || c > '9') {
                throw "an integer's default is a number";
            }
            // Builds the number digit by digit: "15" gives 0 * 10 + 1 = 1, then 1 * 10 + 5 = 15. A
            // default too large for 64 bits overflows in a constant expression and does not
            // compile either. There is no sign handling, so a negative default is rejected above.
            fallback = fallback * 10 + (c - '0');
        }
    }
    const char* name;
    std::int64_t fallback = 0;
};

// Holds pointers into the string literals of kVariables, which live as long as the program, so the
// view that text() returns from the fallback stays valid.
struct TextVariable {
    consteval TextVariable(const char* key)
        : name(nameOf(key)), fallback(listed(key).defaultText.value()) {}
    const char* name;
    std::string_view fallback;
};

// The fallback covers a missing, malformed or out-of-range value only. A well-formed 0 or -5
// passes through, so a field that needs a floor or a ceiling gets it in GetConfig.
std::int64_t integer(IntegerVariable variable) {
    return getEnvAsInt(variable.name, variable.fallback);
}

// An empty value counts as unset.
std::string_view text(TextVariable variable) {
    const std::string_view value = envValue(variable.name);
    return value.empty() ? variable.fallback : value;
}

}  // namespace

std::span<const Variable> Variables() {
    return kVariables;
}

std::int64_t getEnvAsInt(const char* key, std::int64_t defaultValue) {
    std::string_view text = envValue(key);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Covers an unset variable, an empty one and a lone sign.
    if (text.empty()) {
        return defaultValue;
    }
    // from_chars would accept a leading '-' only once and rejects '+', so parse the magnitude as
    // unsigned and apply the sign ourselves; this keeps INT64_MIN reachable.
    std::uint64_t magnitude = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, magnitude);
    // The second test demands that the whole text was digits: "15s" stops at the "s" and gives the
    // default. A second sign, as in "--5", fails here too, because an unsigned parse takes no
    // minus.
    if (ec != std::errc{} || ptr != end) {
        return defaultValue;
    }
    constexpr std::uint64_t kMaxPositive = std::uint64_t{INT64_MAX};
    if (negative) {
        // The negative range reaches one further than the positive one, so a magnitude of 2^63 is
        // accepted here and refused below.
        if (magnitude > kMaxPositive + 1) {
            return defaultValue;
        }
        // 2^63 has no positive int64_t counterpart to negate, so INT64_MIN is returned directly.
        return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    return magnitude > kMaxPositive ? defaultValue : static_cast<std::int64_t>(magnitude);
}

std::vector<std::string> ParseList(std::string_view value) {
    std::vector<std::string> items;
    std::size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. With "a," start equals the size
    // once, and substr gives an empty piece that is dropped.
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

// The fallback is needed beyond the variable's own default: a value such as "," is not empty, so
// text() passes it on, yet it lists nothing. OriginAllowed would refuse every origin for an empty
// list.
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
        // Without a further comma find gives npos, which min turns into the end of the text; the
        // remove_prefix below is capped likewise, so the last item leaves value empty and the loop
        // ends.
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
        // The first valid item for a key wins: "a=2,a=5" gives 2. An item dropped for its count
        // does not take the key, so "a=0,a=5" gives 5. The key was lower-cased above and has to
        // match a key of the table exactly.
        if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty() ||
            count < 1 || !languages.contains(key) || counts.contains(key)) {
            continue;
        }
        // A count above the maximum is lowered rather than dropped: 100 becomes 64.
        counts.emplace(std::move(key), std::min(count, kMaxWarmPerLanguage));
    }
    return counts;
}

// With 100 runs the reserve is 100 * 16 + 256 = 1856, so a limit of 65536 leaves 63680
// connections, while 1024 would leave less than nothing and gives 64. Capping runs at a 32nd of
// the 64-bit maximum keeps the product with 16 near half the range, so adding the margin cannot
// overflow.
std::int64_t DefaultMaxConnections(std::int64_t descriptorLimit, std::int64_t runs) {
    const std::int64_t reserved =
        std::min(std::max<std::int64_t>(runs, 0), std::numeric_limits<std::int64_t>::max() / 32) *
            kDescriptorsPerRun +
        kDescriptorMargin;
    return std::max(descriptorLimit - reserved, kMinConnections);
}

std::optional<CallbackHosts::Address> ParseIPAddress(std::string_view text) {
    // inet_pton needs a terminated string, which a view into a longer text is not.
    const std::string terminated(text);
    CallbackHosts::Address address{};
    // The IPv4-mapped form is ten zero bytes, two of 0xff, then the four address bytes, already in
    // network order.
    if (in_addr v4{}; inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
        address[10] = 0xff;
        address[11] = 0xff;
        std::memcpy(address.data() + 12, &v4, 4);
        return address;
    }
    if (in6_addr v6{}; inet_pton(AF_INET6, terminated.c_str(), &v6) == 1) {
        std::memcpy(address.data(), &v6, 16);
        return address;
    }
    return std::nullopt;
}

namespace {

// A range "address/bits", or an address alone.
std::optional<CallbackHosts::Range> parseRange(std::string_view entry) {
    const std::size_t slash = entry.find('/');
    // Without a slash, substr with npos takes the whole entry, and bits keeps the full width: a
    // range of one address.
    const auto address = ParseIPAddress(entry.substr(0, slash));
    if (!address) {
        return std::nullopt;
    }
    const bool v4 = entry.substr(0, slash).find(':') == std::string_view::npos;
    const int width = v4 ? 32 : 128;
    int bits = width;
    if (slash != std::string_view::npos) {
        const std::string_view digits = entry.substr(slash + 1);
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
            bits < 0 || bits > width) {
            return std::nullopt;
        }
    }
    return CallbackHosts::Range{*address, v4 ? bits + 96 : bits};
}

// Expects lower-case text, as ParseCallbackHosts passes it; a capital letter fails. 253 characters
// is the longest a DNS name can be in written form.
bool isHostName(std::string_view name) {
    return !name.empty() && name.size() <= 253 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// Removes one dot at most, so "example.com." and "example.com" compare equal. It is applied both
// when a name is stored and when a host is looked up; the two must stay alike.
std::string_view withoutFinalDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    return name;
}

}  // namespace

CallbackHosts ParseCallbackHosts(std::string_view value) {
    CallbackHosts hosts;
    std::size_t at = 0;
    while (at < value.size()) {
        // Each separator ends an entry, so ", " between two hosts yields an empty entry that is
        // skipped below.
        const std::size_t end = std::min(value.find_first_of(", \t\r\n", at), value.size());
        const std::string entry = utils::ToAsciiLower(value.substr(at, end - at));
        at = end + 1;
        if (entry.empty()) {
            continue;
        }
        if (auto range = parseRange(entry)) {
            hosts.Ranges.push_back(*range);
        } else if (const std::string_view name = withoutFinalDot(entry);
                   isHostName(name) && entry.find('/') == std::string::npos) {
            hosts.Names.emplace_back(name);
        }
    }
    return hosts;
}

bool CallbackHosts::ListsName(std::string_view host) const {
    const std::string_view name = withoutFinalDot(host);
    return std::any_of(Names.begin(), Names.end(), [&](const std::string& listed) {
        return utils::EqualsIgnoreCase(listed, name);
    });
}

bool CallbackHosts::Contains(const Address& address) const {
    return std::any_of(Ranges.begin(), Ranges.end(), [&](const Range& range) {
        const int whole = range.Bits / 8;
        if (!std::equal(address.begin(), address.begin() + whole, range.Start.begin())) {
            return false;
        }
        const int rest = range.Bits % 8;
        // Needed for more than speed: with all 128 bits whole is 16, and address[16] below would
        // lie past the end.
        if (rest == 0) {
            return true;
        }
        const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
        return (address[whole] & mask) == (range.Start[whole] & mask);
    });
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
    // Initialising a function-local static is thread-safe and happens once, so concurrent first
    // callers wait for a single load and share its rows.
    static const LanguageRows table = [] {
        auto rows = LoadLanguageFile(TAVREL_DEFAULT_LANGUAGES_FILE);
        if (!rows) {
            LOG_FATAL("{}", rows.error().message);
        }
        return std::move(rows).value();
    }();
    return table;
}

std::string LanguagesFile() {
    const std::string_view file = envValue(nameOf("LANGUAGES_FILE"));
    return file.empty() ? std::string{TAVREL_DEFAULT_LANGUAGES_FILE} : std::string{file};
}

// LanguageMap sorts by key and loses the file's order, so the keys are also kept in a vector. Both
// are replaced together; changing one alone would leave them disagreeing.
void SetLanguages(Config& config, const LanguageRows& languages) {
    config.Languages = LanguageMap(languages.begin(), languages.end());
    config.LanguageOrder.clear();
    for (const auto& [key, row] : languages) {
        config.LanguageOrder.push_back(key);
    }
}

std::string LanguageKey(std::string_view language) {
    // The table's keys are ASCII, so of the non-ASCII characters only those whose lower-case
    // form is ASCII can take part in a match: U+0130 (to 'i') and the Kelvin sign (to 'k').
    std::string key;
    key.reserve(language.size());
    for (std::size_t i = 0; i < language.size(); ++i) {
        const std::string_view rest = language.substr(i);
        // The character takes two bytes in UTF-8 and the Kelvin sign three; the extra steps of 1
        // and 2 add to the loop's own, so a Kelvin sign followed by "otlin" gives "kotlin". Other
        // non-ASCII bytes are copied as they are and match no key.
        if (rest.starts_with("\u0130")) {
            key.push_back('i');
            i += 1;
        } else if (rest.starts_with("\u212a")) {
            key.push_back('k');
            i += 2;
        } else {
            const char c = language[i];
            key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
    }
    return key;
}

namespace {

// The operator's maxima for a request's limits; a malformed or non-positive value is no maximum.
LimitValues limitMaxima() {
    LimitValues maxima;
    const std::string time(envValue(nameOf("MAX_TIME_SECONDS")));
    char* end = nullptr;
    const double seconds = std::strtod(time.c_str(), &end);
    // The empty check is needed because strtod on "" also leaves end at the terminator. Trailing
    // text such as "10s" fails the second test, and "inf", "nan" or an overflowing "1e999" the
    // third.
    if (!time.empty() && *end == '\0' && std::isfinite(seconds) && seconds > 0) {
        maxima.TimeSeconds = seconds;
    }
    if (const std::string_view memory = envValue(nameOf("MAX_MEMORY")); IsMemorySize(memory)) {
        maxima.Memory = std::string(memory);
    }
    // The default of 0 fails the test that follows, so unset, malformed, zero and negative values
    // alike leave the maximum absent.
    if (const std::int64_t bytes = getEnvAsInt(nameOf("MAX_OUTPUT_BYTES"), 0); bytes > 0) {
        maxima.OutputBytes = bytes;
    }
    if (const std::int64_t count = getEnvAsInt(nameOf("MAX_PROCESSES"), 0); count > 0) {
        maxima.Processes = count;
    }
    return maxima;
}

}  // namespace

LanguageMap getLanguageConfigs() {
    const auto& table = LanguageTable();
    return LanguageMap(table.begin(), table.end());
}

// The shipped table comes from the cache, while a file named by the environment is loaded anew on
// each call. Failures differ too: a named file that does not load gives no rows, a shipped one
// ends the process.
std::shared_ptr<const Config> GetConfig() {
    if (envValue(nameOf("LANGUAGES_FILE")).empty()) {
        return GetConfig(LanguageTable());
    }
    auto languages = LoadLanguageFile(LanguagesFile());
    return GetConfig(languages ? languages.value() : LanguageRows{});
}

std::shared_ptr<const Config> GetConfig(const LanguageRows& languages) {
    auto config = std::make_shared<Config>();
    config->Server.Port = std::string{text("PORT")};
    config->Server.ReadTimeout = seconds(integer("READ_TIMEOUT"));
    config->Server.WriteTimeout = seconds(integer("WRITE_TIMEOUT"));
    config->Server.IdleTimeout = seconds(integer("IDLE_TIMEOUT"));
    config->Server.AllowedOrigins = ParseAllowedOrigins(text("ALLOWED_ORIGINS"));
    std::string_view playground = envValue(nameOf("PLAYGROUND_DIR"));
    config->Server.PlaygroundDir =
        playground.empty() ? std::string{TAVREL_DEFAULT_PLAYGROUND_DIR} : std::string{playground};
    config->Server.AuthTokens = ParseList(text("AUTH_TOKENS"));
    config->Executor.ConcurrentExecutions = integer("CONCURRENT_EXECUTIONS");
    config->Executor.QueueCapacity = integer("QUEUE_CAPACITY");
    config->Executor.MaxFinishedSubmissions = integer("MAX_FINISHED_SUBMISSIONS");
    // Whole MiB; a product past the 64-bit range gives no budget rather than a wrapped one.
    const std::int64_t budgetMiB = integer("MAX_RECORD_MEMORY_MB");
    // The shift by 20 multiplies by 1,048,576: 256 gives 268,435,456 bytes. The upper test
    // compares with the largest count whose product still fits, before shifting.
    config->Executor.MaxRecordBytes =
        budgetMiB <= 0 || budgetMiB > (std::numeric_limits<std::int64_t>::max() >> 20)
            ? 0
            : budgetMiB << 20;
    config->Executor.MaxPendingPerClient = integer("MAX_PENDING_PER_CLIENT");
    config->Server.MaxBatch = std::max<std::int64_t>(integer("MAX_BATCH"), 1);
    config->Terminals.MaxInputQueueBytes = integer("MAX_INPUT_QUEUE_BYTES");
    config->Terminals.MaxPerSubmission = integer("MAX_TERMINALS_PER_SUBMISSION");
    config->Terminals.MaxPerClient = integer("MAX_TERMINALS_PER_CLIENT");
    // Clamped: a count past the nanosecond range keeps results for ever rather than wrapping.
    config->Executor.ResultRetention = seconds(std::clamp<std::int64_t>(
        integer("RESULT_RETENTION"), 0, std::numeric_limits<std::int64_t>::max() / 1'000'000'000));
    config->Database.URL = std::string(text("DATABASE_URL"));
    config->Database.CallThreads =
        std::clamp<std::int64_t>(integer("DATABASE_CALL_THREADS"), 1, 1024);
    config->Database.CallsWaiting = std::max<std::int64_t>(integer("DATABASE_CALLS_WAITING"), 1);
    // Must come before ParseWarmSandboxes, which drops every item whose key is not yet in
    // config->Languages.
    SetLanguages(*config, languages);
    config->Executor.WarmSandboxes = ParseWarmSandboxes(text("WARM_SANDBOXES"), config->Languages);
    // A warm sandbox holds descriptors as a running worker does, so both count towards the share
    // set aside. A negative concurrency counts as none and cannot cancel out the warm ones.
    std::int64_t runs = std::max<std::int64_t>(config->Executor.ConcurrentExecutions, 0);
    for (const auto& [language, count] : config->Executor.WarmSandboxes) {
        runs += count;
    }
    // The limit is unsigned; lowering it to INT64_MAX first keeps a huge value from turning
    // negative in the cast.
    const auto descriptors = static_cast<std::int64_t>(
        std::min<std::uint64_t>(utils::CurrentDescriptorLimit(), INT64_MAX));
    // The computed bound applies only when the variable is unset or malformed; an explicit 0 is
    // kept and means no bound.
    config->Server.MaxConnections =
        getEnvAsInt(nameOf("MAX_CONNECTIONS"), DefaultMaxConnections(descriptors, runs));
    const std::int64_t replyMiB = integer("MAX_REPLY_MEMORY_MB");
    config->Server.MaxReplyBytes =
        replyMiB <= 0 || replyMiB > (std::numeric_limits<std::int64_t>::max() >> 20)
            ? 0
            : replyMiB << 20;
    config->Executor.LimitMaxima = limitMaxima();
    config->Callbacks.Hosts = ParseCallbackHosts(text("CALLBACK_HOSTS"));
    config->Callbacks.Secret = std::string(text("CALLBACK_SECRET"));
    config->DebugLog = text("LOG_LEVEL") == "debug";
    config->Executor.MaxTestCases = std::max<std::int64_t>(integer("MAX_TEST_CASES"), 1);
    config->Executor.CaseDriver = std::string(text("CASE_DRIVER"));
    return config;
}

}  // namespace tavrel::config
