#pragma once

#include <memory>
#include <string>
#include <utility>

#include "cluster/bus.hpp"
#include "cluster/push_queue.hpp"
#include "db/pool.hpp"
#include "engine/execution_host.hpp"
#include "terminals/terminal_registry.hpp"

namespace tavrel::cluster {

// The ExecutionHost of an instance that shares its database with others: a push reaches the
// terminals of every instance (this one's directly, the others' through the bus), and input
// queues are this instance's own, since it runs the submission. What a run prints is also
// appended to its output so far in the database (tavrel_output), so that a survivor can end
// the run with its output if this instance dies. The database's share goes through a
// PushQueue: the caller waits only for this instance's terminals.
class SharedHost final : public engine::ExecutionHost {
  public:
    // `instance` names this instance, the owner of the runs whose output it appends.
    SharedHost(terminals::TerminalRegistry& local, Bus& bus, db::Pool& pool, std::string instance)
        : local_(local), pushes_(bus, pool, std::move(instance)) {}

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
    PushQueue pushes_;  // written until it is destroyed, with the host
};

}  // namespace tavrel::cluster
