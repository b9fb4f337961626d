#pragma once

#include <memory>
#include <string>

#include "engine/input_queue.hpp"
#include "models/ws_message.hpp"

namespace tavrel::engine {

// What a running execution needs from the executor around it: pushes to the submission's
// terminals and the registration of its input queue. terminals::TerminalRegistry provides the
// real one; tests record what would reach the terminals.
class ExecutionHost {
  public:
    // Returns once every attached terminal has been written to; never fails.
    virtual void sendToTerminals(const std::string& submissionID,
                                 const models::WebSocketMessage& message) = 0;
    virtual void RegisterInputChannel(const std::string& submissionID,
                                      std::shared_ptr<InputQueue> queue) = 0;
    // Removes the queue from the registry, then closes it.
    virtual void RemoveInputChannel(const std::string& submissionID,
                                    const std::shared_ptr<InputQueue>& queue) = 0;

  protected:
    ~ExecutionHost() = default;
};

}  // namespace tavrel::engine
