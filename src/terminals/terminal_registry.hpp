#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/execution_host.hpp"
#include "engine/input_queue.hpp"
#include "models/ws_message.hpp"
#include "terminals/terminal_connection.hpp"

namespace tavrel::terminals {

// The terminals of every submission and the input queues of the running ones: what a run pushes
// reaches the terminals of its submission, and what a terminal's client types reaches the run.
// Make it with std::make_shared: terminal readers hold it weakly.
class TerminalRegistry final : public engine::ExecutionHost,
                               public std::enable_shared_from_this<TerminalRegistry> {
  public:
    // Adds `connection` to the submission's terminals and starts its reader, which feeds what
    // the client types to FeedTerminalInput and unregisters the terminal when it ends.
    void RegisterTerminalConnection(const std::string& submissionID,
                                    std::shared_ptr<SafeWebSocketConn> connection);
    void UnregisterTerminalConnection(const std::string& submissionID,
                                      const SafeWebSocketConn* connection);
    // One message read from a terminal: offered, without waiting, to the submission's input
    // queue: the content of an "input" message, the end of input for an "eof" message, else the
    // message itself. Without a queue here, the message goes to the remote-input relay (when
    // `relay` and one is set): the submission may run on another instance.
    void FeedTerminalInput(const std::string& submissionID, std::string_view message,
                           bool relay = true);

    // Where input for a submission that does not run here goes. Set once, before terminals
    // connect.
    using RemoteInput = std::function<void(const std::string&, std::string_view)>;
    void SetRemoteInput(RemoteInput relay) { remoteInput_ = std::move(relay); }

    // Queues the encoded message `text` to every terminal of the submission here, without
    // waiting (each write still has its terminal's limit): the delivery of pushes made on
    // another instance.
    void Forward(const std::string& submissionID, std::shared_ptr<const std::string> text);

    // Writes `message` to every terminal of the submission, in registration order, and returns
    // when each has been written to or has failed; a terminal that does not take it within its
    // write limit is closed. Never called on an I/O thread.
    void sendToTerminals(const std::string& submissionID,
                         const models::WebSocketMessage& message) override;
    // Registers the input queue of a starting run step (replacing any other for the id).
    void RegisterInputChannel(const std::string& submissionID,
                              std::shared_ptr<engine::InputQueue> queue) override;
    // Removes the submission's input queue from the map if it is still `queue`, then closes it.
    void RemoveInputChannel(const std::string& submissionID,
                            const std::shared_ptr<engine::InputQueue>& queue) override;
    // The registered input queue, or null.
    std::shared_ptr<engine::InputQueue> InputChannel(const std::string& submissionID) const;

    // Terminals registered here and not yet unregistered; read without a lock.
    std::int64_t OpenTerminals() const { return open_.load(std::memory_order_relaxed); }

  private:
    // The submission's terminals that are still there.
    std::vector<std::shared_ptr<SafeWebSocketConn>> terminalsOf(
        const std::string& submissionID) const;
    // The reader loop of one terminal: each message is fed to FeedTerminalInput; a failed read
    // unregisters the terminal and ends the loop.
    void handleTerminalInput(const std::string& submissionID,
                             std::shared_ptr<SafeWebSocketConn> connection);

    // A connection is owned by its read loop, which runs on its I/O context until the client
    // goes and then unregisters it; the registry only refers to it, so a connection never
    // outlives its I/O context on account of the registry.
    struct TerminalEntry {
        const SafeWebSocketConn* key;
        std::weak_ptr<SafeWebSocketConn> connection;
    };
    mutable std::shared_mutex terminalMutex_;  // guards terminalConnections_
    std::map<std::string, std::vector<TerminalEntry>, std::less<>> terminalConnections_;
    std::atomic<std::int64_t> open_{0};  // entries in terminalConnections_, changed under its lock

    RemoteInput remoteInput_;  // written once before use

    mutable std::shared_mutex inputMutex_;  // guards inputChannels_
    std::map<std::string, std::shared_ptr<engine::InputQueue>, std::less<>> inputChannels_;
};

}  // namespace tavrel::terminals
