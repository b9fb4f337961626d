#include "cluster/shared_host.hpp"

#include "models/json_writer.hpp"

namespace tavrel::cluster {

void SharedHost::sendToTerminals(const std::string& submissionID,
                                 const models::WebSocketMessage& message) {
    std::optional<std::string> printed;
    if (const auto* output = std::get_if<models::OutputMessage>(&message.Content);
        message.Type == models::kMessageTypeOutput && output != nullptr) {
        printed = output->Text;
    }
    // The other instances' terminals and the output so far through the queue's own thread;
    // this instance's terminals directly, as without a database.
    std::string json = models::EncodeJSON(message);
    const bool last = terminals::IsClosingNotice(json);
    pushes_.Push(submissionID, std::move(json), std::move(printed), last);
    local_.sendToTerminals(submissionID, message);
}

}  // namespace tavrel::cluster
