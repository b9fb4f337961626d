#pragma once

#include <memory>
#include <string>

#include "sandbox/docker_sandbox.hpp"
#include "sandbox/warm_pool.hpp"

namespace tavrel::sandbox {

// A warm sandbox taken from its pool for one run: its steps were started ahead and are let go
// by their go lines (the class name, or an empty line) instead of started, so their limits count
// from the go line's answer. A step that does not answer is StepError::kGone: nothing of the
// program has run, and the caller runs it cold.
class TakenSandbox : public DockerSandbox {
  public:
    TakenSandbox(std::unique_ptr<WarmSandbox> sandbox, WarmPool& pool, UsageMeter meter)
        : DockerSandbox(sandbox->Environment(), std::move(meter)),
          sandbox_(std::move(sandbox)),
          pool_(pool) {}
    // With a step still in it, the sandbox goes back to the pool, whose thread removes it;
    // otherwise only its workspace is left, which goes here. Either way the pool hears that the
    // run is over.
    ~TakenSandbox() override;
    TakenSandbox(const TakenSandbox&) = delete;
    TakenSandbox& operator=(const TakenSandbox&) = delete;

    StepStart StartCompile(const std::string& className) override;
    StepStart StartRun(const std::string& className) override;
    // The exited run container goes to the pool, which removes it when the engine is free of
    // runs; nothing is left for the worker.
    Aftercare Leftovers(bool withContainer) override;

  private:
    // Lets `step` go; kGone when it does not answer.
    std::optional<StepError> letGo(StartedStep& step, const std::string& className);

    std::unique_ptr<WarmSandbox> sandbox_;
    WarmPool& pool_;
};

}  // namespace tavrel::sandbox
