/*
 * Runs one connection to its end on the calling thread, with a shared Wire carrying input and
 * output and a shared Ending in which the coroutine's completion reports how it went.
 */
#include "http/memory_serving.hpp"

#include <exception>
#include <memory>

#include "http/memory_stream.hpp"
#include "http/server_connection.hpp"

namespace tavrel::http {

Result<std::string> ServeBytes(HttpServer& server, asio::io_context& context,
                               std::string_view input) {
    auto wire = std::make_shared<MemoryStream::Wire>();
    wire->received.assign(input);
    using MemoryConnection = HttpServer::Connection<MemoryStream>;
    auto connection = std::make_shared<MemoryConnection>(server, MemoryStream(context, wire),
                                                         std::string{}, ConnectionSlot{});
    // Shared with the completion: a connection left waiting on something outside `context` could
    // still end in a later run of it, after this call has returned.
    struct Ending {
        bool finished = false;
        std::exception_ptr failure;
    };
    auto ending = std::make_shared<Ending>();
    // An exception that leaves the coroutine arrives here as a pointer instead of escaping from
    // run().
    asio::co_spawn(context, connection->Run(connection), [ending](std::exception_ptr error) {
        ending->failure = error;
        ending->finished = true;
    });
    // Drops this function's own reference, so it does not keep the connection alive through the
    // run.
    connection.reset();
    // After an earlier run has used up its work the context is stopped, and run() would return at
    // once.
    context.restart();
    context.run();
    if (ending->failure) {
        try {
            std::rethrow_exception(ending->failure);
        } catch (const std::exception& e) {
            return Error{std::string("the connection ended with an exception: ") + e.what()};
        } catch (...) {
            return Error{"the connection ended with an exception"};
        }
    }
    // run() also returns when the context has no work left, even if the coroutine has not
    // completed.
    if (!ending->finished) {
        return Error{"the connection was left waiting"};
    }
    return std::move(wire->sent);
}

}  // namespace tavrel::http
