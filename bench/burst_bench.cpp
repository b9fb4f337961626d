// Bursts of warm runs. Python hello worlds submitted at once (one client thread each, released
// together) against the service started with as many workers and warm Python sandboxes as the
// largest burst, the pool full before each burst; each client polls its status every 5 ms until
// "completed". Per burst: the median time from its submit to its "completed" and the time until
// the last one, as ratios of the single warm run measured in the same invocation (the median of
// kSingles bursts of 1). Then where one run of the largest burst spent its time: the service's
// debug lines (LOG_LEVEL=debug) for the run whose total is the burst's median, on one clock with
// the client's own moments.
#include <time.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "median.hpp"
#include "poll_status.hpp"
#include "server_process.hpp"
#include "submit_body.hpp"

namespace {

using namespace tavrel;
using namespace std::chrono_literals;
using tavrel::bench::Median;

constexpr int kLargest = 64;
constexpr int kSingles = 9;
constexpr auto kPollPause = 5ms;

[[noreturn]] void fail(const std::string& what) {
    std::cerr << what << "\n";
    std::exit(1);
}

// Seconds since local midnight, the clock of the service's log lines.
double timeOfDay(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&seconds, &local);
    const auto fraction = at - std::chrono::system_clock::from_time_t(seconds);
    return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
           std::chrono::duration<double>(fraction).count();
}

// "2027/01/04 17:12:01.123456 file.cpp:12: message" -> seconds since midnight, message.
std::optional<std::pair<double, std::string>> parseLine(const std::string& line) {
    if (line.size() < 27 || line[10] != ' ' || line[13] != ':') {
        return std::nullopt;
    }
    const double at = std::stoi(line.substr(11, 2)) * 3600.0 +
                      std::stoi(line.substr(14, 2)) * 60.0 + std::stod(line.substr(17, 9));
    const auto message = line.find(": ", 27);
    if (message == std::string::npos) {
        return std::nullopt;
    }
    return std::pair{at, line.substr(message + 2)};
}

struct Run {
    std::string id;
    double sent = 0;      // time of day
    double admitted = 0;  // the submit's reply read
    double seen = 0;      // "completed" read
};

