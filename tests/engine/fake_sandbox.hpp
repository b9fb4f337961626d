#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace tavrel::engine::testing {

// A sandbox whose steps are local commands (real child processes, no container) and whose
// engine says what the test tells it to: how a container ended, whether the engine answers, why
// a step does not start. It records what the engine was asked, the aftercare's work included,
// which may outlive the sandbox.
class FakeSandbox final : public sandbox::Sandbox {
  public:
    static constexpr const char* kRunContainer = "fake-run";
    static constexpr const char* kCompileContainer = "fake-compile";

    explicit FakeSandbox(std::vector<std::string> run, std::vector<std::string> compile = {})
        : run_(std::move(run)), compile_(std::move(compile)) {}

    // What InspectEnd answers (for every container), and EngineAnswers.
    std::optional<sandbox::ContainerEnd> end;
    bool engineAnswers = true;
    // Set: the source cannot be written, or the step does not start, for this reason.
    std::optional<Error> writeError;
    std::optional<sandbox::StepError> compileError;
    std::optional<sandbox::StepError> runError;

    Result<void> WriteSource(const std::string& fileName, std::string_view code) override {
        if (writeError) {
            return *writeError;
        }
        std::lock_guard lock(record_->mutex);
        record_->sources[fileName] = std::string(code);
        return {};
    }
    sandbox::StepStart StartCompile(const std::string& /*className*/) override {
        if (compileError) {
            return *compileError;
        }
        auto started = sandbox::StartStep(compile_, kCompileContainer, false);
        if (auto* step = std::get_if<sandbox::StartedStep>(&started)) {
            step->in.reset();
        }
        return started;
    }
    sandbox::StepStart StartRun(const std::string& /*className*/) override {
        if (runError) {
            return *runError;
        }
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
    bool Kill(const std::string& containerName) override {
        note("kill " + containerName);
        return true;
    }
    sandbox::ResourceUse RunUsage() override { return {1.5, 4096}; }
    sandbox::Aftercare Leftovers(bool withContainer) override {
        return [record = record_, withContainer] {
            record->note(withContainer ? "leftovers with container" : "leftovers");
        };
    }

    // Every call above that reaches the engine, in order.
    std::vector<std::string> Calls() const {
        std::lock_guard lock(record_->mutex);
        return record_->calls;
    }
    // The source files written, by name.
    std::map<std::string, std::string> Sources() const {
        std::lock_guard lock(record_->mutex);
        return record_->sources;
    }

  private:
    struct Record {
        std::mutex mutex;  // guards the fields below
        std::vector<std::string> calls;
        std::map<std::string, std::string> sources;

        void note(std::string call) {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(call));
        }
    };
    void note(std::string call) { record_->note(std::move(call)); }

    const std::vector<std::string> run_;
    const std::vector<std::string> compile_;
    const std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace tavrel::engine::testing
