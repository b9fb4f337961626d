#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/front.hpp"
#include "api/handler.hpp"
#include "http/server.hpp"
#include "utils/uuid.hpp"

namespace tavrel::api {

using namespace std::chrono_literals;

// The real front (cross-origin layer, router, API routes, playground if given, banner) on a real
// server with one I/O thread, so that anything blocking that thread would show.
class ApiService {
  public:
    explicit ApiService(std::int64_t queueCapacity = 100, Handler::IdSource ids = utils::NewUUID,
                        std::vector<std::string> origins = {"*"},
                        std::chrono::seconds timeouts = std::chrono::seconds(10),
                        std::int64_t workers = 0, std::int64_t runTimeoutSec = 0,
                        const std::function<void(config::Config&)>& adjust = {},
                        std::shared_ptr<const http::StaticFiles> playground = nullptr) {
        auto config = std::make_shared<config::Config>();
        config->Executor.QueueCapacity = queueCapacity;
        // No workers unless asked for: submissions then stay queued.
        config->Executor.ConcurrentExecutions = workers;
        config->Server.AllowedOrigins = origins;
        config->Languages = config::getLanguageConfigs();
        for (auto& [name, language] : config->Languages) {
            language.TimeoutSec = runTimeoutSec > 0 ? runTimeoutSec : language.TimeoutSec;
        }
        if (adjust) {
            adjust(*config);
        }
        executor_ = executor::CodeExecutor::NewCodeExecutor(config);
        auto api = std::make_shared<Handler>(executor_, config->Server.AllowedOrigins, ids);
        http::HttpServer::Options options;
        options.readTimeout = timeouts;
        options.writeTimeout = timeouts;
        options.idleTimeout = timeouts;
        options.threads = 1;
        options.maxConnections = std::max<std::int64_t>(config->Server.MaxConnections, 0);
        server_ = std::make_unique<http::HttpServer>(
            options, BuildFront(api, origins, std::move(playground)));
        if (!server_->Listen("0").ok()) {
            throw std::runtime_error("listen failed");
        }
        serving_ = std::thread([this] { (void)server_->Serve(); });
    }
    ~ApiService() {
        // Let waiting submitters through so that no request outlives the server.
        while (executor_->Store().TryNext() || executor_->Store().WaitingSubmitters() > 0) {
        }
        (void)server_->Shutdown(5s);
        serving_.join();
        // Before the server's I/O contexts go: a push in progress holds terminals of theirs.
        executor_->StopWorkers();
    }

    std::uint16_t port() const { return server_->LocalPort(); }
    executor::CodeExecutor& executor() { return *executor_; }
    // Stores a queued submission under `id` directly.
    void Store(const std::string& id) {
        models::CodeSubmission record;
        record.ID = id;
        record.Code = "x";
        record.Language = "python";
        (void)executor_->SubmitCode(std::make_shared<store::Submission>(std::move(record)));
    }

  private:
    std::shared_ptr<executor::CodeExecutor> executor_;
    std::unique_ptr<http::HttpServer> server_;
    std::thread serving_;
};

}  // namespace tavrel::api
