// The HTTP request path: the bytes of one connection served by the server's own request loop over
// memory (http::ServeBytes), with its limits, in front of the real front (cross-origin layer,
// router, API handlers) on an executor that never runs anything. Several requests may be
// pipelined in one input, as on a kept-alive connection.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/front.hpp"
#include "api/handler.hpp"
#include "fuzz_support.hpp"
#include "http/memory_serving.hpp"
#include "http/server.hpp"

namespace {

using namespace tavrel;

// The executor and the front built on it.
struct Front {
    std::shared_ptr<executor::CodeExecutor> executor = fuzz::NewIdleExecutor();
    std::vector<std::string> origins{"http://allowed.example", "https://Other.Example"};
    http::Handler handler = api::BuildFront(api::NewHandler(executor, origins), origins);
};

// Building the front for every input would cost more than most inputs do, so it lives on while
// inputs leave nothing behind. An input that stored a submission (none ever runs, so it stays
// queued) gets a fresh front before it returns: no input sees another's records (only the
// counters that /metrics shows carry over), and memory does not grow from input to input. Freeing
// the old front within that input balances the records' allocations, which would otherwise set
// off libFuzzer's leak check. The server keeps nothing between connections.
class Target {
  public:
    Result<std::string> Serve(std::string_view input) {
        auto written = http::ServeBytes(server_, context_, input);
        const auto queued = front_->executor->Store().QueueDepth();
        if (!queued || queued.value() != 0) {
            front_ = std::make_unique<Front>();
        }
        return written;
    }

  private:
    std::unique_ptr<Front> front_ = std::make_unique<Front>();
    // Few I/O contexts: the server makes them up front, and Serve never runs here.
    http::HttpServer server_{
        http::HttpServer::Options{.threads = 1},
        [this](http::Exchange& exchange) { return front_->handler(exchange); }};
    boost::asio::io_context context_{1};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Target target;
    auto written = target.Serve(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!written) {
        // A real connection would be dropped without an answer: no handler may throw or hang.
        std::fprintf(stderr, "%s\n", written.error().message.c_str());
        std::abort();
    }
    return 0;
}
