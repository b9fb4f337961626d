#include "api_service.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "api/front.hpp"
#include "models/ws_message.hpp"
#include "store/submission.hpp"

namespace tavrel::testing {

using namespace std::chrono_literals;

ApiService::ApiService(ApiServiceOptions options) {
    auto config = std::make_shared<config::Config>();
    config->Executor.QueueCapacity = options.queueCapacity;
    config->Executor.ConcurrentExecutions = options.workers;
    config->Server.AllowedOrigins = options.origins;
    config::SetLanguages(*config, config::LanguageTable());
    for (auto& [name, language] : config->Languages) {
        language.TimeoutSec =
            options.runTimeoutSec > 0 ? options.runTimeoutSec : language.TimeoutSec;
    }
    if (options.adjust) {
        options.adjust(*config);
    }
    executor_ = executor::CodeExecutor::NewCodeExecutor(config);
    auto handler =
        std::make_shared<api::Handler>(executor_, config->Server.AllowedOrigins, options.ids);
    http::HttpServer::Options serverOptions;
    serverOptions.readTimeout = options.timeouts;
    serverOptions.writeTimeout = options.timeouts;
    serverOptions.idleTimeout = options.timeouts;
    serverOptions.threads = 1;
    serverOptions.maxConnections = std::max<std::int64_t>(config->Server.MaxConnections, 0);
    server_ = std::make_unique<http::HttpServer>(
        serverOptions, api::BuildFront(handler, options.origins, std::move(options.playground)));
    if (!server_->Listen("0").ok()) {
        throw std::runtime_error("listen failed");
    }
    serving_ = std::thread([this] { (void)server_->Serve(); });
}

ApiService::~ApiService() {
    // Let waiting submitters through so that no request outlives the server.
    while (executor_->Store().TryNext() || executor_->Store().WaitingSubmitters() > 0) {
    }
    (void)server_->Shutdown(5s);
    serving_.join();
    // Before the server's I/O contexts go: a push in progress holds terminals of theirs.
    executor_->StopWorkers();
}

std::uint16_t ApiService::port() const {
    return server_->LocalPort();
}

// Goes to the executor without HTTP, so the caller picks the id instead of the id source.
void ApiService::Store(const std::string& id) {
    models::CodeSubmission record;
    record.ID = id;
    record.Code = "x";
    record.Language = "python";
    (void)executor_->SubmitCode(std::make_shared<store::Submission>(std::move(record)));
}

models::CodeSubmission ApiService::Finished(const std::string& id, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto [record, found] = executor_->GetSubmission(id);
    if (!found) {
        return {};
    }
    while (record->Snapshot().CompletedAt.IsZero() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return record->Snapshot();
}

}  // namespace tavrel::testing
