// Test cases. A C++ program checked against 20 inputs: one submit with 20 test cases against 20
// submits of the same program, one input each, as a client grading one after another would send
// them (each submit once the last has its result), end to end (POST /api/submit to a result that
// is final, polling every 5 ms), as a ratio of wall times; medians of 3 alternating rounds in one
// run of the service. Also the 20 submits sent at once (the service's default 100 workers run
// them side by side), for scale.
#include <chrono>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "median.hpp"
#include "models/json_writer.hpp"
#include "models/test_case_json.hpp"
#include "server_process.hpp"

namespace {

using namespace tavrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Shared by all three measurements, so each does the same 20 inputs and their wall times can be
// divided by one another.
constexpr int kCases = 20;
constexpr const char* kProgram =
    "#include <iostream>\nint main() { long a = 0, b = 0; std::cin >> a >> b; "
    "std::cout << a + b << '\\n'; }\n";

// The attribute lets result() end in a call to this without returning a string.
[[noreturn]] void fail(const std::string& what) {
    std::cerr << what << "\n";
    std::exit(1);
}

// Gives i and 7i, whose sum expected() writes as 8i with the newline the program prints: for i =
// 3, "3 21" and "24\n". Change kProgram, this and expected() together.
std::string input(int i) {
    return std::to_string(i) + " " + std::to_string(i * 7);
}

std::string expected(int i) {
    return std::to_string(i * 8) + "\n";
}

// `members` is pasted in as raw JSON after the code, so it must start with a comma and hold values
// that are already encoded.
std::string body(const std::string& members) {
    std::string text = R"({"language":"cpp","code":)";
    models::AppendJSONString(text, kProgram);
    return text + members + "}";
}

std::string submit(testing::HttpClient& client, const std::string& request) {
    auto reply = client.Request("POST", "/api/submit", "", request);
    if (!reply || reply->status != 200) {
        fail("submit failed: " + (reply ? reply->body : std::string("no reply")));
    }
    std::smatch match;
    if (!std::regex_search(reply->body, match, std::regex(R"~("id":"([^"]+)")~"))) {
        fail("no id in " + reply->body);
    }
    // The match points into the reply's body, so the id is copied out as a string before the reply
    // goes away.
    return match[1];
}

// The result once final.
std::string result(testing::HttpClient& client, const std::string& id) {
    // The 300 s apply to each call, not to a whole round.
    const auto deadline = Clock::now() + 300s;
    while (Clock::now() < deadline) {
        auto reply = client.Request("GET", "/api/result/" + id);
        if (!reply || reply->status != 200) {
            fail("result failed");
        }
        // A failed run is final too and is returned like a completed one, so callers must check
        // what they get.
        if (reply->body.find(R"("status":"completed")") != std::string::npos ||
            reply->body.find(R"("status":"failed")") != std::string::npos) {
            return reply->body;
        }
        // A finished run can go unnoticed for about this long; one after another, 20 submits can
        // add up to about 100 ms in this way.
        std::this_thread::sleep_for(5ms);
    }
    fail("no result for " + id);
}

double oneSubmitWithCases(std::uint16_t port) {
    std::vector<models::TestCase> cases;
    for (int i = 1; i <= kCases; ++i) {
        cases.push_back({input(i), expected(i)});
    }
    testing::HttpClient client(port);
    const auto started = Clock::now();
    // The cases and the client are made before the clock starts, but encoding the request is
    // timed, as it is in the other two measurements.
    const std::string id = submit(client, body(",\"testCases\":" + models::EncodeTestCases(cases)));
    const std::string reply = result(client, id);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (reply.find(R"("status":"completed")") == std::string::npos) {
        fail("cases failed: " + reply);
    }
    return seconds;
}

std::string oneInput(int i) {
    // The input ends in a digit with no newline, so reading the second number stops only at the
    // end of input.
    std::string members = ",\"closeInput\":true,\"input\":";
    models::AppendJSONString(members, input(i));
    return body(members);
}

void check(const std::string& reply, int i) {
    std::string output = R"("output":)";
    // The encoded value includes its quotes, so the whole output must match: for i = 3, a printed
    // 124 is not taken for 24.
    models::AppendJSONString(output, expected(i));
    if (reply.find(output) == std::string::npos) {
        fail("submit " + std::to_string(i) + " printed something else: " + reply);
    }
}

double submitsOneAfterAnother(std::uint16_t port) {
    testing::HttpClient client(port);
    const auto started = Clock::now();
    for (int i = 1; i <= kCases; ++i) {
        // The nested calls keep the order: the next submit goes out only after this one's result
        // has arrived and been checked.
        check(result(client, submit(client, oneInput(i))), i);
    }
    return std::chrono::duration<double>(Clock::now() - started).count();
}

double submitsAtOnce(std::uint16_t port) {
    testing::HttpClient client(port);
    const auto started = Clock::now();
    std::vector<std::string> ids;
    for (int i = 1; i <= kCases; ++i) {
        ids.push_back(submit(client, oneInput(i)));
    }
    // Waiting in submit order still measures until the slowest run is done, since results that
    // finished earlier are found at the first poll.
    for (int i = 1; i <= kCases; ++i) {
        check(result(client, ids[static_cast<std::size_t>(i - 1)]), i);
    }
    return std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace

int main() {
    constexpr int kRounds = 3;
    auto service = testing::ServerProcess::StartListening({});
    (void)oneSubmitWithCases(service->port());  // the image's pages
    std::vector<double> cases;
    std::vector<double> sequential;
    std::vector<double> parallel;
    // The three kinds take turns, so a slow spell of the host does not fall on one kind alone.
    for (int round = 0; round < kRounds; ++round) {
        cases.push_back(oneSubmitWithCases(service->port()));
        sequential.push_back(submitsOneAfterAnother(service->port()));
        parallel.push_back(submitsAtOnce(service->port()));
    }
    // Ratios put the single submit on top, so lower favours test cases: 2 s against 10 s gives
    // 0.2.
    const double one = bench::Median(cases);
    std::cout << "C++, " << kCases << " inputs: one submit with test cases " << one
              << " s; submits one after another " << bench::Median(sequential) << " s, ratio "
              << one / bench::Median(sequential) << " (target <= 0.3); submits at once "
              << bench::Median(parallel) << " s, ratio " << one / bench::Median(parallel) << "\n";
    return 0;
}
