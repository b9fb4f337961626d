// The HTTP request path: bytes read by Beast's request parser with the server's limits, then each
// parsed request through target parsing and the real front (cross-origin layer, router, API
// handlers) on an executor that never runs anything. Several requests may be pipelined in one
// input, as on a kept-alive connection.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/front.hpp"
#include "api/handler.hpp"
#include "fuzz_support.hpp"
#include "http/exchange.hpp"
#include "http/path.hpp"
#include "http/response.hpp"
#include "http/server.hpp"

namespace {

using namespace tavrel;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

// The server's limits (http::HttpServer::Options).
// The server's own bounds.
const std::uint32_t kHeaderLimit = tavrel::http::HttpServer::Options{}.headerLimit;
const std::uint64_t kBodyLimit = tavrel::http::HttpServer::Options{}.bodyLimit;
// Bounds the work of one input; a real connection is bounded by its timeouts instead.
constexpr int kMaxRequestsPerInput = 16;

// A fresh executor and front for every input: state carried over from earlier inputs would make
// a crash depend on history, and memory kept across an input makes libFuzzer run a leak scan of
// the whole heap after each one. Several requests in one input still share one executor.
struct Fixture {
    std::shared_ptr<executor::CodeExecutor> executor = fuzz::NewIdleExecutor();
    std::vector<std::string> origins{"http://allowed.example", "https://Other.Example"};
    http::Handler front = api::BuildFront(api::NewHandler(executor, origins), origins);
};

asio::io_context& ioContext() {
    static asio::io_context ioc(1);
    return ioc;
}

// What the server does to a response before writing it, and the bytes it writes.
std::size_t finishAndMeasure(const http::Request& request, http::Response& response,
                             bool keepAlive) {
    http::FinishResponse(response, keepAlive);
    std::string head;
    http::AppendHead(response, head);
    return head.size() + (request.method() != bhttp::verb::head ? response.body().size() : 0);
}

// Runs the front on one request to completion, as the server's connection coroutine does.
void serve(Fixture& f, http::Request& request, bool& keepAlive) {
    keepAlive = false;
    auto target = http::ParseTarget(request.target());
    if (!target) {
        return;  // the server answers 400 and closes
    }
    // Taking the connection over is not possible here: the terminal endpoint answers 500.
    http::Exchange exchange(request, [] { return std::optional<http::TakenConnection>{}; });
    exchange.setPath(std::move(target->path));

    asio::io_context& ioc = ioContext();
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(ioc, f.front(exchange), [&](std::exception_ptr error) {
        failure = error;
        finished = true;
    });
    ioc.run();
    ioc.restart();
    if (failure) {
        // The server would drop the connection without an answer: no handler should throw.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "handler threw: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "handler threw a non-standard exception\n");
        }
        std::abort();
    }
    if (!finished) {
        std::fprintf(stderr, "handler did not finish\n");
        std::abort();
    }
    if (exchange.taken()) {
        return;
    }
    keepAlive = request.keep_alive();
    (void)finishAndMeasure(request, exchange.response(), keepAlive);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture f;
    beast::test::stream stream(ioContext(),
                               std::string_view(reinterpret_cast<const char*>(data), size));
    stream.close_remote();  // end of input is the client closing its side
    beast::flat_buffer buffer;
    for (int i = 0; i < kMaxRequestsPerInput; ++i) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        boost::system::error_code ec;
        bhttp::read_header(stream, buffer, parser, ec);
        if (!ec && !parser.is_done()) {
            bhttp::read(stream, buffer, parser, ec);
        }
        if (ec) {
            break;
        }
        http::Request request = parser.release();
        bool keepAlive = false;
        serve(f, request, keepAlive);
        if (!keepAlive) {
            break;
        }
    }
    return 0;
}
