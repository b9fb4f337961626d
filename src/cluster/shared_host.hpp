#pragma once

#include <memory>
#include <string>

#include "cluster/bus.hpp"
#include "engine/execution_host.hpp"
#include "terminals/terminal_registry.hpp"

namespace tavrel::cluster {

// The ExecutionHost of an instance that shares its database with others: a push reaches the
// terminals of every instance (this one's directly, the others' through the bus), and input
// queues are this instance's own, since it runs the submission.
class SharedHost final : public engine::ExecutionHost {
  public:
    SharedHost(terminals::TerminalRegistry& local, Bus& bus) : local_(local), bus_(bus) {}

    void sendToTerminals(const std::string& submissionID,
                         const models::WebSocketMessage& message) override;
    void RegisterInputChannel(const std::string& submissionID,
                              std::shared_ptr<engine::InputQueue> queue) override {
        local_.RegisterInputChannel(submissionID, std::move(queue));
    }
    void RemoveInputChannel(const std::string& submissionID,
                            const std::shared_ptr<engine::InputQueue>& queue) override {
        local_.RemoveInputChannel(submissionID, queue);
    }

  private:
    terminals::TerminalRegistry& local_;
    Bus& bus_;
};

}  // namespace tavrel::cluster
