/*
 * Checks how the settings are read from environment variables, and the parsing and bounding
 * helpers behind them. Variables() is the table that the cases measure against: the expectations
 * of this program, the README and the sources under src/ are each compared with it in both
 * directions or scanned for names it lacks. For a GetConfig case, ScopedEnv puts the process
 * environment into a known state, GetConfig builds a Config, and a Reading row turns one field
 * into text that can be compared with the expected value. The later cases call the parsers
 * directly with tables of inputs and results.
 */
#include "config/config.hpp"

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "config/run_limits.hpp"

namespace tavrel::config {
namespace {

using namespace std::chrono_literals;

// Sets exactly the given variables for one case and clears every other one GetConfig reads.
class ScopedEnv {
  public:
    // Clearing comes first so that a variable left over from the shell or from an earlier case
    // can't leak into this one. The environment belongs to the whole process, so two instances
    // alive at once would undo each other's settings.
    explicit ScopedEnv(const std::map<std::string, std::string>& values) {
        clear();
        for (const auto& [name, value] : values) {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // Clears rather than restores: a table variable that was set before the test program started
    // is gone after the first case.
    ~ScopedEnv() { clear(); }

  private:
    // Walks the table instead of the names that were set, so a name outside Variables() would be
    // set by the constructor and then stay set for the cases that follow.
    static void clear() {
        for (const Variable& variable : Variables()) {
            unsetenv(variable.name);
        }
    }
};

// A field as its variable writes it: whole seconds, whole MiB, lists joined by commas.
std::string secondsOf(Duration duration) {
    // A duration that is not whole seconds is written as its raw count with a suffix, so a lost
    // fraction shows up as a mismatch instead of being rounded away: 30s gives "30", 1500ms gives
    // "1500000000ns".
    return duration % 1s == 0ns ? std::to_string(duration / 1s)
                                : std::to_string(duration.count()) + "ns";
}
std::string mebibytesOf(std::int64_t bytes) {
    // The shift is exact because the remainder was checked first: 67108864 bytes is 64 << 20 and
    // gives "64", while one byte more gives "67108865B".
    return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) : std::to_string(bytes) + "B";
}
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        text += (text.empty() ? "" : ",") + item;
    }
    return text;
}
std::string number(std::int64_t value) {
    return std::to_string(value);
}

// The callback hosts as a list: the names, then each range as "address/bits" of its family.
std::string hostsOf(const CallbackHosts& hosts) {
    std::vector<std::string> items = hosts.Names;
    for (const auto& range : hosts.Ranges) {
        char text[INET6_ADDRSTRLEN] = {};
        const bool v4 = range.Bits >= 96 && range.Start[10] == 0xff && range.Start[11] == 0xff &&
                        std::all_of(range.Start.begin(), range.Start.begin() + 10,
                                    [](std::uint8_t b) { return b == 0; });
        inet_ntop(v4 ? AF_INET : AF_INET6, range.Start.data() + (v4 ? 12 : 0), text, sizeof text);
        items.push_back(std::string(text) + "/" + number(v4 ? range.Bits - 96 : range.Bits));
    }
    return joined(items);
}

std::int64_t descriptorLimit() {
    rlimit limit{};
    // Takes the soft limit, the one in force for this process, so the expected connection bound
    // follows the machine the test runs on instead of being a fixed number.
    getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<std::int64_t>(limit.rlim_cur);
}

// The keys of the shipped language file, read from its text.
std::string shippedKeys() {
    std::ifstream file(TAVREL_SOURCE_DIR "/languages/languages.json");
    const auto document =
        boost::json::parse(std::string(std::istreambuf_iterator<char>(file), {})).as_object();
    // The keys stay in the order of the file's rows, since the text is compared with LanguageOrder
    // and a different order would fail.
    std::vector<std::string> keys;
    for (const auto& row : document.at("languages").as_array()) {
        keys.emplace_back(row.at("key").as_string());
    }
    return joined(keys);
}

// One row per variable: where it lands, a value that gives the default, and one that is taken.
struct Reading {
    std::string name;
    // Returns text whatever the field's type, so that one comparison serves strings, numbers,
    // durations, sizes and lists alike.
    std::function<std::string(const Config&)> field;
    // A value that must be refused in favour of the default. Plain text settings such as PORT have
    // no wrong form, so their rows use the empty string, which counts as unset.
    std::string malformed;
    std::string valid;
    // Differs from `valid` where the value is normalized or clamped: MAX_BATCH turns "0" into 1,
    // MAX_TEST_CASES turns "-3" into 1, and READ_TIMEOUT drops the plus sign of "+30".
    std::string taken;  // the field after `valid`
    // The field when unset, where the table has no default text because it is worked out.
    std::string workedOut = "";
};

const std::vector<Reading>& readings() {
    // Built once, on the first call, and kept until the program ends, so the pointers that
    // readingOf hands out stay valid. The worked-out defaults are computed at that moment too,
    // including the descriptor limit and the keys read from the language file.
    static const std::vector<Reading> rows{
        {"PORT", [](const Config& c) { return c.Server.Port; }, "", " 9000", " 9000"},
        {"READ_TIMEOUT", [](const Config& c) { return secondsOf(c.Server.ReadTimeout); }, "15s",
         "+30", "30"},
        {"WRITE_TIMEOUT", [](const Config& c) { return secondsOf(c.Server.WriteTimeout); }, "1.5",
         "-1", "-1"},
        {"IDLE_TIMEOUT", [](const Config& c) { return secondsOf(c.Server.IdleTimeout); }, "0x10",
         "0", "0"},
        {"CONCURRENT_EXECUTIONS",
         [](const Config& c) { return number(c.Executor.ConcurrentExecutions); }, " 4", "-4", "-4"},
        {"QUEUE_CAPACITY", [](const Config& c) { return number(c.Executor.QueueCapacity); },
         "9223372036854775808", "9223372036854775807", "9223372036854775807"},
        {"MAX_FINISHED_SUBMISSIONS",
         [](const Config& c) { return number(c.Executor.MaxFinishedSubmissions); }, "1e3", "0",
         "0"},
        {"MAX_RECORD_MEMORY_MB",
         [](const Config& c) { return mebibytesOf(c.Executor.MaxRecordBytes); }, "64MB", "64",
         "64"},
        {"RESULT_RETENTION", [](const Config& c) { return secondsOf(c.Executor.ResultRetention); },
         "10m", "30", "30"},
        {"DATABASE_URL", [](const Config& c) { return c.Database.URL; }, "",
         "host=db.internal dbname=tavrel", "host=db.internal dbname=tavrel"},
        {"DATABASE_CALL_THREADS", [](const Config& c) { return number(c.Database.CallThreads); },
         "8x", "4", "4"},
        {"DATABASE_CALLS_WAITING", [](const Config& c) { return number(c.Database.CallsWaiting); },
         "many", "10", "10"},
        {"WARM_SANDBOXES",
         [](const Config& c) {
             std::vector<std::string> items;
             for (const auto& [key, count] : c.Executor.WarmSandboxes) {
                 items.push_back(key + "=" + number(count));
             }
             return joined(items);
         },
         "python=x", "java=2", "java=2"},
        {"PLAYGROUND_DIR", [](const Config& c) { return c.Server.PlaygroundDir; }, "",
         "/srv/tavrel/page", "/srv/tavrel/page", TAVREL_DEFAULT_PLAYGROUND_DIR},
        // A file that does not load gives no table at all (the start-up stops on it first).
        // Unset: the shipped file's keys, as that file has them.
        {"LANGUAGES_FILE", [](const Config& c) { return joined(c.LanguageOrder); }, "",
         TAVREL_SOURCE_DIR "/tests/config/two_languages.json", "c,python", shippedKeys()},
        {"ALLOWED_ORIGINS", [](const Config& c) { return joined(c.Server.AllowedOrigins); },
         " , \t,", " http://a.example , https://b.example:8443 ,",
         "http://a.example,https://b.example:8443"},
        {"AUTH_TOKENS", [](const Config& c) { return joined(c.Server.AuthTokens); }, ",, ",
         " alpha ,, beta\t,", "alpha,beta"},
        // Unset: room for the 100 default workers' descriptors.
        {"MAX_CONNECTIONS", [](const Config& c) { return number(c.Server.MaxConnections); }, "10x",
         "500", "500", number(DefaultMaxConnections(descriptorLimit(), 100))},
        {"MAX_REPLY_MEMORY_MB", [](const Config& c) { return mebibytesOf(c.Server.MaxReplyBytes); },
         "abc", "16", "16"},
        {"MAX_PENDING_PER_CLIENT",
         [](const Config& c) { return number(c.Executor.MaxPendingPerClient); }, "2x", "2", "2"},
        {"MAX_INPUT_QUEUE_BYTES",
         [](const Config& c) { return number(c.Terminals.MaxInputQueueBytes); }, "4 KiB", "4096",
         "4096"},
        {"MAX_TERMINALS_PER_SUBMISSION",
         [](const Config& c) { return number(c.Terminals.MaxPerSubmission); }, "-", "0", "0"},
        {"MAX_TERMINALS_PER_CLIENT",
         [](const Config& c) { return number(c.Terminals.MaxPerClient); }, "+-3", "3", "3"},
        {"MAX_BATCH", [](const Config& c) { return number(c.Server.MaxBatch); }, "20 items", "0",
         "1"},
        // Unset: no maximum, the rows' own bounds are the most.
        {"MAX_TIME_SECONDS",
         [](const Config& c) {
             const auto& most = c.Executor.LimitMaxima.TimeSeconds;
             // An absent maximum is written as "none", the same word as the row's worked-out
             // default, so that "no maximum" can be told from a maximum of zero.
             return most ? LimitNumberText(*most) : "none";
         },
         "30s", "2.5", "2.5", "none"},
        {"MAX_MEMORY",
         [](const Config& c) { return c.Executor.LimitMaxima.Memory.value_or("none"); }, "lots",
         "1g", "1g", "none"},
        {"MAX_OUTPUT_BYTES",
         [](const Config& c) {
             const auto& most = c.Executor.LimitMaxima.OutputBytes;
             return most ? number(*most) : "none";
         },
         "-5", "4096", "4096", "none"},
        {"MAX_PROCESSES",
         [](const Config& c) {
             const auto& most = c.Executor.LimitMaxima.Processes;
             return most ? number(*most) : "none";
         },
         "0", "64", "64", "none"},
        {"CALLBACK_HOSTS", [](const Config& c) { return hostsOf(c.Callbacks.Hosts); },
         "10.0.0.0/33, a_b ,1.2.3.4/x", " Hooks.Example.COM. 10.0.0.0/8 ,fd00::/8",
         "hooks.example.com,10.0.0.0/8,fd00::/8"},
        {"CALLBACK_SECRET", [](const Config& c) { return c.Callbacks.Secret; }, "", " s3cret ",
         " s3cret "},
        {"LOG_LEVEL", [](const Config& c) { return std::string(c.DebugLog ? "debug" : "info"); },
         "loud", "debug", "debug"},
        {"CASE_DRIVER", [](const Config& c) { return c.Executor.CaseDriver; }, "", "/opt/driver",
         "/opt/driver"},
        {"MAX_TEST_CASES", [](const Config& c) { return number(c.Executor.MaxTestCases); }, "ten",
         "-3", "1"},
    };
    return rows;
}

// The row of `name`; null when there is none.
const Reading* readingOf(std::string_view name) {
    for (const Reading& row : readings()) {
        if (row.name == name) {
            return &row;
        }
    }
    return nullptr;
}

std::string fieldWith(const Reading& row, const std::map<std::string, std::string>& values) {
    // The variables must be in place before GetConfig runs. The returned string is complete before
    // `env` is destroyed, so clearing the environment afterwards can't affect it.
    ScopedEnv env(values);
    return row.field(*GetConfig());
}

// Every variable of the table, which is what GetConfig reads: unset gives its default, a
// malformed value the same, a valid one is taken. A variable added to the table without a row
// here fails, and so does a row for a variable that the table lacks.
TEST(GetConfig, EveryVariableUnsetMalformedAndValid) {
    std::set<std::string> names;
    for (const Variable& variable : Variables()) {
        names.insert(variable.name);
        SCOPED_TRACE(variable.name);
        const Reading* row = readingOf(variable.name);
        // The check is fatal because the row is dereferenced just below.
        ASSERT_NE(row, nullptr) << "no row for " << variable.name;
        // The unset reading serves twice: it is checked against the documented default, and it is
        // then what the malformed value has to reproduce.
        const std::string unset = fieldWith(*row, {});
        EXPECT_EQ(unset,
                  variable.defaultText ? std::string(*variable.defaultText) : row->workedOut);
        EXPECT_EQ(fieldWith(*row, {{variable.name, row->malformed}}), unset) << row->malformed;
        // Guards the row itself: if the taken value equalled the default, the next check would
        // pass even for a setting that GetConfig ignored.
        EXPECT_NE(row->taken, unset);
        EXPECT_EQ(fieldWith(*row, {{variable.name, row->valid}}), row->taken) << row->valid;
    }
    // The opposite direction to the loop above, which can't notice a row whose variable has left
    // the table.
    for (const Reading& row : readings()) {
        EXPECT_TRUE(names.contains(row.name)) << row.name << " is not in the table";
    }
}

// Where a value is clamped or converted beyond being taken as written.
TEST(GetConfig, BoundsAndConversions) {
    // With 10 workers and 5 warm sandboxes, the bound leaves room for the descriptors of 15.
    const std::map<std::string, std::string> fifteenRuns{{"CONCURRENT_EXECUTIONS", "10"},
                                                         {"WARM_SANDBOXES", "python=2,c=3"}};
    auto withFifteenRuns = [&](std::map<std::string, std::string> values) {
        // insert leaves existing keys alone, so a case's own value would win over the shared ones.
        // The sum behind fifteenRuns is 10 workers + 2 python + 3 c = 15.
        values.insert(fifteenRuns.begin(), fifteenRuns.end());
        return values;
    };
    // The extremes differ by setting. A huge RESULT_RETENTION saturates at 9223372036 seconds, the
    // most whose nanoseconds fit 64 bits, whereas a MiB count too large to convert to bytes
    // becomes 0. DATABASE_CALL_THREADS is held between 1 and 1024. MAX_CONNECTIONS keeps 0 and -3
    // as written, and only an unset or malformed value falls back to the worked-out bound.
    const struct {
        std::map<std::string, std::string> values;
        const char* field;  // the variable whose field is read
        std::string expected;
    } cases[] = {
        {{{"RESULT_RETENTION", "0"}}, "RESULT_RETENTION", "0"},
        {{{"RESULT_RETENTION", "-5"}}, "RESULT_RETENTION", "0"},
        {{{"RESULT_RETENTION", "9223372036854775807"}},
         "RESULT_RETENTION",
         number(INT64_MAX / 1'000'000'000)},
        {{{"MAX_RECORD_MEMORY_MB", "0"}}, "MAX_RECORD_MEMORY_MB", "0"},
        {{{"MAX_RECORD_MEMORY_MB", "-1"}}, "MAX_RECORD_MEMORY_MB", "0"},
        {{{"MAX_RECORD_MEMORY_MB", "9223372036854775807"}}, "MAX_RECORD_MEMORY_MB", "0"},
        {{{"MAX_REPLY_MEMORY_MB", "0"}}, "MAX_REPLY_MEMORY_MB", "0"},
        {{{"MAX_REPLY_MEMORY_MB", "-1"}}, "MAX_REPLY_MEMORY_MB", "0"},
        {{{"MAX_REPLY_MEMORY_MB", "9223372036854775807"}}, "MAX_REPLY_MEMORY_MB", "0"},
        {{{"DATABASE_CALL_THREADS", "0"}}, "DATABASE_CALL_THREADS", "1"},
        {{{"DATABASE_CALL_THREADS", "100000"}}, "DATABASE_CALL_THREADS", "1024"},
        {{{"DATABASE_CALLS_WAITING", "-1"}}, "DATABASE_CALLS_WAITING", "1"},
        {{{"MAX_CONNECTIONS", "0"}}, "MAX_CONNECTIONS", "0"},
        {{{"MAX_CONNECTIONS", "-3"}}, "MAX_CONNECTIONS", "-3"},
        {fifteenRuns, "MAX_CONNECTIONS", number(DefaultMaxConnections(descriptorLimit(), 15))},
        {withFifteenRuns({{"MAX_CONNECTIONS", "x"}}), "MAX_CONNECTIONS",
         number(DefaultMaxConnections(descriptorLimit(), 15))},
        {withFifteenRuns({{"MAX_CONNECTIONS", "500"}}), "MAX_CONNECTIONS", "500"},
    };
    for (const auto& c : cases) {
        std::string trace = c.field;
        for (const auto& [name, value] : c.values) {
            trace += " " + name + "=" + value;
        }
        SCOPED_TRACE(trace);
        const Reading* row = readingOf(c.field);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(fieldWith(*row, c.values), c.expected);
    }
}

// The README's Configuration table is the user's reference: a row for each variable and for
// nothing else, its Default column agreeing with the table's text.
TEST(Variables, EachHasItsReadmeRow) {
    std::ifstream readme(std::string(TAVREL_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(readme.good());
    std::map<std::string, std::string> cells;  // variable -> its Default cell
    bool inSection = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.starts_with("## ")) {
            // Only this exact heading opens the section, and the next "## " heading closes it. A
            // "### " heading does neither, so the table may sit under a subsection.
            inSection = line == "## Configuration";
        } else if (inSection && line.starts_with("| `")) {
            // The name starts at index 3, after the pipe, the space and the backtick. From its
            // closing backtick, four characters lead to the Default cell. In "| `ABC` | `12` |"
            // nameEnd is 6, the cell starts at 10 and ends at 14, which gives "`12`".
            const std::size_t nameEnd = line.find('`', 3);
            const std::size_t cellEnd = line.find(" |", nameEnd + 4);
            // An empty Default cell is refused here: a default of no text has to be written as the
            // word empty.
            ASSERT_TRUE(nameEnd != std::string::npos && cellEnd > nameEnd + 4) << line;
            cells[line.substr(3, nameEnd - 3)] = line.substr(nameEnd + 4, cellEnd - nameEnd - 4);
        }
    }
    std::set<std::string> names;
    for (const Variable& variable : Variables()) {
        SCOPED_TRACE(variable.name);
        names.insert(variable.name);
        ASSERT_TRUE(cells.contains(variable.name)) << "no README row";
        // A variable whose default is worked out has no text to compare, so it only needs a row
        // and its cell may be worded freely.
        if (variable.defaultText) {
            const std::string_view text = *variable.defaultText;
            EXPECT_EQ(cells[variable.name], text.empty() ? "empty" : "`" + std::string(text) + "`");
        }
    }
    // Catches a row left behind in the README after its variable was removed from the table.
    for (const auto& [name, cell] : cells) {
        EXPECT_TRUE(names.contains(name)) << name << " has a README row but is not read";
    }
}

// Nothing under src/ reads a variable by name past the table: a new setting read straight
// through getenv or getEnvAsInt fails here. The host's own variables are the exception.
TEST(Variables, NoOtherIsReadInTheSources) {
    // Names that belong to the system and not to this program's settings. Each one must still be
    // found by the scan, so an entry that src/ no longer reads has to be removed from here.
    const std::set<std::string> host{"PATH", "TMPDIR"};
    std::set<std::string> names;
    for (const Variable& variable : Variables()) {
        names.insert(variable.name);
    }
    // Matches a call whose first argument is a string literal, with the name as the second group.
    // Blanks and line breaks after the parenthesis are allowed. A name passed through a constant
    // or a variable is not matched, so such a read would go unnoticed.
    const std::regex read(R"re((getenv|getEnvAs\w+|envValue)\(\s*"(\w+)")re");
    std::set<std::string> hostSeen;
    std::size_t files = 0;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::string(TAVREL_SOURCE_DIR) + "/src")) {
        const auto extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) {
            continue;
        }
        ++files;
        std::ifstream file(entry.path());
        // Kept in a named string because the regex iterators point into it for as long as the loop
        // runs.
        const std::string source{std::istreambuf_iterator<char>(file), {}};
        for (std::sregex_iterator it(source.begin(), source.end(), read), end; it != end; ++it) {
            const std::string name = (*it)[2];
            SCOPED_TRACE(entry.path().string() + ": " + it->str());
            if (host.contains(name)) {
                hostSeen.insert(name);
            } else {
                EXPECT_TRUE(names.contains(name)) << name << " is read but not in the table";
            }
        }
    }
    // Without a floor on the count, a scan that found no sources would find no stray reads either
    // and look like a success.
    EXPECT_GT(files, 50u);
    EXPECT_EQ(hostSeen, host);  // the exceptions are still read where the scan looks
}

