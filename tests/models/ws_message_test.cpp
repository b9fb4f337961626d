/*
 * Checks that each helper pairs its type string with the right kind of payload and passes its
 * arguments on in order.
 */
#include "models/ws_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::models {
namespace {

TEST(WsMessageTest, ConstructorsFillThePayloads) {
    // The parentheses around the expected value keep the macro from splitting it at its commas.
    EXPECT_EQ(NewOutputMessage("x", true), (WebSocketMessage{"output", OutputMessage{"x", true}}));
    EXPECT_EQ(NewStatusMessage("failed", "m", "c"),
              (WebSocketMessage{"status", StatusUpdateMessage{"failed", "m", "c"}}));
    EXPECT_EQ(NewErrorMessage("input_error", "Failed to send input to process"),
              (WebSocketMessage{"error",
                                ErrorMessage{"input_error", "Failed to send input to process"}}));
    EXPECT_EQ(NewSystemMessage("bye"), (WebSocketMessage{"system", std::string("bye")}));
}

}  // namespace
}  // namespace tavrel::models
