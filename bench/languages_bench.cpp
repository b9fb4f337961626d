// Hello world in every language of the table: each row's playground sample with the input
// "World", end to end as a polling client sees it (POST /api/submit to the first
// GET /api/status/{id} that says "completed", polling every 2 ms), every run cold (no warm
// sandboxes), the compile step included where the row has one. Medians of 5 runs, the rows
// taking turns so that each sees the same machine state, after one run of each for the image's
// pages; each median also as a ratio to Python's from the same invocation. Prints a Markdown
// table for the README.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "http_client.hpp"
#include "median.hpp"
#include "models/json_writer.hpp"
#include "server_process.hpp"

namespace {

using namespace tavrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::cerr << what << "\n";
    std::exit(1);
}

// Seconds from sending the submit to reading "completed" in a status reply.
double serviceRun(std::uint16_t port, const std::string& key, const std::string& sample) {
    testing::HttpClient client(port);
    std::string body = R"({"language":)";
    models::AppendJSONString(body, key);
    body += R"(,"code":)";
    models::AppendJSONString(body, sample);
    body += R"(,"input":"World"})";
    const auto started = Clock::now();
    auto submitted =
        client.Request("POST", "/api/submit", "Content-Type: application/json\r\n", body);
    if (!submitted || submitted->status != 200) {
        fail(key + ": submit failed: " + (submitted ? submitted->body : std::string("no reply")));
    }
    const auto value = boost::json::parse(submitted->body);
    const std::string id(value.at("id").as_string());
    while (true) {
        auto status = client.Request("GET", "/api/status/" + id);
        if (!status || status->status != 200) {
            fail(key + ": status failed");
        }
        if (status->body.find("\"completed\"") != std::string::npos) {
            break;
        }
        if (status->body.find("\"failed\"") != std::string::npos) {
            auto result = client.Request("GET", "/api/result/" + id);
            fail(key + ": run failed: " + (result ? result->body : std::string("no reply")));
        }
        std::this_thread::sleep_for(2ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    auto result = client.Request("GET", "/api/result/" + id);
    if (!result || result->body.find("Hello, ") == std::string::npos ||
        result->body.find("World") == std::string::npos) {
        fail(key + ": no greeting: " + (result ? result->body : std::string("no reply")));
    }
    return seconds;
}

using tavrel::bench::Median;

}  // namespace

int main() {
    constexpr int kRuns = 5;
    const auto& table = config::LanguageTable();
    // Enough workers that none is in its pause after a run when the next comes.
    auto service = testing::ServerProcess::StartListening(
        {{"CONCURRENT_EXECUTIONS", "64"}, {"WARM_SANDBOXES", std::nullopt}});

    for (const auto& [key, row] : table) {
        (void)serviceRun(service->port(), key, row.Sample);  // the image's pages
    }
    std::map<std::string, std::vector<double>> times;
    for (int i = 0; i < kRuns; ++i) {
        for (const auto& [key, row] : table) {
            times[key].push_back(serviceRun(service->port(), key, row.Sample));
        }
    }
    if (!times.contains("python")) {
        fail("no python row to compare with");
    }
    const double python = Median(times.at("python"));
    std::cout << "Hello world, submit to completed, cold, median of " << kRuns << " runs:\n\n"
              << "| Language | Key | Compile step | Median (s) | Ratio to Python |\n"
              << "|---|---|---|---:|---:|\n";
    for (const auto& [key, row] : table) {
        const double median = Median(times.at(key));
        char line[256];
        std::snprintf(line, sizeof line, "| %s | `%s` | %s | %.2f | %.2f |\n", row.Name.c_str(),
                      key.c_str(), row.CompileCommand.empty() ? "no" : "yes", median,
                      median / python);
        std::cout << line;
    }
    return 0;
}
