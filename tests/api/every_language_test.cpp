// Every row of the language table end to end, one row per test so that rows run in parallel: its
// sample greets the input, a compile error fails with the compiler's diagnostics, and a program's
// exit status 3 reaches the result. The programs besides the sample are in language_programs.json.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api_calls.hpp"
#include "api_service.hpp"
#include "config/config.hpp"
#include "http_client.hpp"
#include "models/json_writer.hpp"
#include "submit_body.hpp"

namespace tavrel::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiService;
using testing::HttpClient;

// One language's programs of the data file.
struct Programs {
    std::optional<std::string> compileError;  // only for rows with a compile step
    std::string exitThree;                    // prints a line, then exits with status 3
};

std::optional<boost::json::value> readJSON(const std::string& path) {
    std::ifstream file(path);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec);
    if (!file || ec) {
        return std::nullopt;
    }
    return value;
}

// The data file's entries by language key; a test failure when it is unreadable or malformed.
std::map<std::string, Programs> readPrograms() {
    std::map<std::string, Programs> programs;
    const auto file = readJSON(TAVREL_LANGUAGE_PROGRAMS);
    if (!file || !file->is_object()) {
        ADD_FAILURE() << TAVREL_LANGUAGE_PROGRAMS << " is not a readable JSON object";
        return programs;
    }
    for (const auto& [key, entry] : file->get_object()) {
        const auto* members = entry.if_object();
        const auto* exitThree = members ? members->if_contains("exitThree") : nullptr;
        const auto* compileError = members ? members->if_contains("compileError") : nullptr;
        if (!exitThree || !exitThree->is_string() || (compileError && !compileError->is_string()) ||
            members->size() != 1u + (compileError != nullptr)) {
            ADD_FAILURE() << "entry \"" << key << "\" is not {\"compileError\"?, \"exitThree\"}";
            continue;
        }
        auto& programsOfKey = programs[std::string(key)];
        programsOfKey.exitThree = exitThree->get_string();
        if (compileError) {
            programsOfKey.compileError = std::string(compileError->get_string());
        }
    }
    return programs;
}

const config::LanguageConfig* rowOf(const std::string& key) {
    for (const auto& [rowKey, row] : config::LanguageTable()) {
        if (rowKey == key) {
            return &row;
        }
    }
    return nullptr;
}

struct Result {
    std::string status;
    std::string output;
    std::optional<std::int64_t> exitCode;
    std::string body;  // the reply as it came, for the failure messages
};

