#pragma once

#include <string>
#include <vector>

#include "http/exchange.hpp"

namespace tavrel::http {

// The cross-origin layer in front of the router. Preflights (OPTIONS with a non-empty
// Access-Control-Request-Method) are answered here with 204 and never passed on; every other
// request gets its headers and goes to `next`.
class Cors {
  public:
    Cors(std::vector<std::string> allowedOrigins, Handler next);

    asio::awaitable<void> Serve(Exchange& exchange) const;

    // Sets the headers and status of a preflight answer; true when `request` is a preflight.
    bool AnswerPreflight(const Request& request, Response& response) const;
    // Adds the headers of an actual request to `response`.
    void DecorateActual(const Request& request, Response& response) const;

  private:
    std::string allowOriginValue(std::string_view origin) const;

    std::vector<std::string> allowedOrigins_;
    bool allowAll_ = false;
    Handler next_;
};

}  // namespace tavrel::http
