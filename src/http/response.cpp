/*
 * Completes the headers of a response and renders its head as text. FinishResponse derives fields
 * from the status and body, so both must be final when it runs. AppendHead prints the fields as
 * they stand and adds none of its own, so a response is finished first and printed after.
 */
#include "http/response.hpp"

#include <ctime>

namespace tavrel::http {
namespace {

namespace bhttp = beast::http;

// The IMF-fixdate of now, recomputed at most once a second per thread.
const std::string& httpDate() {
    thread_local std::time_t cachedSecond = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    // Each thread has its own copy, so no lock is needed; the returned reference holds this text
    // until the same thread calls again in a later second.
    if (now != cachedSecond) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[64];
        std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached.assign(buf, n);
        cachedSecond = now;
    }
    return cached;
}

}  // namespace

void FinishResponse(Response& response, bool keepAlive) {
    response.version(11);
    response.set(bhttp::field::date, httpDate());
    if (!response.body().empty() && response.find(bhttp::field::content_type) == response.end()) {
        response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    response.keep_alive(keepAlive);
    response.prepare_payload();
    const auto status = response.result_int();
    // Has to follow prepare_payload, which writes a Content-Length even for an empty body.
    if (status == 204 || status == 304 || status < 200) {
        response.erase(bhttp::field::content_length);
    }
}

void AppendHead(const Response& response, std::string& out) {
    out.append("HTTP/1.1 ");
    out.append(std::to_string(response.result_int()));
    out.push_back(' ');
    out.append(response.reason());
    out.append("\r\n");
    for (const auto& field : response) {
        out.append(field.name_string());
        out.append(": ");
        out.append(field.value());
        out.append("\r\n");
    }
    out.append("\r\n");
}

}  // namespace tavrel::http
