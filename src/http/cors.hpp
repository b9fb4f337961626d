#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"

namespace tavrel::http {

inline constexpr std::string_view kOriginNotAllowed = "Origin not allowed";

// The cross-origin layer in front of the router. Preflights (OPTIONS with a non-empty
// Access-Control-Request-Method) are answered here with 204 and never passed on; a request that
// RefusesOrigin gets 403 kOriginNotAllowed and is not passed on either; every other request gets
// its headers and goes to `next`.
class Cors {
  public:
    Cors(std::vector<std::string> allowedOrigins, Handler next);

    asio::awaitable<void> Serve(Exchange& exchange) const;

    // Sets the headers and status of a preflight answer; true when `request` is a preflight.
    bool AnswerPreflight(const Request& request, Response& response) const;
    // Adds the headers of an actual request to `response`.
    void DecorateActual(const Request& request, Response& response) const;
    // True when the origins are restricted and `request` carries an Origin not among them with a
    // method other than GET, HEAD and OPTIONS. A browser sends those other methods cross-site
    // without asking first (a form's or text/plain POST) and runs them before the page is told
    // anything, so the check has to come before the route. GET and HEAD change nothing and their
    // replies are kept from the page; the terminal's upgrade checks the origin itself.
    bool RefusesOrigin(const Request& request) const;

  private:
    std::string allowOriginValue(std::string_view origin) const;

    std::vector<std::string> allowedOrigins_;
    bool allowAll_ = false;
    Handler next_;
};

}  // namespace tavrel::http
