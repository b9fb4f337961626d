#include "api/front.hpp"

#include "http/cors.hpp"
#include "http/router.hpp"

namespace tavrel::api {

http::Handler BuildFront(std::shared_ptr<Handler> api, std::vector<std::string> allowedOrigins) {
    auto router = std::make_shared<http::Router>();
    api->RegisterRoutes(*router);
    router->Handle("/", {}, [](http::Exchange& exchange) -> http::asio::awaitable<void> {
        exchange.response().body().assign(kBanner);
        co_return;
    });
    // The router's handlers call into `api`; the front keeps both alive.
    auto cors = std::make_shared<http::Cors>(
        std::move(allowedOrigins),
        [router, api](http::Exchange& exchange) { return router->Serve(exchange); });
    return [cors](http::Exchange& exchange) { return cors->Serve(exchange); };
}

}  // namespace tavrel::api
