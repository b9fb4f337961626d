#include "cluster/shared_host.hpp"

#include "models/json_writer.hpp"
#include "utils/logger.hpp"

namespace tavrel::cluster {

void SharedHost::notePrinted(const std::string& submissionID,
                             const models::WebSocketMessage& message) {
    std::string toWrite;
    {
        std::lock_guard lock(mutex_);
        if (message.Type == models::kMessageTypeStatus) {
            partial_.erase(submissionID);  // the end, or the start: nothing to keep
            return;
        }
        const auto* printed = std::get_if<models::OutputMessage>(&message.Content);
        if (printed == nullptr) {
            return;
        }
        auto& partial = partial_[submissionID];
        partial.unwritten += printed->Text;
        const auto now = std::chrono::steady_clock::now();
        if (now - partial.lastWrite < kPartialEvery) {
            return;
        }
        partial.lastWrite = now;
        toWrite.swap(partial.unwritten);
    }
    if (auto written = store_.AppendPartialOutput(submissionID, std::move(toWrite)); !written) {
        LOG_INFO("Writing the output so far of submission {} failed: {}", submissionID,
                 written.error().message);
    }
}

void SharedHost::sendToTerminals(const std::string& submissionID,
                                 const models::WebSocketMessage& message) {
    notePrinted(submissionID, message);
    // The others first: this instance's own terminals may take up to their write limit.
    if (auto sent = bus_.PublishPush(submissionID, models::EncodeJSON(message)); !sent) {
        LOG_INFO("Push to other instances for submission {} failed: {}", submissionID,
                 sent.error().message);
    }
    local_.sendToTerminals(submissionID, message);
}

}  // namespace tavrel::cluster
