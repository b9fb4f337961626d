/*
 * Feeds raw client messages to a TerminalRegistry and checks both outcomes: the item that reaches
 * the run's InputQueue, or the refusal handed back to the caller. A queue is registered under "s",
 * the same name the messages are fed to, and the test keeps its own pointer to that queue so it
 * can look inside afterwards. One test walks a table of single messages in both modes, the other
 * fills a tiny queue. No socket or running program takes part.
 */
#include "terminals/terminal_input.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "models/json_writer.hpp"
#include "terminals/terminal_registry.hpp"

namespace tavrel::terminals {
namespace {

using engine::InputItem;
using engine::InputQueue;

// What a terminal's message becomes in the run's queue, on a terminal and on pipes: the item
// taken from the queue, or the error pushed back to the client (and nothing queued).
TEST(TerminalInput, MessagesBecomeItemsOfTheRunsQueue) {
    struct Case {
        std::string message;
        bool onTerminal;
        std::optional<InputItem> item;
        // The quotes inside stay backslash-escaped, because this text is spliced into the encoded
        // JSON and compared there, not with the decoded message.
        std::string error;  // the refusal's text; empty when the message is queued
    };
    // Shared by a terminal row and a pipes row, so only the mode can explain why the same bytes
    // are refused in one and queued in the other.
    const std::string resizeOutOfRange = R"({"type":"resize","cols":0,"rows":24})";
    const std::string keysAsNumber = R"({"type":"keys","content":3})";
    const Case cases[] = {
        {R"({"type":"input","content":"Ada"})", true, InputItem("Ada"), ""},
        {R"({"type":"keys","content":"\u0003"})", true, InputItem::Keys("\x03"), ""},
        {R"({"type":"keys","content":"\u001b[A"})", true, InputItem::Keys("\x1b[A"), ""},
        {R"({"type":"resize","cols":132,"rows":43})", true, InputItem::Resize(132, 43), ""},
        {R"({"type":"eof"})", true, InputItem::End(), ""},
        {"plain text", true, InputItem("plain text"), ""},
        {R"({"type":"other","content":"x"})", true, InputItem(R"({"type":"other","content":"x"})"),
         ""},
        {resizeOutOfRange, true, std::nullopt,
         R"(Invalid resize message: field \"cols\" must be an integer from 1 to 1000)"},
        {R"({"type":"resize","cols":80,"rows":1001})", true, std::nullopt,
         R"(Invalid resize message: field \"rows\" must be an integer from 1 to 1000)"},
        {R"({"type":"resize","cols":80})", true, std::nullopt,
         R"(Invalid resize message: field \"rows\" must be an integer from 1 to 1000)"},
        {keysAsNumber, true, std::nullopt,
         R"(Invalid keys message: cannot decode number into field \"content\" of type string)"},
        // On pipes the new messages mean nothing: fed as text, as before.
        {resizeOutOfRange, false, InputItem(resizeOutOfRange), ""},
        {keysAsNumber, false, InputItem(keysAsNumber), ""},
        {R"({"type":"keys","content":"x"})", false, InputItem(R"({"type":"keys","content":"x"})"),
         ""},
        {R"({"type":"eof"})", false, InputItem::End(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + (c.onTerminal ? " (terminal)" : " (pipes)"));
        // A new registry and queue for each row, so an item left by a failed row cannot be taken
        // by the next.
        auto registry = std::make_shared<TerminalRegistry>();
        auto queue = std::make_shared<InputQueue>(InputQueue::kDefaultCapacity,
                                                  InputQueue::kDefaultMaxBytes, c.onTerminal);
        registry->RegisterInputChannel("s", queue);
        const auto refusal = registry->FeedTerminalInput("s", c.message);
        // Taken before branching, since a refused message must also be shown to have queued
        // nothing.
        const auto taken = queue->TryTake();
        if (c.error.empty()) {
            EXPECT_FALSE(refusal.has_value());
            // Guards the dereference below; c.item needs a value in rows whose error is empty.
            ASSERT_TRUE(taken.has_value());
            EXPECT_EQ(*taken, *c.item);
        } else {
            EXPECT_FALSE(taken.has_value());
            ASSERT_TRUE(refusal.has_value());
            // The encoded form ends in a newline, which the expected text has to include.
            EXPECT_EQ(models::EncodeJSON(*refusal),
                      R"({"type":"error","content":{"errorType":"input_error","message":")" +
                          c.error + "\"}}\n");
        }
    }
}

// A flood of keys is bounded by the run's queue as lines are: past its capacity, refused.
TEST(TerminalInput, AKeysFloodIsBoundedByTheQueue) {
    auto registry = std::make_shared<TerminalRegistry>();
    // Room for two items with the byte limit left at its default, so the item count is what
    // refuses the third short message.
    auto queue = std::make_shared<InputQueue>(2, InputQueue::kDefaultMaxBytes, true);
    registry->RegisterInputChannel("s", queue);
    const std::string keys = R"({"type":"keys","content":"y"})";
    EXPECT_FALSE(registry->FeedTerminalInput("s", keys).has_value());
    EXPECT_FALSE(registry->FeedTerminalInput("s", keys).has_value());
    const auto refusal = registry->FeedTerminalInput("s", keys);
    ASSERT_TRUE(refusal.has_value());
    // Checks the error type alone, leaving the wording of the refusal free to change.
    EXPECT_NE(models::EncodeJSON(*refusal).find(R"("errorType":"input_error")"), std::string::npos);
    EXPECT_EQ(queue->Size(), 2u);
}

}  // namespace
}  // namespace tavrel::terminals
