#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/execution_host.hpp"
#include "engine/input_queue.hpp"
#include "models/ws_message.hpp"
#include "terminals/terminal_connection.hpp"
#include "utils/mutex.hpp"
#include "utils/result.hpp"

namespace tavrel::terminals {

// How long the terminals of a submission stay open once it has ended ("Connection will close in
// 5 seconds"): time for the client to read the last messages.
inline constexpr std::chrono::seconds kCloseAfterEnd{5};

class TerminalRegistry;

// True when `text` is the encoded end-of-run notice ("Connection will close in 5 seconds").
bool IsClosingNotice(const std::string& text);

// The output offset of a push whose offset is not known (relayed by an instance that does not
// tell it): never taken as covered by a replay.
inline constexpr std::uint64_t kUnknownOffset = ~std::uint64_t{0};

// What a replaying terminal is sent before the live messages: the submission's status (encoded
// as its terminals get it; null when none is known), what its run has printed so far as
// (isError, bytes) pieces in order, the offset in the run's output where that ends, and whether
// the submission has ended (then its closing notice follows, and no live message).
struct ReplaySnapshot {
    std::shared_ptr<const std::string> status;
    std::vector<std::pair<bool, std::string>> printed;
    std::uint64_t printedBytes = 0;
    bool ended = false;
};

// A terminal's place under the bounds, taken before its handshake and held until its
// connection ends (or, when the handshake fails, until it is dropped). Releases itself.
class TerminalSlot {
  public:
    TerminalSlot(std::weak_ptr<TerminalRegistry> registry, std::string submissionID,
                 std::string client)
        : registry_(std::move(registry)),
          submissionID_(std::move(submissionID)),
          client_(std::move(client)) {}
    ~TerminalSlot();
    TerminalSlot(const TerminalSlot&) = delete;
    TerminalSlot& operator=(const TerminalSlot&) = delete;

