/*
 * Maps one client message to one queue item, chosen by its decoded type. A keys or resize message
 * that fails its own decoding gives an error at once; a message of no recognised type falls
 * through to the end and becomes plain text.
 */
#include "terminals/terminal_input.hpp"

#include <string>

#include "models/json_reader.hpp"

namespace tavrel::terminals {

Result<engine::InputItem> TerminalInputItem(std::string_view message) {
    const auto type = models::DecodeMessageType(message);
    if (type.ok() && type.value() == "keys") {
        auto keys = models::DecodeClientInput(message);
        if (!keys.ok()) {
            return Error{"Invalid keys message: " + keys.error().message};
        }
        return engine::InputItem::Keys(std::move(keys.value().Content));
    }
    if (type.ok() && type.value() == "resize") {
        const auto size = models::DecodeResize(message);
        if (!size.ok()) {
            return Error{"Invalid resize message: " + size.error().message};
        }
        return engine::InputItem::Resize(static_cast<unsigned short>(size.value().Cols),
                                         static_cast<unsigned short>(size.value().Rows));
    }
    // A failed decode is no error here: text that does not decode, or decodes to another type,
    // leaves this block and is queued unchanged.
    if (auto decoded = models::DecodeClientInput(message); decoded.ok()) {
        if (decoded.value().Type == "input") {
            return engine::InputItem(std::move(decoded.value().Content));
        }
        if (decoded.value().Type == "eof") {
            return engine::InputItem::End();
        }
    }
    return engine::InputItem(std::string(message));
}

}  // namespace tavrel::terminals
