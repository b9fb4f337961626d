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
    auto json = std::make_shared<const std::string>(models::EncodeJSON(message));
    const bool last = terminals::IsClosingNotice(*json);
    pushes_.Push(submissionID, *json, std::move(printed), last);
    local_.SendEncoded(submissionID, message, std::move(json));
}

}  // namespace tavrel::cluster
