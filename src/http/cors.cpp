/*
 * Decides whether a page from another origin may use a reply, and stops some requests before the
 * next handler. Serve tries AnswerPreflight first, which finishes a preflight by itself. Otherwise
 * DecorateActual writes its headers before RefusesOrigin is asked, so a 403 carries Vary too, and
 * next_ runs last. A preflight is refused by leaving the allow headers out, not by an error
 * status.
 */
#include "http/cors.hpp"

#include <algorithm>
#include <array>

#include "config/config.hpp"
#include "utils/strings.hpp"

namespace tavrel::http {
namespace {

namespace bhttp = beast::http;

constexpr std::array<std::string_view, 5> kAllowedMethods{"GET", "POST", "PUT", "DELETE",
                                                          "OPTIONS"};
constexpr std::array<std::string_view, 3> kAllowedHeaders{"Content-Type", "Authorization",
                                                          "Origin"};

bool methodAllowed(std::string_view upperMethod) {
    return std::find(kAllowedMethods.begin(), kAllowedMethods.end(), upperMethod) !=
           kAllowedMethods.end();
}

// First letter and every letter after a hyphen upper case, the rest lower case.
std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    bool upper = true;
    // The flag is raised again after each hyphen, so content-TYPE becomes Content-Type.
    for (char& c : out) {
        c = upper ? utils::AsciiUpper(c) : utils::AsciiLower(c);
        upper = c == '-';
    }
    return out;
}

}  // namespace

Cors::Cors(std::vector<std::string> allowedOrigins, Handler next)
    : allowedOrigins_(std::move(allowedOrigins)), next_(std::move(next)) {
    // Searches the member, because the parameter has already been moved from. One "*" is enough,
    // whatever else is listed.
    allowAll_ =
        std::find(allowedOrigins_.begin(), allowedOrigins_.end(), "*") != allowedOrigins_.end();
}

std::string Cors::allowOriginValue(std::string_view origin) const {
    // The header holds a single origin or "*", so the caller's own origin is echoed rather than
    // the list.
    return allowAll_ ? std::string{"*"} : std::string{origin};
}

bool Cors::AnswerPreflight(const Request& request, Response& response) const {
    const std::string_view requestMethod = request[bhttp::field::access_control_request_method];
    // A missing header reads as empty, so an OPTIONS request without it is not a preflight and
    // goes on to next_.
    if (request.method_string() != "OPTIONS" || requestMethod.empty()) {
        return false;
    }
    response.result(bhttp::status::no_content);
    // insert adds a field where set would replace the one before, so all three values stay. They
    // precede the early returns so that refusals carry them as well.
    response.insert(bhttp::field::vary, "Origin");
    response.insert(bhttp::field::vary, "Access-Control-Request-Method");
    response.insert(bhttp::field::vary, "Access-Control-Request-Headers");

    const std::string_view origin = request[bhttp::field::origin];
    if (origin.empty() || !config::OriginAllowed(allowedOrigins_, origin)) {
        return true;
    }
    // Checked and echoed in upper case: a requested put is answered as PUT.
    const std::string method = utils::ToAsciiUpper(requestMethod);
    if (!methodAllowed(method)) {
        return true;
    }
    std::vector<std::string> headers;
    std::string_view requested = request[bhttp::field::access_control_request_headers];
    while (!requested.empty()) {
        // Items are separated by commas, with spaces or tabs around them.
        std::size_t end = requested.find_first_of(", \t");
        std::string_view name = requested.substr(0, end);
        // For the last name end is npos, and npos + 1 would wrap to 0, leaving the loop without
        // progress.
        requested.remove_prefix(end == std::string_view::npos ? requested.size() : end + 1);
        // Adjacent separators give an empty name: "Origin, Content-Type" splits into Origin, an
        // empty piece and Content-Type.
        if (name.empty()) {
            continue;
        }
        const bool allowed =
            std::any_of(kAllowedHeaders.begin(), kAllowedHeaders.end(),
                        [&](std::string_view h) { return utils::EqualsIgnoreCase(h, name); });
        // One header outside the list refuses the whole preflight; no allow header has been set
        // yet, so nothing has to be undone.
        if (!allowed) {
            return true;
        }
        headers.push_back(canonicalHeaderName(name));
    }
    response.set(bhttp::field::access_control_allow_origin, allowOriginValue(origin));
    response.set(bhttp::field::access_control_allow_methods, method);
    if (!headers.empty()) {
        std::string joined;
        for (const auto& name : headers) {
            if (!joined.empty()) {
                joined.append(", ");
            }
            joined.append(name);
        }
        response.set(bhttp::field::access_control_allow_headers, joined);
    }
    response.set(bhttp::field::access_control_allow_credentials, "true");
    // The browser may reuse this answer for up to 300 seconds before it asks again.
    response.set(bhttp::field::access_control_max_age, "300");
    return true;
}

void Cors::DecorateActual(const Request& request, Response& response) const {
    // Added even when the origin is absent or refused, since the reply depends on it either way
    // and a cache must keep the variants apart.
    response.insert(bhttp::field::vary, "Origin");
    const std::string_view origin = request[bhttp::field::origin];
    if (origin.empty() || !config::OriginAllowed(allowedOrigins_, origin) ||
        !methodAllowed(utils::ToAsciiUpper(request.method_string()))) {
        return;
    }
    response.set(bhttp::field::access_control_allow_origin, allowOriginValue(origin));
    response.set(bhttp::field::access_control_allow_credentials, "true");
}

bool Cors::RefusesOrigin(const Request& request) const {
    if (allowAll_) {
        return false;
    }
    const std::string_view origin = request[bhttp::field::origin];
    // A request without an Origin header is let through; only a named, unlisted origin can be
    // refused.
    if (origin.empty() || config::OriginAllowed(allowedOrigins_, origin)) {
        return false;
    }
    const std::string_view method = request.method_string();
    // From an unlisted origin a POST is refused here, while a GET goes on to the handler without
    // the allow headers.
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

asio::awaitable<void> Cors::Serve(Exchange& exchange) const {
    if (AnswerPreflight(exchange.request(), exchange.response())) {
        co_return;
    }
    DecorateActual(exchange.request(), exchange.response());
    if (RefusesOrigin(exchange.request())) {
        WriteError(exchange.response(), bhttp::status::forbidden, kOriginNotAllowed);
        co_return;
    }
    co_await next_(exchange);
}

}  // namespace tavrel::http
