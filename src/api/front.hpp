#pragma once

#include <memory>

#include "api/handler.hpp"
#include "config/config.hpp"
#include "http/exchange.hpp"
#include "http/static_files.hpp"

namespace tavrel::api {

inline constexpr std::string_view kBanner = "Tavrel Code Execution Server v1.0.0";

// Everything between the HTTP server and the endpoints: a router holding the API routes, the
// built playground page under /playground/ when `playground` is given, and then the banner at
// "/" for every method, behind the cross-origin layer for `allowedOrigins`.
http::Handler BuildFront(std::shared_ptr<Handler> api, std::vector<std::string> allowedOrigins,
                         std::shared_ptr<const http::StaticFiles> playground = nullptr);

}  // namespace tavrel::api
