/*
 * Builds the envelopes pushed to terminals, pairing each type string with its matching content
 * alternative, since nothing in WebSocketMessage itself ties the two together.
 */
#include "models/ws_message.hpp"

#include <utility>

namespace tavrel::models {

// The type constant is a string_view, which converts to std::string only explicitly.
WebSocketMessage NewOutputMessage(std::string content, bool isError) {
    return WebSocketMessage{std::string(kMessageTypeOutput),
                            OutputMessage{std::move(content), isError}};
}

// Filled by position: reordering the record's three string members would still compile but swap
// their values.
WebSocketMessage NewStatusMessage(std::string status, std::string memory, std::string cpu) {
    return WebSocketMessage{
        std::string(kMessageTypeStatus),
        StatusUpdateMessage{std::move(status), std::move(memory), std::move(cpu)}};
}

WebSocketMessage NewErrorMessage(std::string errorType, std::string message) {
    return WebSocketMessage{std::string(kMessageTypeError),
                            ErrorMessage{std::move(errorType), std::move(message)}};
}

// The bare string selects the variant's std::string alternative, with no record around it.
WebSocketMessage NewSystemMessage(std::string message) {
    return WebSocketMessage{std::string(kMessageTypeSystem), std::move(message)};
}

WebSocketMessage NewCaseMessage(std::int64_t index, std::string status) {
    return {std::string(kMessageTypeCase), CaseMessage{index, std::move(status)}};
}

}  // namespace tavrel::models
