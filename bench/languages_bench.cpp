// Hello world in every language of the table: each row's playground sample with the input
// "Tavrel-4711", end to end as a polling client sees it (POST /api/submit to the first
// GET /api/status/{id} that says "completed", polling every 2 ms), every run cold (no warm
// sandboxes), the compile step included where the row has one. Medians of 5 runs, the rows
// taking turns so that each sees the same machine state, after one run of each for the image's
// pages; each median also as a ratio to Python's from the same invocation. Prints a Markdown
// table for the README; a row whose run fails is shown as failed, and the exit status is 1.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "http_client.hpp"
#include "median.hpp"
#include "models/json_writer.hpp"
#include "server_process.hpp"
#include "submit_body.hpp"
#include "utils/result.hpp"

namespace {

using namespace tavrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::cerr << what << "\n";
    std::exit(1);
}

// A name that no sample holds, so that only the program's greeting can put it after "Hello, ".
constexpr std::string_view kName = "Tavrel-4711";

// OUTPUT without its terminal control sequences (ESC [ ... final byte): the Python sample
// colours the name.
std::string withoutControlSequences(std::string_view output) {
    std::string plain;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
            i += 2;
            while (i < output.size() && (output[i] < 0x40 || output[i] > 0x7e)) {
                ++i;
            }
            continue;
        }
        plain += output[i];
    }
    return plain;
}

// Whether the result BODY's "output" member greets kName.
bool greets(const std::string& body) {
    boost::system::error_code ec;
    const auto value = boost::json::parse(body, ec);
    const auto* record = value.if_object();
    const auto* output = record != nullptr ? record->if_contains("output") : nullptr;
    if (ec || output == nullptr || !output->is_string()) {
        return false;
    }
    const std::string greeting = "Hello, " + std::string(kName);
    return withoutControlSequences(output->get_string()).find(greeting) != std::string::npos;
}

// Seconds from sending the submit to reading "completed" in a status reply; the reason when the
// run did not complete with a greeting.
Result<double> serviceRun(std::uint16_t port, const std::string& key, const std::string& sample) {
    testing::HttpClient client(port);
    const std::string body = testing::SubmitBody(key, sample, std::string(kName));
    const auto started = Clock::now();
    auto submitted =
        client.Request("POST", "/api/submit", "Content-Type: application/json\r\n", body);
    if (!submitted || submitted->status != 200) {
        return Error{"submit failed: " + (submitted ? submitted->body : std::string("no reply"))};
    }
    const auto value = boost::json::parse(submitted->body);
    const std::string id(value.at("id").as_string());
    while (true) {
        auto status = client.Request("GET", "/api/status/" + id);
        if (!status || status->status != 200) {
            return Error{"status failed"};
        }
        if (status->body.find("\"completed\"") != std::string::npos) {
            break;
        }
        if (status->body.find("\"failed\"") != std::string::npos) {
            auto result = client.Request("GET", "/api/result/" + id);
            return Error{"run failed: " + (result ? result->body : std::string("no reply"))};
        }
        std::this_thread::sleep_for(2ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    auto result = client.Request("GET", "/api/result/" + id);
    if (!result || result->status != 200 || !greets(result->body)) {
        return Error{"no greeting: " + (result ? result->body : std::string("no reply"))};
    }
    return seconds;
}

using tavrel::bench::Median;

}  // namespace

int main() {
    constexpr int kRuns = 5;
    const auto& table = config::LanguageTable();
    // Enough workers that none is in its pause after a run when the next comes; the whole
    // shipped table, not the test default of its first rows.
    auto service = testing::ServerProcess::StartListening({{"CONCURRENT_EXECUTIONS", "64"},
                                                           {"WARM_SANDBOXES", std::nullopt},
                                                           {"LANGUAGES_FILE", std::nullopt}});

    // A row that fails once is left out of the later rounds and shown as failed.
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, std::string> failures;
    for (int i = -1; i < kRuns; ++i) {  // round -1: the image's pages
        for (const auto& [key, row] : table) {
            if (failures.contains(key)) {
                continue;
            }
            auto run = serviceRun(service->port(), key, row.Sample);
            if (!run) {
                std::cerr << key << ": " << run.error().message << "\n";
                failures[key] = run.error().message;
            } else if (i >= 0) {
                times[key].push_back(run.value());
            }
        }
    }
    if (!times.contains("python") || times.at("python").size() != kRuns) {
        fail("no python runs to compare with");
    }
    const double python = Median(times.at("python"));
    std::cout << "Hello world, submit to completed, cold, median of " << kRuns << " runs:\n\n"
              << "| Language | Key | Compile step | Files | Median (s) | Ratio to Python |\n"
              << "|---|---|---|---|---:|---:|\n";
    for (const auto& [key, row] : table) {
        const char* compiled = row.CompileCommand.empty() ? "no" : "yes";
        std::cout << "| " << row.Name << " | `" << key << "` | " << compiled << " | " << row.Files
                  << " | ";
        if (failures.contains(key)) {
            std::cout << "failed | - |\n";
        } else {
            const double median = Median(times.at(key));
            char figures[64];
            std::snprintf(figures, sizeof figures, "%.2f | %.2f |\n", median, median / python);
            std::cout << figures;
        }
    }
    return failures.empty() ? 0 : 1;
}
