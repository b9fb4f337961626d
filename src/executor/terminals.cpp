// Terminal registry, output fan-out and the input path from terminals to running programs.
#include <latch>
#include <mutex>

#include "executor/executor.hpp"
#include "executor/terminal_connection.hpp"
#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "utils/logger.hpp"

namespace tavrel::executor {

void CodeExecutor::RegisterTerminalConnection(const std::string& submissionID,
                                              std::shared_ptr<SafeWebSocketConn> connection) {
    std::unique_lock lock(terminalMutex_);
    // The first terminal of a submission creates its list here.
    auto& list = terminalConnections_[submissionID];
    list.push_back(connection);
    LOG_INFO("WebSocket connection registered for submission {} (total: {})", submissionID,
             list.size());
    // Reading starts after the entry is added, so a read that fails at once still finds something
    // to unregister. That unregistering needs the same mutex and so waits until registration is
    // done.
    handleTerminalInput(submissionID, std::move(connection));
}

void CodeExecutor::UnregisterTerminalConnection(const std::string& submissionID,
                                                const SafeWebSocketConn* connection) {
    std::unique_lock lock(terminalMutex_);
    if (auto it = terminalConnections_.find(submissionID); it != terminalConnections_.end()) {
        auto& list = it->second;
        for (auto entry = list.begin(); entry != list.end(); ++entry) {
            if (entry->get() == connection) {
                list.erase(entry);
                break;
            }
        }
        // Dropping the empty list keeps the map from growing with submissions nobody watches any
        // more.
        if (list.empty()) {
            terminalConnections_.erase(it);
        }
    }
    LOG_INFO("WebSocket connection unregistered for submission {}", submissionID);
}

void CodeExecutor::handleTerminalInput(const std::string& submissionID,
                                       std::shared_ptr<SafeWebSocketConn> connection) {
    // The loop runs on the connection's I/O thread; feeding never waits, so it never stalls it.
    // The executor lives for the whole process, so the loop may refer to it.
    const SafeWebSocketConn* key = connection.get();
    // The id is copied because the callbacks outlive this call. The raw pointer serves only as an
    // identity to compare and is not dereferenced.
    connection->StartReading(
        [this, submissionID](std::string message) { feedTerminalInput(submissionID, message); },
        [this, submissionID, key](const std::string& error) {
            LOG_INFO("Error reading WebSocket message: {}", error);
            UnregisterTerminalConnection(submissionID, key);
        });
}

// Unwraps a decoded message of type "input" to its content; anything else, including a decoded
// message of another type, is passed on as raw text. So an "input" message with content "42" and a
// bare 42 both offer "42".
void CodeExecutor::feedTerminalInput(const std::string& submissionID, std::string_view message) {
    std::string item(message);
    if (auto decoded = models::DecodeClientInput(message);
        decoded.ok() && decoded.value().Type == "input") {
        item = std::move(decoded.value().Content);
    }
    // The shared pointer keeps the queue alive if the run ends now; removeInputChannel closes it,
    // and the offer is then turned down.
    auto queue = inputChannel(submissionID);
    if (!queue) {
        LOG_INFO("No input channel for submission {}", submissionID);
        return;
    }
    if (queue->TryOffer(item)) {
        LOG_INFO("Input sent to process: {}", item);
    } else {
        LOG_INFO("Failed to send input: channel full or closed");
    }
}

void CodeExecutor::sendToTerminals(const std::string& submissionID,
                                   const models::WebSocketMessage& message) {
    // The list is copied and the lock released before waiting. A read loop that ends takes this
    // mutex exclusively on its I/O thread, and the same thread may have to complete a write
    // awaited below.
    std::vector<std::shared_ptr<SafeWebSocketConn>> terminals;
    {
        std::shared_lock lock(terminalMutex_);
        if (auto it = terminalConnections_.find(submissionID); it != terminalConnections_.end()) {
            terminals = it->second;
        }
    }
    if (terminals.empty()) {
        return;
    }
    // One encoding for all; every terminal's write is queued at once and the call returns when
    // all have finished, so a slow terminal still holds up its pusher but not the other writes.
    auto text = std::make_shared<const std::string>(models::EncodeJSON(message));
    std::vector<boost::system::error_code> results(terminals.size());
    std::latch finished(static_cast<std::ptrdiff_t>(terminals.size()));
    for (std::size_t i = 0; i < terminals.size(); ++i) {
        // Each callback writes its own slot and then counts down, so the results need no lock and
        // are visible after the wait. The references stay valid because this function does not
        // leave before every callback has run. With three terminals the latch starts at 3, and a
        // failed write counts down like a successful one.
        terminals[i]->QueueWrite(text,
                                 [&results, &finished, i](const boost::system::error_code& ec) {
                                     results[i] = ec;
                                     finished.count_down();
                                 });
    }
    finished.wait();
    // A failed write is only logged; the terminal stays registered until its read loop ends.
    for (const auto& ec : results) {
        if (ec) {
            LOG_INFO("WebSocket write error: {}", ec.message());
        }
    }
}

void CodeExecutor::registerInputChannel(const std::string& submissionID,
                                        std::shared_ptr<InputQueue> queue) {
    std::unique_lock lock(inputMutex_);
    // A queue replaced here is not closed; that is left to the removeInputChannel call made for
    // it.
    inputChannels_[submissionID] = std::move(queue);
}

void CodeExecutor::removeInputChannel(const std::string& submissionID,
                                      const std::shared_ptr<InputQueue>& queue) {
    {
        std::unique_lock lock(inputMutex_);
        // If a second run under the same id has registered queue B, removing the first run's queue
        // A leaves B in place and still closes A. The queue passed in must not be null.
        if (auto it = inputChannels_.find(submissionID);
            it != inputChannels_.end() && it->second == queue) {
            inputChannels_.erase(it);
        }
    }
    // Closing happens outside the lock, so lookups for other submissions do not wait for it.
    queue->Close();
}

std::shared_ptr<InputQueue> CodeExecutor::inputChannel(const std::string& submissionID) const {
    std::unique_lock lock(inputMutex_);
    auto it = inputChannels_.find(submissionID);
    return it == inputChannels_.end() ? nullptr : it->second;
}

}  // namespace tavrel::executor