// Polls the result of `id` until it is final; nullopt when it is not by `deadline`.
std::optional<Result> finalResult(std::uint16_t port, const std::string& id,
                                  std::chrono::steady_clock::time_point deadline) {
    HttpClient client(port);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto reply = client.Request("GET", "/api/result/" + id);
        if (!reply || reply->status != 200) {
            return std::nullopt;
        }
        boost::system::error_code ec;
        const auto value = boost::json::parse(reply->body, ec);
        const auto* members = value.if_object();
        const auto* status = members ? members->if_contains("status") : nullptr;
        if (ec || !status || !status->is_string()) {
            return std::nullopt;
        }
        if (status->get_string() == models::kStatusCompleted ||
            status->get_string() == models::kStatusFailed) {
            Result result{std::string(status->get_string()), "", std::nullopt, reply->body};
            if (const auto* output = members->if_contains("output");
                output && output->is_string()) {
                result.output = output->get_string();
            }
            if (const auto* code = members->if_contains("exitCode"); code && code->is_int64()) {
                result.exitCode = code->get_int64();
            }
            return result;
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// The name the samples read; in no sample, so only a program that read its line can print it.
constexpr std::string_view kName = "Tavrel-4711";

// "Hello, " and then the name read (a sample may colour the name, as Python's does).
bool greets(const std::string& output) {
    const auto hello = output.find("Hello, ");
    return hello != std::string::npos && output.find(kName, hello) != std::string::npos;
}

class EveryLanguage : public ::testing::TestWithParam<std::string> {};

// The three programs of a row run at once on one service: a row costs its slowest run, not the
// sum. The wait outlasts the row's own limits (compile step, then run step), so that a slow
// compiler on a loaded machine fails with the service's own message rather than the test's.
TEST_P(EveryLanguage, SampleCompileErrorAndExitStatusThree) {
    const std::string key = GetParam();
    const auto* row = rowOf(key);
    ASSERT_TRUE(row != nullptr);
    auto programs = readPrograms();
    ASSERT_TRUE(programs.contains(key))
        << "language_programs.json has no entry for \"" << key << "\": every row needs one";
    const Programs& entry = programs.at(key);
    const bool compiled = !row->CompileCommand.empty();
    ASSERT_EQ(entry.compileError.has_value(), compiled)
        << "language_programs.json: \"" << key << "\" needs a compileError exactly when the row "
        << "has a compileCommand";

    ApiService service({.queueCapacity = 10, .timeouts = 30s, .workers = 3});
    const std::string sample = testing::SubmittedId(
        service.port(), testing::SubmitBody(key, row->Sample, std::string(kName) + "\n"));
    const std::string exitThree =
        testing::SubmittedId(service.port(), testing::SubmitBody(key, entry.exitThree, ""));
    std::optional<std::string> compileError;
    if (compiled) {
        compileError =
            testing::SubmittedId(service.port(), testing::SubmitBody(key, *entry.compileError, ""));
    }
    const auto deadline =
        std::chrono::steady_clock::now() + 2 * std::chrono::seconds(row->TimeoutSec) + 30s;

    const auto greeted = finalResult(service.port(), sample, deadline);
    ASSERT_TRUE(greeted.has_value()) << key << ": the sample did not finish";
    EXPECT_EQ(greeted->status, models::kStatusCompleted) << greeted->body;
    EXPECT_EQ(greeted->exitCode, 0) << greeted->body;
    EXPECT_TRUE(greets(greeted->output)) << greeted->body;

    // A non-zero exit fails the run with the program's output as it is (its one line, nothing
    // added) and its own exit code.
    const auto three = finalResult(service.port(), exitThree, deadline);
    ASSERT_TRUE(three.has_value()) << key << ": the exit-three program did not finish";
    EXPECT_EQ(three->status, models::kStatusFailed) << three->body;
    EXPECT_EQ(three->exitCode, 3) << three->body;
    EXPECT_GT(three->output.size(), 1u) << three->body;
    EXPECT_EQ(three->output.find('\n'), three->output.size() - 1) << three->body;

    if (compileError) {
        const auto failed = finalResult(service.port(), *compileError, deadline);
        ASSERT_TRUE(failed.has_value()) << key << ": the compile-error program did not finish";
        EXPECT_EQ(failed->status, models::kStatusFailed) << failed->body;
        // Never run: no exit code of a program. After the heading, the compiler's own words, which
        // point at the submitted file.
        EXPECT_FALSE(failed->exitCode.has_value()) << failed->body;
        const std::string heading = "Compilation error:\n";
        ASSERT_TRUE(failed->output.starts_with(heading)) << failed->body;
        EXPECT_NE(failed->output.find(row->FileExt, heading.size()), std::string::npos)
            << failed->body;
    }
}

// The same sample from a warm sandbox: the row's waiting steps (compile and run) start and
// hold in its image, and the run takes one of them instead of starting its own.
TEST_P(EveryLanguage, SampleFromAWarmSandbox) {
    const std::string key = GetParam();
    const auto* row = rowOf(key);
    ASSERT_TRUE(row != nullptr);
    ApiService service(
        {.queueCapacity = 10, .timeouts = 30s, .workers = 1, .adjust = [&](config::Config& config) {
             config.Executor.WarmSandboxes = {{key, 1}};
         }});
    auto* pool = service.executor().WarmSandboxes();
    ASSERT_TRUE(pool != nullptr);
    const auto readyBy = std::chrono::steady_clock::now() + 60s;
    // A compiled row's sandbox is two waiting containers: the compile step's and the run step's.
    const std::size_t containers = row->CompileCommand.empty() ? 1 : 2;
    while (pool->ReadyContainers().size() < containers &&
           std::chrono::steady_clock::now() < readyBy) {
        std::this_thread::sleep_for(50ms);
    }
    const auto ready = pool->ReadyContainers();
    ASSERT_EQ(ready.size(), containers) << key << ": no warm sandbox was ready within 60 s";

    const std::string id = testing::SubmittedId(
        service.port(), testing::SubmitBody(key, row->Sample, std::string(kName) + "\n"));
    const auto greeted = finalResult(
        service.port(), id,
        std::chrono::steady_clock::now() + 2 * std::chrono::seconds(row->TimeoutSec) + 30s);
    ASSERT_TRUE(greeted.has_value()) << key << ": the sample did not finish";
    EXPECT_EQ(greeted->status, models::kStatusCompleted) << greeted->body;
    EXPECT_EQ(greeted->exitCode, 0) << greeted->body;
    EXPECT_TRUE(greets(greeted->output)) << greeted->body;
    const auto after = pool->ReadyContainers();
    for (const auto& name : ready) {
        EXPECT_EQ(std::find(after.begin(), after.end(), name), after.end())
            << key << ": the run did not take the warm sandbox's " << name;
    }
}

std::vector<std::string> tableKeys() {
    std::vector<std::string> keys;
    for (const auto& [key, row] : config::LanguageTable()) {
        keys.push_back(key);
    }
    return keys;
}

// Test names allow letters, digits and underscores only.
std::string testName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, EveryLanguage, ::testing::ValuesIn(tableKeys()), testName);

// An entry for a key the table lacks would be a row's programs that nothing runs.
TEST(LanguagePrograms, EveryEntryNamesARowOfTheTable) {
    for (const auto& [key, programs] : readPrograms()) {
        EXPECT_TRUE(rowOf(key) != nullptr) << "language_programs.json: \"" << key << "\" is no row";
    }
}

}  // namespace
}  // namespace tavrel::api
