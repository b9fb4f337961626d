#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/handler.hpp"
#include "config/config.hpp"
#include "executor/code_executor.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "utils/uuid.hpp"

namespace tavrel::testing {

// What an ApiService differs in; each test names only what it changes, e.g.
// ApiService({.queueCapacity = 10, .workers = 2}).
struct ApiServiceOptions {
    std::int64_t queueCapacity = 100;
    api::Handler::IdSource ids = utils::NewUUID;
    std::vector<std::string> origins = {"*"};
    // The server's read, write and idle timeouts.
    std::chrono::seconds timeouts = std::chrono::seconds(10);
    // No workers unless asked for: submissions then stay queued.
    std::int64_t workers = 0;
    // Each language's run limit; 0 keeps the language table's.
    std::int64_t runTimeoutSec = 0;
    // Last changes to the configuration before the executor is built from it.
    std::function<void(config::Config&)> adjust = {};
    // The playground's files, served under /playground/ when given.
    std::shared_ptr<const http::StaticFiles> playground = nullptr;
};

// The real front (cross-origin layer, router, API routes, playground if given, banner) on a real
// server with one I/O thread, so that anything blocking that thread would show. Throws when the
// server cannot listen.
class ApiService {
  public:
    explicit ApiService(ApiServiceOptions options = {});
    ~ApiService();
    ApiService(const ApiService&) = delete;
    ApiService& operator=(const ApiService&) = delete;

    std::uint16_t port() const;
    executor::CodeExecutor& executor() { return *executor_; }
    // Stores a queued submission under `id` directly.
    void Store(const std::string& id);
    // The record of `id` once its run has ended, or as it is after `bound`; an empty record when
    // there is none.
    models::CodeSubmission Finished(const std::string& id,
                                    std::chrono::seconds bound = std::chrono::seconds(120));

  private:
    std::shared_ptr<executor::CodeExecutor> executor_;
    std::unique_ptr<http::HttpServer> server_;
    std::thread serving_;
};

}  // namespace tavrel::testing
