// The cost of the access-token check on the status path, in process and without the network:
// GET /api/status/{id} through the real front (cross-origin layer, router, handler) with
// AUTH_TOKENS set and without, in turns, median of the rounds. A second front without tokens is
// measured the same way as a control: its ratio to the first shows what differences of memory
// layout alone make here. Printed as nanoseconds per request and ratios, and the check by itself
// (nanoseconds a call, two tokens configured).
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <iostream>
#include <vector>

#include "api/front.hpp"
#include "api/handler.hpp"
#include "executor/code_executor.hpp"
#include "http/access_tokens.hpp"
#include "utils/uuid.hpp"

namespace {

using namespace tavrel;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

constexpr int kRequests = 200000;
constexpr int kRounds = 9;
const std::string kToken = "bench-4f1d9c2e7a6b3d8e0f5a1c9b2e7d4f60";

struct Front {
    std::shared_ptr<executor::CodeExecutor> executor;
    http::Handler handler;
};

Front makeFront(bool tokens) {
    auto config = std::make_shared<config::Config>();
    config->Executor.QueueCapacity = 10;
    config->Executor.ConcurrentExecutions = 0;  // the record stays queued
    config->Server.AllowedOrigins = {"*"};
    config->Languages = config::getLanguageConfigs();
    if (tokens) {
        config->Server.AuthTokens = {"other-token-0000", kToken};
    }
    auto executor = executor::CodeExecutor::NewCodeExecutor(config);
    models::CodeSubmission record;
    record.ID = "bench";
    record.Code = "print(1)";
    record.Language = "python";
    (void)executor->SubmitCode(std::make_shared<store::Submission>(std::move(record)));
    auto api =
        std::make_shared<api::Handler>(executor, config->Server.AllowedOrigins, utils::NewUUID);
    return {executor, api::BuildFront(api, config->Server.AllowedOrigins)};
}

// Nanoseconds per request, `kRequests` status requests through `front`.
double measure(Front& front, bool tokens) {
    http::Request request{bhttp::verb::get, "/api/status/bench", 11};
    request.set(bhttp::field::host, "localhost");
    if (tokens) {
        request.set(bhttp::field::authorization, "Bearer " + kToken);
    }
    asio::io_context context(1);
    int ok = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        http::Exchange exchange(request, {});
        exchange.SetPath("/api/status/bench");
        asio::co_spawn(context, front.handler(exchange), asio::detached);
        context.run();
        context.restart();
        ok += exchange.response().result_int() == 200 ? 1 : 0;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (ok != kRequests) {
        std::cerr << "unexpected replies: " << kRequests - ok << "\n";
        std::exit(1);
    }
    return std::chrono::duration<double, std::nano>(elapsed).count() / kRequests;
}

// Nanoseconds per call of the check alone, on the bench's request.
double measureCheck() {
    const http::AccessTokens tokens({"other-token-0000", kToken});
    http::Request request{bhttp::verb::get, "/api/status/bench", 11};
    request.set(bhttp::field::host, "localhost");
    request.set(bhttp::field::user_agent, "wrk");
    request.set(bhttp::field::authorization, "Bearer " + kToken);
    constexpr int kChecks = 2000000;
    int admitted = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChecks; ++i) {
        admitted += tokens.Admits(request, "", false) ? 1 : 0;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (admitted != kChecks) {
        std::exit(1);
    }
    return std::chrono::duration<double, std::nano>(elapsed).count() / kChecks;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    Front without = makeFront(false);
    Front with = makeFront(true);
    Front control = makeFront(false);
    measure(without, false);  // warm-up
    measure(with, true);
    measure(control, false);
    std::vector<double> a;
    std::vector<double> b;
    std::vector<double> c;
    for (int round = 0; round < kRounds; ++round) {
        // Each of the three orders of turns in the round.
        switch (round % 3) {
            case 0:
                a.push_back(measure(without, false));
                b.push_back(measure(with, true));
                c.push_back(measure(control, false));
                break;
            case 1:
                b.push_back(measure(with, true));
                c.push_back(measure(control, false));
                a.push_back(measure(without, false));
                break;
            default:
                c.push_back(measure(control, false));
                a.push_back(measure(without, false));
                b.push_back(measure(with, true));
        }
    }
    const double ns = median(a);
    const double nsTokens = median(b);
    const double nsControl = median(c);
    std::cout << "status through the front, median of " << kRounds << " x " << kRequests
              << ": without tokens " << ns << " ns, with tokens " << nsTokens
              << " ns, control (without) " << nsControl << " ns\n"
              << "with/without: " << nsTokens / ns << "; control/without: " << nsControl / ns
              << "; added by the check: " << nsTokens - ns << " ns a request\n";
    std::cout << "the check alone: " << measureCheck() << " ns a request\n";
    without.executor->StopWorkers();
    with.executor->StopWorkers();
    control.executor->StopWorkers();
    return 0;
}
