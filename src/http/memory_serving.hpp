#pragma once

// Serving a connection's bytes from memory, for the fuzz targets and the server's tests. A
// library of its own (tavrel_http_memory) that the service binary does not link.
#include <boost/asio/io_context.hpp>
#include <string>
#include <string_view>

#include "http/server.hpp"
#include "utils/result.hpp"

namespace tavrel::http {

// Serves `input` as all that a client sends on one connection before it closes its side, and
// returns the bytes `server` writes back: the same request loop, limits, handler and replies as
// for an accepted connection, over memory instead of a socket, so with no read or idle limit on
// the stream (a reply past the write timeout is still dropped), no socket for the handlers and
// no taking over (the terminal endpoint answers 500).
// Runs `context` on the calling thread until the connection has ended; nothing else may run it
// meanwhile. Independent of Listen and Serve. An error when a handler threw (a connection would
// be dropped without an answer) or left the connection waiting.
Result<std::string> ServeBytes(HttpServer& server, asio::io_context& context,
                               std::string_view input);

}  // namespace tavrel::http
