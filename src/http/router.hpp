#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"

namespace tavrel::http {

// Routes requests by path template and method. Paths are cleaned first (301 to the clean form),
// then routes are tried in registration order; a path that only some other method matches gets
// 405, anything else "404 page not found".
class Router {
  public:
    // `pathTemplate` is literal segments and at most one "{name}" segment, which matches one
    // non-empty segment without "/". Empty `methods` admits every method.
    void Handle(std::string_view pathTemplate, std::vector<std::string> methods, Handler handler);

    // Matches every path that begins with `prefix` (which ends in "/"); the rest of the path,
    // possibly empty, is the route's path variable.
    void HandlePrefix(std::string_view prefix, std::vector<std::string> methods, Handler handler);

    asio::awaitable<void> Serve(Exchange& exchange) const;

  private:
    struct Route {
        std::vector<std::string> segments;
        std::vector<std::string> methods;
        Handler handler;
        std::string prefix;  // non-empty for a prefix route, which has no segments
    };

    // Matches `path` against `route`; on success the variable's value goes to `pathVar`.
    static bool matchPath(const Route& route, std::string_view path, std::string& pathVar);

    std::vector<Route> routes_;
};

}  // namespace tavrel::http
