#pragma once

#include <string>

#include "http/exchange.hpp"

namespace tavrel::http {

// What the server does to every response before writing it: HTTP/1.1, a Date, the default
// content type of a body left untyped, the keep-alive decision and Content-Length (none on 204,
// 304 and 1xx).
void FinishResponse(Response& response, bool keepAlive);

// Appends the status line and header block of `response` to `out`, as written on the wire.
void AppendHead(const Response& response, std::string& out);

}  // namespace tavrel::http
