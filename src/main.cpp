#include <malloc.h>

#include <csignal>
#include <thread>

#include "api/front.hpp"
#include "api/handler.hpp"
#include "config/config.hpp"
#include "executor/code_executor.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "sandbox/docker_probe.hpp"
#include "sandbox/language_probe.hpp"
#include "sandbox/orphans.hpp"
#include "utils/descriptor_limit.hpp"
#include "utils/logger.hpp"

namespace {

using namespace tavrel;

constexpr auto kShutdownLimit = std::chrono::seconds(30);

// Refuses settings under which the service would accept work it can never run.
void checkExecutorSettings(const config::ExecutorConfig& executor) {
    if (executor.ConcurrentExecutions <= 0) {
        LOG_FATAL("Invalid CONCURRENT_EXECUTIONS: {} (at least one worker is required)",
                  executor.ConcurrentExecutions);
    }
    if (executor.QueueCapacity < 0) {
        LOG_FATAL("Invalid QUEUE_CAPACITY: {} (must be zero or more)", executor.QueueCapacity);
    }
}

http::HttpServer::Options serverOptions(const config::ServerConfig& server) {
    http::HttpServer::Options options;
    options.readTimeout = server.ReadTimeout;
    options.writeTimeout = server.WriteTimeout;
    options.idleTimeout = server.IdleTimeout;
    options.maxConnections = server.MaxConnections > 0 ? server.MaxConnections : 0;
    options.replyBytesLimit = server.MaxReplyBytes > 0 ? server.MaxReplyBytes : 0;
    return options;
}

// The built playground page, or null when there is none to serve (not built, unreadable).
std::shared_ptr<const http::StaticFiles> loadPlayground(const std::string& directory) {
    auto files = http::StaticFiles::Load(directory);
    if (!files) {
        LOG_INFO("Playground not served: {}", files.error().message);
        return nullptr;
    }
    LOG_INFO("Serving the playground at /playground/ from {} ({} files, {} bytes)", directory,
             files.value().fileCount(), files.value().totalBytes());
    return std::make_shared<const http::StaticFiles>(std::move(files).value());
}

}  // namespace

int main() {
    utils::SetupLogging();
    // Blocked before any thread starts, so every thread inherits the mask and the signals wait
    // for sigwait below; one that is still pending when the process exits is absorbed.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    LOG_INFO("Starting Tavrel Code Execution Server...");
    if (!sandbox::DockerAvailable()) {
        LOG_FATAL("Docker is required but not available on this system");
    }
    sandbox::RemoveOrphans();
    // Before the configuration, whose connection bound follows from the limit.
    const auto descriptors = utils::RaiseDescriptorLimit();
    // Large buffers (replies, outputs) get mappings of their own, given back when freed: under
    // glibc's sliding threshold each I/O thread's arena would keep its largest reply for good.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    LOG_INFO("Descriptor limit: {} (raised from {}; hard limit {})", descriptors.now,
             descriptors.before, descriptors.hard);

    // The language file first: GetConfig never fails, and a table that does not load is fatal.
    const std::string languagesFile = config::LanguagesFile();
    auto rows = config::LoadLanguageFile(languagesFile);
    if (!rows) {
        LOG_FATAL("Language table not loaded: {}", rows.error().message);
    }
    LOG_INFO("Read {} languages from {}", rows.value().size(), languagesFile);
    // The settings are checked on the file's table, so a fatal one does not wait for the probes;
    // they are read again on the table the engine can run (WARM_SANDBOXES names its keys).
    checkExecutorSettings(config::GetConfig(rows.value())->Executor);
    auto config = config::GetConfig(sandbox::PrepareLanguages(std::move(rows).value()));
    if (config->Languages.empty()) {
        LOG_FATAL("No language of {} has its image on the container engine", languagesFile);
    }
    utils::SetDebugLogging(config->DebugLog);
    LOG_INFO("Loaded configuration (max workers: {}, queue capacity: {})",
             config->Executor.ConcurrentExecutions, config->Executor.QueueCapacity);
    LOG_INFO("Connections bounded at {}, replies being written at {} bytes (0: no bound)",
             std::max<std::int64_t>(config->Server.MaxConnections, 0),
             std::max<std::int64_t>(config->Server.MaxReplyBytes, 0));

    auto executor = executor::CodeExecutor::NewCodeExecutor(config);
    LOG_INFO("Code executor initialized");
    auto handler = api::NewHandler(executor, config->Server.AllowedOrigins);

    http::HttpServer server(serverOptions(config->Server),
                            api::BuildFront(handler, config->Server.AllowedOrigins,
                                            loadPlayground(config->Server.PlaygroundDir)));

    std::thread serving([&server, &config] {
        LOG_INFO("Server listening on port {}", config->Server.Port);
        auto result = server.Listen(config->Server.Port);
        if (result) {
            result = server.Serve();
        }
        if (!result) {
            LOG_FATAL("Error starting server: {}", result.error().message);
        }
    });

    int received = 0;
    sigwait(&signals, &received);
    LOG_INFO("Shutting down server...");
    auto stopped = server.Shutdown(kShutdownLimit);
    if (!stopped) {
        LOG_FATAL("Server shutdown error: {}", stopped.error().message);
    }
    serving.join();
    executor->StopWarmSandboxes();
    executor->StopCallbacks();
    LOG_INFO("Server stopped gracefully");
    spdlog::default_logger()->flush();
    // Workers and upgraded connections end with the process; running containers and their
    // workspaces are left as they are, and the next start-up removes them. Warm sandboxes, which
    // nothing would ever use, went above.
    std::_Exit(0);
}
