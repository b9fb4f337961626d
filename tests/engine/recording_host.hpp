#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/execution_host.hpp"

namespace tavrel::engine::testing {

// An ExecutionHost that keeps every push and input queue, for tests to look at afterwards.
class RecordingHost final : public ExecutionHost {
  public:
    void sendToTerminals(const std::string& submissionID,
                         const models::WebSocketMessage& message) override {
        if (onPush) {
            onPush(message);  // sees the state of the run as a terminal would learn of it
        }
        std::lock_guard lock(mutex_);
        pushes_.push_back({submissionID, message});
    }
    // Set before the run; called on the pushing thread before the push is recorded.
    std::function<void(const models::WebSocketMessage&)> onPush;
    void RegisterInputChannel(const std::string& submissionID,
                              std::shared_ptr<InputQueue> queue) override {
        std::lock_guard lock(mutex_);
        queues_[submissionID] = std::move(queue);
        ++registrations_;
    }
    void RemoveInputChannel(const std::string& submissionID,
                            const std::shared_ptr<InputQueue>& queue) override {
        {
            std::lock_guard lock(mutex_);
            if (auto it = queues_.find(submissionID); it != queues_.end() && it->second == queue) {
                queues_.erase(it);
            }
        }
        queue->Close();
    }

    struct Push {
        std::string id;
        models::WebSocketMessage message;
    };
    std::vector<Push> pushes() const {
        std::lock_guard lock(mutex_);
        return pushes_;
    }
    std::shared_ptr<InputQueue> queue(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto it = queues_.find(id);
        return it == queues_.end() ? nullptr : it->second;
    }
    int registrations() const {
        std::lock_guard lock(mutex_);
        return registrations_;
    }

  private:
    mutable std::mutex mutex_;  // guards the fields below
    std::vector<Push> pushes_;
    std::map<std::string, std::shared_ptr<InputQueue>> queues_;
    int registrations_ = 0;
};

}  // namespace tavrel::engine::testing
