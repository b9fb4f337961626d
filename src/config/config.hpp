#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/language_file.hpp"

namespace tavrel::config {

// Durations are signed nanosecond counts, configured in whole seconds.
using Duration = std::chrono::nanoseconds;

struct ServerConfig {
    std::string Port;  // taken verbatim; the server listens on ":" + Port
    Duration ReadTimeout{};
    Duration WriteTimeout{};
    Duration IdleTimeout{};
    std::vector<std::string> AllowedOrigins;  // never empty; "*" admits every origin
    // The built playground page served under /playground/; where the build puts it unless
    // PLAYGROUND_DIR says otherwise. Not served when the directory holds no built page.
    std::string PlaygroundDir;
    // Accepted access tokens; empty: requests carry none. Never logged: each is a secret.
    std::vector<std::string> AuthTokens;
    // Connections open at once, terminals included; past it new ones are closed at once. Zero or
    // less: no bound. By default DefaultMaxConnections of the descriptor limit.
    std::int64_t MaxConnections = 0;
    // Bytes of reply bodies being written at once; a large reply past it gets 503. Zero or less:
    // no bound.
    std::int64_t MaxReplyBytes = 0;
    // Submit requests one POST /api/submit/batch may carry (at least 1).
    std::int64_t MaxBatch = 20;
};

// Four optional bounds: what a request asks for, or the operator's maxima (MAX_TIME_SECONDS,
// MAX_MEMORY, MAX_OUTPUT_BYTES, MAX_PROCESSES), each absent when not given.
struct LimitValues {
    std::optional<double> TimeSeconds{};
    std::optional<std::string> Memory{};  // a size as the engine writes it, e.g. "128m"
    std::optional<std::int64_t> OutputBytes{};
    std::optional<std::int64_t> Processes{};
};

struct ExecutorConfig {
    std::int64_t ConcurrentExecutions = 0;
    std::int64_t QueueCapacity = 0;
    // Finished submissions kept in memory; beyond it the oldest finished ones are forgotten.
    // Zero or less keeps every one.
    std::int64_t MaxFinishedSubmissions = 0;
    // Bytes that stored records may hold in all (code, input and output of queued, running and
    // finished ones, those of submitters waiting for room included). Beyond it the oldest
    // finished records are forgotten, and a submit that would pass it with live work alone is
    // refused. Zero or less: no budget.
    std::int64_t MaxRecordBytes = 0;
    // How long a finished result stays readable whatever else arrives: neither bound forgets a
    // result younger than this, and work that would need one forgotten is refused instead.
    // Zero or less: results are forgotten as soon as a bound needs the room.
    Duration ResultRetention{};
    // Sandboxes started ahead and kept waiting, per language key; empty: every run starts cold.
    std::map<std::string, std::int64_t, std::less<>> WarmSandboxes;
    // Submissions that one client (its token, or its address without tokens) may have queued or
    // running at once; one more is refused at once. Zero or less: no bound.
    std::int64_t MaxPendingPerClient = 0;
    // How far a request's limits may raise a row's bounds; an absent maximum is the row's value.
    LimitValues LimitMaxima;
    // Test cases one submission may carry (at least 1).
    std::int64_t MaxTestCases = 100;
    // The case driver a run of test cases copies into its container; empty: the one built with
    // the service.
    std::string CaseDriver;
};

// Bounds on the terminals and on what their clients type. Zero or less: no bound.
struct TerminalConfig {
    // Bytes of input lines waiting for a run's program to read them; a line past it is refused.
    std::int64_t MaxInputQueueBytes = 0;
    // Terminals open at once on one submission, and for one client (its token, or its address
    // without tokens); one more is refused before the upgrade.
    std::int64_t MaxPerSubmission = 0;
    std::int64_t MaxPerClient = 0;
};

// Where the records live. Empty URL: in this process's memory. Otherwise a libpq connection
// string or URI; every instance given the same database is part of one service. Never logged:
// it may hold a password.
struct DatabaseConfig {
    std::string URL;
    // Threads that the requests' store calls run on (1 to 1024), and calls that may wait for one
    // (at least 1); one more is refused at once with 503 "Database busy".
    std::int64_t CallThreads = 32;
    std::int64_t CallsWaiting = 1024;
};

// Where the service may call back (CALLBACK_HOSTS): host names, and ranges of addresses.
struct CallbackHosts {
    // An address as 16 bytes: an IPv4 one in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so that
    // one comparison serves both families.
    using Address = std::array<std::uint8_t, 16>;
    struct Range {
        Address Start{};
        int Bits = 0;  // of the 128
    };
    std::vector<std::string> Names;  // lower case, without a final dot
    std::vector<Range> Ranges;

