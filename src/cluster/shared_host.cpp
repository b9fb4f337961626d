#include "cluster/shared_host.hpp"

#include "models/json_writer.hpp"
#include "utils/logger.hpp"

namespace tavrel::cluster {

void SharedHost::sendToTerminals(const std::string& submissionID,
                                 const models::WebSocketMessage& message) {
    // The others first: this instance's own terminals may take up to their write limit.
    if (auto sent = bus_.PublishPush(submissionID, models::EncodeJSON(message)); !sent) {
        LOG_INFO("Push to other instances for submission {} failed: {}", submissionID,
                 sent.error().message);
    }
    local_.sendToTerminals(submissionID, message);
}

}  // namespace tavrel::cluster
