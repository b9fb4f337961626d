#pragma once

#include <memory>

#include "api/handler.hpp"
#include "config/config.hpp"
#include "http/exchange.hpp"

namespace tavrel::api {

inline constexpr std::string_view kBanner = "Tavrel Code Execution Server v1.0.0";

// Everything between the HTTP server and the endpoints: a router holding the API routes and then
// the banner at "/" for every method, behind the cross-origin layer for `allowedOrigins`.
http::Handler BuildFront(std::shared_ptr<Handler> api, std::vector<std::string> allowedOrigins);

}  // namespace tavrel::api
