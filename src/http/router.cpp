/*
 * Finds the handler for a request by scanning a list of routes in order. Handle and HandlePrefix
 * fill the list, splitting templates once at registration; Serve walks it with matchPath and
 * passes the exchange to the first route that fits both path and method. When no handler runs,
 * Serve writes the redirect or error into the exchange's response itself. The list has no lock and
 * Serve keeps a reference into it while a handler is suspended, so all routes must be registered
 * before requests are served.
 */
#include "http/router.hpp"

#include <algorithm>

#include "http/path.hpp"

namespace tavrel::http {
namespace {

namespace bhttp = beast::http;

// A trailing slash leaves an empty last segment: "/a/b/" gives "a", "b" and "", and "/" gives a
// single "". That is how matchPath tells "/a" from "/a/".
std::vector<std::string> splitSegments(std::string_view path) {
    std::vector<std::string> segments;
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    while (true) {
        std::size_t slash = path.find('/');
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            return segments;
        }
        path.remove_prefix(slash + 1);
    }
}

// The name between the braces plays no part in matching; the value reaches the handler as the
// exchange's single path variable.
bool isVariable(std::string_view segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

void WriteError(Response& response, bhttp::status status, std::string_view message) {
    response.result(status);
    response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    // A length set for an earlier body would not fit the new one; FinishResponse computes it
    // afresh.
    response.erase(bhttp::field::content_length);
    response.body().assign(message);
    response.body().push_back('\n');
}

void Router::Handle(std::string_view pathTemplate, std::vector<std::string> methods,
                    Handler handler) {
    routes_.push_back(
        Route{splitSegments(pathTemplate), std::move(methods), std::move(handler), {}});
}

void Router::HandlePrefix(std::string_view prefix, std::vector<std::string> methods,
                          Handler handler) {
    // The prefix must not be empty, because matchPath tells the two kinds of route apart by that
    // alone.
    routes_.push_back(Route{{}, std::move(methods), std::move(handler), std::string(prefix)});
}

bool Router::matchPath(const Route& route, std::string_view path, std::string& pathVar) {
    if (!route.prefix.empty()) {
        if (!path.starts_with(route.prefix)) {
            return false;
        }
        pathVar.assign(path.substr(route.prefix.size()));
        return true;
    }
    if (path.empty() || path.front() != '/') {
        return false;
    }
    path.remove_prefix(1);
    for (std::size_t i = 0; i < route.segments.size(); ++i) {
        const bool last = i + 1 == route.segments.size();
        std::size_t slash = path.find('/');
        // Template and path have to run out of segments together. For "/a/{id}" and the path
        // "/a/b/c", the second segment is the template's last but a slash still follows "b", so
        // the match fails here.
        if (last != (slash == std::string_view::npos)) {
            return false;
        }
        std::string_view segment = path.substr(0, slash);
        const std::string& expected = route.segments[i];
        if (isVariable(expected)) {
            if (segment.empty()) {
                return false;
            }
            pathVar.assign(segment);
        } else if (segment != expected) {
            return false;
        }
        if (!last) {
            path.remove_prefix(slash + 1);
        }
    }
    return true;
}

asio::awaitable<void> Router::Serve(Exchange& exchange) const {
    const std::string& path = exchange.path();
    std::string cleaned = CleanPath(path);
    Response& response = exchange.response();
    // Cleaning may change what a path matches, so an unclean one is not routed at all: "/a//b?x=1"
    // is answered with the location "/a/b?x=1". The path is escaped again because its decoded form
    // may hold blanks or control bytes that do not belong in a header.
    if (cleaned != path) {
        // Redirect to the clean path and keep the query as sent.
        std::string location = EscapePath(cleaned);
        auto target = exchange.request().target();
        if (auto question = target.find('?'); question != std::string_view::npos) {
            location.append(target.substr(question));
        }
        response.result(bhttp::status::moved_permanently);
        response.set(bhttp::field::location, location);
        co_return;
    }

    // Compared as text, so methods that Beast has no enumerator for can be routed too.
    const std::string_view method = exchange.request().method_string();
    bool otherMethodMatched = false;
    std::string pathVar;
    for (const Route& route : routes_) {
        if (!matchPath(route, path, pathVar)) {
            continue;
        }
        // A wrong method does not end the search, since a later route may accept the same path
        // with this one; the flag just decides between 405 and 404 at the end.
        if (!route.methods.empty() &&
            std::find(route.methods.begin(), route.methods.end(), method) == route.methods.end()) {
            otherMethodMatched = true;
            continue;
        }
        // Set before the handler starts, which reads it from the exchange. Moving from pathVar is
        // fine because the loop ends with this route.
        exchange.SetPathVar(std::move(pathVar));
        co_await route.handler(exchange);
        co_return;
    }
    if (otherMethodMatched) {
        response.result(bhttp::status::method_not_allowed);
        co_return;
    }
    WriteError(response, bhttp::status::not_found, "404 page not found");
}

}  // namespace tavrel::http
