#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace tavrel::engine::testing {

// A sandbox whose steps are local commands (real child processes, no container) and whose
// engine says what the test tells it to: how a container ended, whether the engine answers.
// It records what the engine asked of it.
class FakeSandbox final : public sandbox::Sandbox {
  public:
    static constexpr const char* kRunContainer = "fake-run";
    static constexpr const char* kCompileContainer = "fake-compile";

    explicit FakeSandbox(std::vector<std::string> run, std::vector<std::string> compile = {})
        : run_(std::move(run)), compile_(std::move(compile)) {}

    // What InspectEnd answers (for every container), and EngineAnswers.
    std::optional<sandbox::ContainerEnd> end;
    bool engineAnswers = true;

    Result<void> WriteSource(const std::string& fileName, std::string_view code) override {
        std::lock_guard lock(mutex_);
        sources_[fileName] = std::string(code);
        return {};
    }
    sandbox::StepStart StartCompile(const std::string& /*className*/) override {
        auto started = sandbox::StartStep(compile_, kCompileContainer, false);
        if (auto* step = std::get_if<sandbox::StartedStep>(&started)) {
            step->in.reset();
        }
        return started;
    }
    sandbox::StepStart StartRun(const std::string& /*className*/) override {
        return sandbox::StartStep(run_, kRunContainer, true);
    }
    std::optional<sandbox::ContainerEnd> InspectEnd(const std::string& containerName) override {
        note("inspect " + containerName);
        return end;
    }
    bool EngineAnswers() override {
        note("engine");
        return engineAnswers;
    }
    bool Stop(const std::string& containerName) override {
        note("stop " + containerName);
        return true;
    }
    void Remove(const std::string& containerName) override { note("remove " + containerName); }
    sandbox::ResourceUse RunUsage() override { return {1.5, 4096}; }
    sandbox::Aftercare Leftovers(bool withContainer) override {
        return [this, withContainer] {
            note(withContainer ? "leftovers with container" : "leftovers");
        };
    }

    // Every call above that reaches the engine, in order.
    std::vector<std::string> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    const std::vector<std::string> run_;
    const std::vector<std::string> compile_;
    mutable std::mutex mutex_;  // guards the fields below
    std::map<std::string, std::string> sources_;
    std::vector<std::string> calls_;
};

}  // namespace tavrel::engine::testing