  private:
    std::weak_ptr<TerminalRegistry> registry_;
    std::string submissionID_;
    std::string client_;
};

// The terminals of every submission and the input queues of the running ones: what a run pushes
// reaches the terminals of its submission, and what a terminal's client types reaches the run.
// Make it with std::make_shared: terminal readers hold it weakly.
class TerminalRegistry final : public engine::ExecutionHost,
                               public std::enable_shared_from_this<TerminalRegistry> {
  public:
    // Bounds, set once before terminals connect. Zero: no bound.
    struct Limits {
        std::size_t maxInputBytes = engine::InputQueue::kDefaultMaxBytes;  // per run's queue
        std::int64_t perSubmission = 0;  // terminals open at once on one submission
        std::int64_t perClient = 0;      // terminals open at once for one client
    };
    void SetLimits(Limits limits) { limits_ = limits; }

    // A place for one more terminal of `client` (empty: counted per submission only) on the
    // submission, or, when that would pass a bound, the refusal's text for the client.
    Result<std::shared_ptr<TerminalSlot>> ReserveTerminal(const std::string& submissionID,
                                                          const std::string& client);

    // Adds `connection` to the submission's terminals and starts its reader, which feeds what
    // the client types to FeedTerminalInput, tells the client when its input is refused, and
    // unregisters the terminal when it ends. `slot` is held until then.
    void RegisterTerminalConnection(const std::string& submissionID,
                                    std::shared_ptr<SafeWebSocketConn> connection,
                                    std::shared_ptr<TerminalSlot> slot = nullptr);
    void UnregisterTerminalConnection(const std::string& submissionID,
                                      const SafeWebSocketConn* connection);

    // Adds `connection` as RegisterTerminalConnection does, but holds back every push for it
    // until CompleteReplay (past kHeldBytes held, the terminal is closed there instead). When the
    // submission runs here, returns what the run has shown so far, taken under the same lock
    // that orders the run's pushes: each push is either in it or held back. Else none: the
    // caller asks the store.
    std::optional<ReplaySnapshot> RegisterReplayingTerminal(
        const std::string& submissionID, std::shared_ptr<SafeWebSocketConn> connection,
        std::shared_ptr<TerminalSlot> slot = nullptr);
    // Queues `snapshot` to the replaying terminal (its output in pieces of at most
    // kReplayPieceBytes), then the pushes held back for it that the snapshot does not already
    // hold (those made at an output offset at or past snapshot.printedBytes, less a status equal
    // to the snapshot's), and lets later pushes through but those the snapshot holds too (a push
    // relayed from another instance may arrive after the snapshot was read). An ended snapshot is
    // followed by the closing notice instead, no push reaches the terminal any more, and it closes
    // kCloseAfterEnd later. Never waits; does nothing for a terminal no longer registered.
    static constexpr std::size_t kReplayPieceBytes = 16 * 1024;
    static constexpr std::size_t kHeldBytes = 4 << 20;
    void CompleteReplay(const std::string& submissionID, const SafeWebSocketConn* connection,
                        ReplaySnapshot snapshot);
    // One message read from a terminal: offered, without waiting, to the submission's input
    // queue: the content of an "input" message, the end of input for an "eof" message, else the
    // message itself. Without a queue here, the message goes to the remote-input relay (when
    // `relay` and one is set): the submission may run on another instance. Returns the error
    // message for the client when the queue refused the line for want of room (its lines wait
    // for the program to read them; see InputQueue::Offered). For a run on a terminal (its queue
    // OnTerminal) the message is read by TerminalInputItem, and one that does not decode is the
    // error message instead.
    std::optional<models::WebSocketMessage> FeedTerminalInput(const std::string& submissionID,
                                                              std::string_view message,
                                                              bool relay = true);

    // Where input for a submission that does not run here goes. Set once, before terminals
    // connect.
    using RemoteInput = std::function<void(const std::string&, std::string_view)>;
    void SetRemoteInput(RemoteInput relay) { remoteInput_ = std::move(relay); }

    // Queues the encoded message `text` to every terminal of the submission here, without
    // waiting (each write still has its terminal's limit): the delivery of pushes made on
    // another instance.
    // `printedBefore`: the run's output offset the push was made at (what it had printed before
    // it), which orders it against a replay's snapshot.
    void Forward(const std::string& submissionID, std::shared_ptr<const std::string> text,
                 std::uint64_t printedBefore);

    // Writes `message` to every terminal of the submission, in registration order, and returns
    // when each has been written to or has failed; a terminal that does not take it within its
    // write limit is closed. Never called on an I/O thread.
    // After the "Connection will close in 5 seconds" notice (by either way), the submission's
    // terminals are closed kCloseAfterEnd later.
    void sendToTerminals(const std::string& submissionID,
                         const models::WebSocketMessage& message) override;
    // sendToTerminals with `message` already encoded as `text` (null: encoded here when a
    // terminal or the transcript needs it).
    void SendEncoded(const std::string& submissionID, const models::WebSocketMessage& message,
                     std::shared_ptr<const std::string> text);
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
    friend class TerminalSlot;
    // FeedTerminalInput for a run on a pseudo-terminal: keys, sizes and the end-of-file
    // character besides lines; a keys or resize message that does not decode is refused.
    std::optional<models::WebSocketMessage> feedTerminal(const std::string& submissionID,
                                                         engine::InputQueue& queue,
                                                         std::string_view message);
    void releaseSlot(const std::string& submissionID, const std::string& client);
    // Closes the terminals kCloseAfterEnd from now when `text` is the end-of-run notice.
    static void closeAfterNotice(const std::string& text,
                                 const std::vector<std::shared_ptr<SafeWebSocketConn>>& terminals);

    // The reader loop of one terminal: each message is fed to FeedTerminalInput; a failed read
    // unregisters the terminal and ends the loop.
    void handleTerminalInput(const std::string& submissionID,
                             std::shared_ptr<SafeWebSocketConn> connection,
                             std::shared_ptr<TerminalSlot> slot);

    // A connection is owned by its read loop, which runs on its I/O context until the client
    // goes and then unregisters it; the registry only refers to it, so a connection never
    // outlives its I/O context on account of the registry.
    struct HeldPush {
        std::shared_ptr<const std::string> text;
        std::uint64_t printedBefore = 0;
    };
    struct TerminalEntry {
        const SafeWebSocketConn* key;
        std::weak_ptr<SafeWebSocketConn> connection;
        // A replaying terminal before CompleteReplay: its pushes wait here.
        bool replaying = false;
        std::vector<HeldPush> held{};
        std::size_t heldBytes = 0;
        bool heldLost = false;  // past kHeldBytes: nothing more is held
        bool muted = false;     // sent an ended snapshot: no push goes to it
        // What its replay held: a push made before its end (which may still be on its way from
        // another instance) is not written, nor one repeating its status at its end.
        std::uint64_t replayedBytes = 0;
        std::shared_ptr<const std::string> replayedStatus{};
        // Set once its replay's writes have all completed: until then a live push is queued to
        // it without waiting, so that a client that does not read its replay holds no pusher.
        std::shared_ptr<std::atomic<bool>> replayWritten{};
        // Only output and errors are placed by their offset; a status is covered when it is the
        // replayed one, and anything else (the closing notice above all) never is.
        bool CoveredByReplay(const std::string& text, std::uint64_t printedBefore) const;
    };
    // What a run of this instance has shown so far, for replays: kept from its first push to
    // its closing notice.
    struct Transcript {
        std::shared_ptr<const std::string> status;          // the last status push
        std::vector<std::pair<bool, std::string>> printed;  // pieces of one stream each
        std::uint64_t printedBytes = 0;
    };
    // The submission's terminals that `text` (made at output offset `printedBefore`) goes to
    // now; it is held for the replaying ones instead. Queueing under the same lock keeps every
    // terminal's pushes in the order the transcript recorded them.
    // Those whose replay is still being written go to `unwaited`.
    std::vector<std::shared_ptr<SafeWebSocketConn>> targetsLocked(
        const std::string& submissionID, const std::shared_ptr<const std::string>& text,
        std::uint64_t printedBefore, std::vector<std::shared_ptr<SafeWebSocketConn>>& unwaited)
        REQUIRES(terminalMutex_);
    // Guards terminalConnections_ and transcripts_: the one ordering point of a submission's
    // pushes, its transcript and the registration of its replaying terminals.
    mutable utils::SharedMutex terminalMutex_;
    std::map<std::string, std::vector<TerminalEntry>, std::less<>> terminalConnections_
        GUARDED_BY(terminalMutex_);
    std::map<std::string, Transcript, std::less<>> transcripts_ GUARDED_BY(terminalMutex_);
    std::atomic<std::int64_t> open_{0};  // entries in terminalConnections_, changed under its lock

    RemoteInput remoteInput_;  // written once before use
    Limits limits_;            // written once before use

    utils::Mutex slotMutex_;  // guards slotsOfSubmission_ and slotsOfClient_
    std::map<std::string, std::int64_t, std::less<>> slotsOfSubmission_ GUARDED_BY(slotMutex_);
    std::map<std::string, std::int64_t, std::less<>> slotsOfClient_ GUARDED_BY(slotMutex_);

    mutable utils::SharedMutex inputMutex_;  // guards inputChannels_
    std::map<std::string, std::shared_ptr<engine::InputQueue>, std::less<>> inputChannels_
        GUARDED_BY(inputMutex_);
};

}  // namespace tavrel::terminals