struct IntCase {
    std::optional<std::string> value;  // nullopt: unset
    std::int64_t expected;
};

TEST(GetEnvAsInt, IntegerRule) {
    // The whole text must be one optional sign followed by ASCII decimal digits, and the value
    // must fit 64 bits. Anything else yields the default and is neither trimmed nor clamped: "007"
    // is 7, "30 " is 15, and one past either 64-bit end is 15. No accepted row expects 15, so a
    // fallback can't be mistaken for a parsed value.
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
        // READ_TIMEOUT is borrowed because it is in the table, so ScopedEnv clears it before and
        // after each case. The null case passes an empty map, which leaves the variable unset,
        // while "" sets it to an empty text.
        ScopedEnv env(c.value ? std::map<std::string, std::string>{{"READ_TIMEOUT", *c.value}}
                              : std::map<std::string, std::string>{});
        EXPECT_EQ(getEnvAsInt("READ_TIMEOUT", 15), c.expected);
    }
}

TEST(ParseList, TrimsAndDropsEmptyItemsWithoutDefault) {
    // Only commas separate items here, so the blank inside "a b" survives while those around it
    // are trimmed. ParseCallbackHosts, by contrast, also splits at blanks and tabs.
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

TEST(ParseAllowedOrigins, ListRule) {
    // The star is filled in only when no item is left after trimming. A star written beside other
    // origins is kept in its place, and the others stay in the list.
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
    // An entry counts only with a known key and a whole count above zero, and a bad entry is
    // dropped without spoiling its neighbours. A count that is a valid number but too high is cut
    // to kMaxWarmPerLanguage, while one that overflows 64 bits is no number at all, so its entry
    // is dropped.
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
}

// Each entry of CALLBACK_HOSTS as it is read, and what the list then admits: names by name,
// addresses by range, IPv4 in its mapped form whichever way it is written.
TEST(ParseCallbackHosts, EntriesAndWhatTheyAdmit) {
    const struct {
        std::string value;
        std::string parsed;
        std::vector<std::string> inside;
        std::vector<std::string> outside;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1/32", {"127.0.0.1", "::ffff:127.0.0.1"}, {"127.0.0.2", "::1"}},
        {"10.0.0.0/8", "10.0.0.0/8", {"10.0.0.0", "10.255.255.255"}, {"11.0.0.0", "9.255.255.255"}},
        {"192.168.1.128/25", "192.168.1.128/25", {"192.168.1.200"}, {"192.168.1.127"}},
        {"0.0.0.0/0", "0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1", "2001:db8::1"}},
        {"fd00::/8", "fd00::/8", {"fd12:3456::1"}, {"fe80::1", "10.0.0.1"}},
        {"::1", "::1/128", {"::1"}, {"::2", "127.0.0.1"}},
        {"::/0", "::/0", {"::1", "10.0.0.1"}, {}},
        {"2001:db8::/33", "2001:db8::/33", {"2001:db8:7fff::1"}, {"2001:db8:8000::1"}},
        {"HOOKS.example.com., other", "hooks.example.com,other", {}, {"127.0.0.1"}},
        {"a,b c\td", "a,b,c,d", {}, {}},
        {"10.0.0.0/-1, 10.0.0.0/33, ::/129, 1.2.3/8, a_b, a/b, [::1], 1.2.3.4/", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const CallbackHosts hosts = ParseCallbackHosts(c.value);
        EXPECT_EQ(hostsOf(hosts), c.parsed);
        for (const auto& address : c.inside) {
            // value() throws when the text is no address, so a mistyped address in the table fails
            // the test instead of counting as refused.
            EXPECT_TRUE(hosts.Contains(ParseIPAddress(address).value())) << address;
        }
        for (const auto& address : c.outside) {
            EXPECT_FALSE(hosts.Contains(ParseIPAddress(address).value())) << address;
        }
    }
    // Names are compared whole, ignoring case and one trailing dot. Neither the parent domain nor
    // a longer name that ends in the listed one is admitted.
    const CallbackHosts named = ParseCallbackHosts("hooks.example.com");
    EXPECT_TRUE(named.ListsName("hooks.example.com"));
    EXPECT_TRUE(named.ListsName("Hooks.Example.Com."));
    EXPECT_FALSE(named.ListsName("example.com"));
    EXPECT_FALSE(named.ListsName("evil-hooks.example.com"));
    EXPECT_FALSE(ParseIPAddress("1.2.3").has_value());
    EXPECT_FALSE(ParseIPAddress("localhost").has_value());
}

TEST(OriginAllowed, AdmissionByTheList) {
    const std::vector<std::string> listed{"http://a.example", "https://b.example:8443"};
    const std::vector<std::string> withStar{"http://a.example", "*"};
    const std::vector<std::string> starInside{"http://*.example"};
    EXPECT_TRUE(OriginAllowed(listed, "http://a.example"));
    EXPECT_TRUE(OriginAllowed(listed, "HTTP://A.EXAMPLE"));
    EXPECT_TRUE(OriginAllowed(listed, "https://b.example:8443"));
    // The port is part of the origin: an entry with :8443 does not admit the same host without it.
    EXPECT_FALSE(OriginAllowed(listed, "https://b.example"));
    EXPECT_FALSE(OriginAllowed(listed, "http://a.example.evil"));
    EXPECT_TRUE(OriginAllowed(withStar, "http://anything.example"));
    EXPECT_FALSE(OriginAllowed(starInside, "http://x.example"));
    EXPECT_TRUE(OriginAllowed(starInside, "http://*.example"));
}

// The six rows of old among the rest, each by its exact key.
TEST(LanguageKey, LowerCasesForTheTableLookup) {
    // U+0130 and U+212A are non-ASCII capitals that lower to a plain i and k, so those spellings
    // reach the ASCII keys. Ü stays as it is. Lower-casing adds no aliases: "C++" becomes "c++"
    // and not "cpp".
    const struct {
        const char* language;
        const char* key;
    } cases[] = {
        {"python", "python"},
        {"Python", "python"},
        {"PYTHON", "python"},
        {"JavaScript", "javascript"},
        {"JAVASCR\u0130PT", "javascript"},
        {"\u212Aotlin", "kotlin"},
        {"C++", "c++"},
        {"Ünicode", "Ünicode"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LanguageKey(c.language), c.key) << c.language;
    }
}

TEST(GetLanguageConfigs, TheSixRowsOfOldByExactKey) {
    auto languages = getLanguageConfigs();
    const std::map<std::string, LanguageConfig> expected{
        {"python", {"python:3.9-slim", "100m", 90, ".py", ""}},
        {"java", {"eclipse-temurin:11-jdk", "400m", 100, ".java", "512m"}},
        {"c", {"gcc:latest", "100m", 90, ".c", "512m"}},
        {"cpp", {"gcc:latest", "100m", 90, ".cpp", "512m"}},
        {"javascript", {"node:16-alpine", "100m", 90, ".js", ""}},
        {"golang", {"golang:1.19-alpine", "100m", 90, ".go", "512m"}},
    };
    // The expected rows are only some of the languages, so the size is compared with
    // LanguageTable() and not with the six listed here.
    EXPECT_EQ(languages.size(), LanguageTable().size());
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
    // The lookup itself is case-sensitive, so a name as a user types it has to pass through
    // LanguageKey first.
    EXPECT_EQ(languages.find("Python"), languages.end());
    EXPECT_EQ(languages.find("no-such-language"), languages.end());
}

// One row per language drives everything (the loader sees to its members), each with an image that
// the set-up script provides (a recipe's own tag, or a name it stands in for).
TEST(LanguageTable, EveryRowsImageIsSetUp) {
    std::ifstream file(std::string(TAVREL_SOURCE_DIR) + "/languages/images.json");
    ASSERT_TRUE(file.good());
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    const boost::json::value recipes = boost::json::parse(text);
    std::set<std::string> setUp;
    for (const auto& recipe : recipes.at("images").as_array()) {
        setUp.insert(std::string(recipe.at("tag").as_string()));
        if (const auto* names = recipe.as_object().if_contains("names")) {
            for (const auto& name : names->as_array()) {
                setUp.insert(std::string(name.as_string()));
            }
        }
    }
    for (const auto& [key, row] : LanguageTable()) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(setUp.contains(row.Image)) << row.Image;
    }
    EXPECT_EQ(getLanguageConfigs().size(), LanguageTable().size());
}

// The runs' descriptors and a margin come off the limit; what is left bounds the connections.
TEST(DefaultMaxConnections, LimitLessTheRunsAndAMargin) {
    // The rows with written-out figures pin 16 descriptors per run and a margin of 256: 20000 -
    // 100 * 16 - 256 = 18144. For a limit of 1024 and 100 runs the result would be -832, so the
    // minimum applies, while 40 runs leave 128. In the last row the runs are capped at INT64_MAX /
    // 32 before multiplying, which keeps the product from overflowing.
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

}  // namespace
}  // namespace tavrel::config