// Waits until the pool has reported itself full `times` times in all, and the workers of the last
// burst are past the pause that follows each run (5 s).
void waitForFullPool(testing::ServerProcess& server, int times) {
    std::this_thread::sleep_for(5200ms);
    const auto giveUp = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < giveUp) {
        int full = 0;
        for (const auto& message : server.Messages()) {
            full += message.starts_with("Warm sandboxes of python all ready") ? 1 : 0;
        }
        if (full >= times) {
            std::this_thread::sleep_for(200ms);  // the last one's removal and pause settle
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    fail("the pool did not fill");
}

std::vector<Run> burst(std::uint16_t port, int size, const std::string& tag) {
    std::vector<Run> runs(size);
    std::barrier start(size);
    std::vector<std::thread> clients;
    for (int i = 0; i < size; ++i) {
        clients.emplace_back([&, i] {
            Run& run = runs[i];
            run.id = "burst-" + tag + "-" + std::to_string(i);
            std::string body = testing::SubmitBody("python", "print('Hello, World!')\n", "");
            body.insert(1, R"("id":")" + run.id + "\",");
            testing::HttpClient client(port);
            start.arrive_and_wait();
            run.sent = timeOfDay(std::chrono::system_clock::now());
            auto submitted =
                client.Request("POST", "/api/submit", "Content-Type: application/json\r\n", body);
            if (!submitted || submitted->status != 200) {
                fail("submit failed: " + (submitted ? submitted->body : std::string("no reply")));
            }
            run.admitted = timeOfDay(std::chrono::system_clock::now());
            if (auto failed = tavrel::bench::WaitUntilCompleted(client, run.id, kPollPause)) {
                fail(*failed);
            }
            run.seen = timeOfDay(std::chrono::system_clock::now());
            auto result = client.Request("GET", "/api/result/" + run.id);
            if (!result || result->body.find("Hello, World!\\n") == std::string::npos) {
                fail("wrong result: " + (result ? result->body : std::string("no reply")));
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    return runs;
}

struct Figures {
    double median = 0;
    double last = 0;
};

Figures figuresOf(const std::vector<Run>& runs) {
    std::vector<double> totals;
    double first = runs.front().sent;
    double last = 0;
    for (const auto& run : runs) {
        totals.push_back(run.seen - run.sent);
        first = std::min(first, run.sent);
        last = std::max(last, run.seen);
    }
    return {Median(totals), last - first};
}

// The debug lines of `run`, in milliseconds after its submit was sent.
void breakdown(testing::ServerProcess& server, const Run& run, const std::string& title) {
    const std::vector<std::pair<std::string, std::string>> stages = {
        {"taken after", "worker takes it"},         {"go answered", "go line answered"},
        {"first output", "program's first output"}, {"report read", "end reported"},
        {"group empty", "its group empty"},         {"client ended", "its client ended"},
        {"exit seen", "program exit seen"},         {"end known", "end inspected"},
        {"result recorded", "result recorded"},     {"cleaned up", "container removed"},
    };
    std::map<std::string, double> at;
    const std::string prefix = "Run " + run.id + " ";
    for (const auto& line : server.Lines()) {
        auto parsed = parseLine(line);
        if (!parsed || !parsed->second.starts_with(prefix)) {
            continue;
        }
        for (const auto& [text, name] : stages) {
            if (parsed->second.find(text, prefix.size()) == prefix.size()) {
                at[name] = parsed->first;
            }
        }
    }
    const auto ms = [&](double t) { return (t - run.sent) * 1000; };
    std::cout << "  " << title << " (ms after its submit was sent):\n"
              << std::fixed << std::setprecision(1);
    std::cout << "    submit admitted        " << ms(run.admitted) << "\n";
    for (const auto& [text, name] : stages) {
        if (auto it = at.find(name); it != at.end()) {
            std::cout << "    " << std::left << std::setw(23) << name << std::right
                      << ms(it->second) << "\n";
        }
    }
    std::cout << "    poll sees it           " << ms(run.seen) << "\n"
              << std::defaultfloat << std::setprecision(3);
}

}  // namespace

int main() {
    std::cout << std::setprecision(3);
    auto server = testing::ServerProcess::StartListening({
        {"CONCURRENT_EXECUTIONS", std::to_string(kLargest)},
        {"WARM_SANDBOXES", "python=" + std::to_string(kLargest)},
        {"LOG_LEVEL", "debug"},
    });
    int fills = 1;
    waitForFullPool(*server, fills);
    // The image's pages and the service's first connections.
    (void)burst(server->port(), 1, "first");
    waitForFullPool(*server, ++fills);

    std::vector<Run> singles;
    for (int i = 0; i < kSingles; ++i) {
        singles.push_back(burst(server->port(), 1, "single" + std::to_string(i)).front());
        waitForFullPool(*server, ++fills);
    }
    std::sort(singles.begin(), singles.end(),
              [](const Run& a, const Run& b) { return a.seen - a.sent < b.seen - b.sent; });
    const Run& middle = singles[singles.size() / 2];
    const double single = middle.seen - middle.sent;
    std::cout << "single warm run: " << single << " s (target <= 0.06)\n";
    breakdown(*server, middle, "the median single run");

    std::vector<Run> largest;
    for (const int size : {1, 32, kLargest}) {
        auto runs = burst(server->port(), size, "of" + std::to_string(size));
        const Figures figures = figuresOf(runs);
        std::cout << "burst of " << size << ": median " << figures.median << " s ("
                  << figures.median / single << "x single), all done " << figures.last << " s ("
                  << figures.last / single << "x single)"
                  << (size == kLargest ? "; targets median <= 0.25 s, all done <= 0.6 s" : "")
                  << "\n";
        waitForFullPool(*server, ++fills);
        if (size == kLargest) {
            largest = std::move(runs);
        }
    }
    std::sort(largest.begin(), largest.end(),
              [](const Run& a, const Run& b) { return a.seen - a.sent < b.seen - b.sent; });
    breakdown(*server, largest[largest.size() / 2],
              "the median run of the burst of " + std::to_string(kLargest));
    return 0;
}
