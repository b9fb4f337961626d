#include "api/front.hpp"

#include "http/cors.hpp"
#include "http/router.hpp"

namespace tavrel::api {
namespace {

namespace bhttp = boost::beast::http;

// GET /playground redirects to /playground/, so that the page's relative asset links resolve
// below it; GET /playground/{file} serves the files of the built page from memory.
void registerPlayground(http::Router& router, std::shared_ptr<const http::StaticFiles> files) {
    router.Handle("/playground", {"GET"},
                  [](http::Exchange& exchange) -> http::asio::awaitable<void> {
                      std::string location = "/playground/";
                      auto target = exchange.request().target();
                      if (auto question = target.find('?'); question != std::string_view::npos) {
                          location.append(target.substr(question));
                      }
                      exchange.response().result(bhttp::status::moved_permanently);
                      exchange.response().set(bhttp::field::location, location);
                      co_return;
                  });
    router.HandlePrefix(
        "/playground/", {"GET"}, [files](http::Exchange& exchange) -> http::asio::awaitable<void> {
            auto& response = exchange.response();
            const http::StaticFiles::File* file = files->Find(exchange.pathVar());
            if (file == nullptr) {
                http::WriteError(response, bhttp::status::not_found, "404 page not found");
                co_return;
            }
            response.set(bhttp::field::content_type, file->contentType);
            response.set("X-Content-Type-Options", "nosniff");
            // Rebuilt pages keep their names: make the browser ask again rather than run an
            // old bundle against a new page.
            response.set(bhttp::field::cache_control, "no-cache");
            response.body() = file->body;
            co_return;
        });
}

}  // namespace

http::Handler BuildFront(std::shared_ptr<Handler> api, std::vector<std::string> allowedOrigins,
                         std::shared_ptr<const http::StaticFiles> playground) {
    auto router = std::make_shared<http::Router>();
    api->RegisterRoutes(*router);
    if (playground) {
        registerPlayground(*router, std::move(playground));
    }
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
