#include "cluster/shared_host.hpp"

#include "models/json_writer.hpp"
#include "utils/logger.hpp"

namespace tavrel::cluster {

// One write per piece, like the push itself: nothing printed waits for a later piece.
void SharedHost::notePrinted(const std::string& submissionID,
                             const models::WebSocketMessage& message) {
    const auto* printed = std::get_if<models::OutputMessage>(&message.Content);
    if (message.Type != models::kMessageTypeOutput || printed == nullptr) {
        return;
    }
    if (auto written = store_.AppendPartialOutput(submissionID, printed->Text); !written) {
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
