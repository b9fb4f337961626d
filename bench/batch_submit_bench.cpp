// Submits accepted per second through POST /api/submit/batch (batches of 20) against the same
// submits one by one through POST /api/submit, over a real socket to an in-process service with
// a memory store and no workers (every submission stays queued), in alternating rounds on one
// keep-alive connection each. Printed as accepted per second of each, and their ratio.
#include <chrono>
#include <iostream>
#include <string>

#include "api_service.hpp"
#include "http_client.hpp"

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 20;
constexpr int kRounds = 100;
const std::string kSubmit = R"~({"language":"python","code":"print(input())","input":"x"})~";

// Accepted submits of the replies' bodies: each accepted reply carries one "queued" status.
int accepted(const std::string& body) {
    int count = 0;
    for (auto at = body.find(R"("status":"queued")"); at != std::string::npos;
         at = body.find(R"("status":"queued")", at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

int main() {
    testing::ApiService service({.queueCapacity = 2 * kBatch * kRounds + 10});
    testing::HttpClient singles(service.port());
    testing::HttpClient batches(service.port());
    std::string batch = "[";
    for (int i = 0; i < kBatch; ++i) {
        batch += (i == 0 ? "" : ",") + kSubmit;
    }
    batch += "]";
    Clock::duration singleTime{};
    Clock::duration batchTime{};
    int singleAccepted = 0;
    int batchAccepted = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto began = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            auto reply = singles.Request("POST", "/api/submit", "", kSubmit);
            singleAccepted += reply && reply->status == 200 ? accepted(reply->body) : 0;
        }
        singleTime += Clock::now() - began;
        began = Clock::now();
        auto reply = batches.Request("POST", "/api/submit/batch", "", batch);
        batchAccepted += reply && reply->status == 200 ? accepted(reply->body) : 0;
        batchTime += Clock::now() - began;
    }
    const auto perSecond = [](int count, Clock::duration time) {
        return count / std::chrono::duration<double>(time).count();
    };
    const double single = perSecond(singleAccepted, singleTime);
    const double batched = perSecond(batchAccepted, batchTime);
    std::cout << "single submits: " << singleAccepted << " accepted, " << single << "/s\n"
              << "batches of " << kBatch << ": " << batchAccepted << " accepted, " << batched
              << "/s\n"
              << "ratio (batch / single): " << batched / single << "\n";
    return singleAccepted == kBatch * kRounds && batchAccepted == kBatch * kRounds ? 0 : 1;
}
