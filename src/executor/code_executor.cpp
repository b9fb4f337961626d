#include "executor/code_executor.hpp"

#include "engine/runners.hpp"

namespace tavrel::executor {

std::shared_ptr<CodeExecutor> CodeExecutor::NewCodeExecutor(
    std::shared_ptr<const config::Config> config) {
    return NewCodeExecutor(std::move(config), engine::MeasuredExecution());
}

std::shared_ptr<CodeExecutor> CodeExecutor::NewCodeExecutor(
    std::shared_ptr<const config::Config> config, engine::ExecuteFn execute,
    std::chrono::nanoseconds closePause) {
    return std::make_shared<CodeExecutor>(std::move(config), std::move(execute), closePause);
}

CodeExecutor::CodeExecutor(std::shared_ptr<const config::Config> config, engine::ExecuteFn execute,
                           std::chrono::nanoseconds closePause)
    : config_(std::move(config)),
      store_(config_->Executor),
      terminals_(std::make_shared<terminals::TerminalRegistry>()) {
    workers_.emplace(*config_, store_, *terminals_, std::move(execute), closePause);
    workers_->Start();
}

// workers_ is the last member, so it stops before the store and the registry go.
CodeExecutor::~CodeExecutor() = default;

}  // namespace tavrel::executor
