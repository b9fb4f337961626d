#pragma once

#include <string_view>

#include "engine/input_queue.hpp"
#include "utils/result.hpp"

namespace tavrel::terminals {

// What one message of a terminal means to a run on a pseudo-terminal: an "input" message's
// content is a line (written with a line feed), a "keys" message's content is written as it is,
// "resize" gives the window's new size, "eof" the terminal's end-of-file character; anything
// else is fed as a line of its own text, as it is to a run on pipes. A "keys" or "resize"
// message that does not decode is an error whose text names what was wrong, for the client.
Result<engine::InputItem> TerminalInputItem(std::string_view message);

}  // namespace tavrel::terminals
