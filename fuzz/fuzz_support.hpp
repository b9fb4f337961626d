#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "config/config.hpp"
#include "executor/code_executor.hpp"

namespace tavrel::fuzz {

// One log line per request would dominate the run time; TAVREL_FUZZ_LOG=1 keeps them for
// reproducing a single input.
inline void QuietLogging() {
    const char* keep = std::getenv("TAVREL_FUZZ_LOG");
    if (keep == nullptr || std::string_view(keep) != "1") {
        spdlog::set_level(spdlog::level::off);
    }
}

// An executor that never runs anything (no workers) and whose queue never makes a submitter wait.
// Without an execution of its own it never asks the container engine anything either (the
// service's own execution starts by asking it how it measures containers: a child process, which
// would take longer than a whole input).
inline std::shared_ptr<executor::CodeExecutor> NewIdleExecutor() {
    auto config = std::make_shared<config::Config>();
    config->Server.AllowedOrigins = {"*"};
    config->Executor.ConcurrentExecutions = 0;
    config->Executor.QueueCapacity = std::int64_t{1} << 30;
    config::SetLanguages(*config, config::LanguageTable());
    return executor::CodeExecutor::NewCodeExecutor(std::move(config), {});
}

}  // namespace tavrel::fuzz