    bool Empty() const { return Names.empty() && Ranges.empty(); }
    // True when `host` is listed by name (ASCII case and a final dot ignored).
    bool ListsName(std::string_view host) const;
    // True when `address` lies in one of the ranges.
    bool Contains(const Address& address) const;
};

// Result callbacks (a submit's callbackUrl). Off while Hosts is empty.
struct CallbackConfig {
    CallbackHosts Hosts;
    // The key of each delivery's X-Signature-256 (HMAC-SHA256); empty: unsigned. Never logged.
    std::string Secret;
    // Not read from the environment (the tests shorten them): the waits before the retries
    // of a delivery, and the bound of one attempt.
    std::vector<Duration> RetryDelays{std::chrono::seconds(1), std::chrono::seconds(4),
                                      std::chrono::seconds(16)};
    Duration AttemptLimit = std::chrono::seconds(10);
};

using LanguageMap = std::map<std::string, LanguageConfig, std::less<>>;

// The language table key of `language`: its lower-case form. The submit's checks and the run
// find a request's row by it alike.
std::string LanguageKey(std::string_view language);

// Built once at start-up and never written afterwards, so every thread reads it without a lock.
struct Config {
    ServerConfig Server;
    ExecutorConfig Executor;
    DatabaseConfig Database;
    LanguageMap Languages;
    // The keys of Languages in their file's order, as /api/languages lists them.
    std::vector<std::string> LanguageOrder;
    TerminalConfig Terminals;
    CallbackConfig Callbacks;
    bool DebugLog = false;  // LOG_LEVEL=debug: the timing lines of each run
};

// Reads the environment on every call. Never fails: a missing or malformed value gives its
// default, and the language table is LanguagesFile()'s rows, none when it does not load (the
// service's start-up loads it first, stops on its error and passes the rows below).
std::shared_ptr<const Config> GetConfig();
// GetConfig with `languages` for the language table (WARM_SANDBOXES names its keys).
std::shared_ptr<const Config> GetConfig(const LanguageRows& languages);

// The language file LANGUAGES_FILE names, or the shipped one.
std::string LanguagesFile();

// Sets Languages and LanguageOrder to `languages`.
void SetLanguages(Config& config, const LanguageRows& languages);

// One environment variable that GetConfig reads; the README's Configuration table has a row for
// each.
struct Variable {
    const char* name;
    // What an unset or malformed value gives, written as a value of the variable ("15", "*"; ""
    // for none). Absent where it is worked out instead: PLAYGROUND_DIR is where the build puts
    // the page, LANGUAGES_FILE is the shipped file, MAX_CONNECTIONS follows from the descriptor
    // limit.
    std::optional<std::string_view> defaultText;
};

// Every variable GetConfig reads, and nothing else, in the order of the README's table.
std::span<const Variable> Variables();

// The variable `key` as a signed 64-bit integer: an optional sign and one or more ASCII digits,
// nothing else, within range; otherwise `defaultValue`.
std::int64_t getEnvAsInt(const char* key, std::int64_t defaultValue);

// The shipped language file's rows, in its order (loaded once, versions not probed); a shipped
// file that does not load ends the process with the loader's message.
const std::vector<std::pair<std::string, LanguageConfig>>& LanguageTable();

// The rows of LanguageTable(), keyed by lower-case language name.
LanguageMap getLanguageConfigs();

// "key=count" items separated by commas (blanks around items and around "=" trimmed, keys in
// any letter case) for the languages of `languages`; items that name no language, whose count is
// not a whole number of at least one, or that repeat a key, are dropped. At most
// kMaxWarmPerLanguage each.
inline constexpr std::int64_t kMaxWarmPerLanguage = 64;
std::map<std::string, std::int64_t, std::less<>> ParseWarmSandboxes(std::string_view value,
                                                                    const LanguageMap& languages);

// Descriptors set aside for each worker and each warm sandbox: measured, a run holds 6 or 7 in
// this process (its docker client's three pipes, its pidfd, the workspace's files) and up to 12
// while the client starts or a container is stopped; the rest is headroom.
inline constexpr std::int64_t kDescriptorsPerRun = 16;
// Descriptors for everything else: the listener, each I/O thread's epoll, event and timer
// descriptors, the log, the database connections, the engine probes.
inline constexpr std::int64_t kDescriptorMargin = 256;
// The bound on connections when MAX_CONNECTIONS is not set: `descriptorLimit` less the runs'
// share (`runs` workers and warm sandboxes, kDescriptorsPerRun each) and kDescriptorMargin, but
// never below kMinConnections.
inline constexpr std::int64_t kMinConnections = 64;
std::int64_t DefaultMaxConnections(std::int64_t descriptorLimit, std::int64_t runs);

// Splits a comma-separated list, trimming spaces and tabs and dropping empty pieces.
std::vector<std::string> ParseList(std::string_view value);

// ParseList, an empty result becoming the single entry "*".
std::vector<std::string> ParseAllowedOrigins(std::string_view value);

// An IPv4 address in dotted form or an IPv6 one (without brackets), as CallbackHosts holds it.
std::optional<CallbackHosts::Address> ParseIPAddress(std::string_view text);

// Entries separated by commas or blanks: host names (letters, digits, '-' and '.'), addresses,
// and ranges ("10.0.0.0/8", "fd00::/8"; an address alone is a range of one). Entries that are
// none of these are left out.
CallbackHosts ParseCallbackHosts(std::string_view value);

// True when `origins` holds "*" or an entry equal to `origin` with ASCII case ignored.
bool OriginAllowed(const std::vector<std::string>& origins, std::string_view origin);

}  // namespace tavrel::config
