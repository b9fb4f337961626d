/*
 * Connects the terminals open on a submission with its run: pushes fan out to the terminals, and
 * their messages go into the run's input queue. A push records itself in the submission's
 * transcript, picks its targets and queues their writes under one hold of terminalMutex_, then
 * waits for the writes outside it. A terminal that joins late is listed under the same lock; what
 * is pushed while its replay is prepared is held in its entry until CompleteReplay queues the
 * replay and the held messages together. Slots, which bound how many terminals may be open, and
 * input queues have mutexes of their own.
 */
#include "terminals/terminal_registry.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "terminals/terminal_input.hpp"
#include "utils/log_quote.hpp"
#include "utils/logger.hpp"

namespace tavrel::terminals {
namespace {

// Beyond the write limit, for an I/O thread that is slow to run a write's completion.
constexpr auto kPushGrace = std::chrono::seconds(1);

// The notice a run's end sends its terminals, as it goes over the wire.
const std::string& closingNotice() {
    // Encoded once, on first use. Notices are recognised by comparing whole encoded texts with
    // this string, so one that encodes differently would not close its terminals.
    static const std::string encoded =
        models::EncodeJSON(models::NewSystemMessage("Connection will close in 5 seconds"));
    return encoded;
}

// The completion for writes that no pusher waits for; a failure is only logged, since the
// connection's own read loop takes care of unregistering it.
void logWriteError(const boost::system::error_code& ec) {
    if (ec) {
        LOG_INFO("WebSocket write error: {}", ec.message());
    }
}

// `bytes` cut into pieces of at most `most` bytes (at least 4), never inside a UTF-8 sequence:
// a piece that ended inside one would reach the client with the sequence replaced.
std::vector<std::string_view> utf8Pieces(std::string_view bytes, std::size_t most) {
    std::vector<std::string_view> pieces;
    while (!bytes.empty()) {
        // bytes[cut] is the first byte of the next piece, so the cut moves back while that is a
        // continuation byte. Three steps are enough, as a sequence has at most four bytes. With
        // `most` 4 and "ab" followed by E2 82 AC, the cut goes from 4 to 2, giving "ab" and then
        // the whole sequence. In malformed text it cuts after three steps anyway, and a piece is
        // at least one byte long, so the outer loop ends.
        std::size_t cut = std::min(most, bytes.size());
        for (std::size_t back = 0; back < 3 && cut < bytes.size() && cut > 1 &&
                                   (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80;
             ++back) {
            --cut;
        }
        pieces.push_back(bytes.substr(0, cut));
        bytes.remove_prefix(cut);
    }
    return pieces;
}

}  // namespace

bool IsClosingNotice(const std::string& text) {
    return text == closingNotice();
}

// Output and errors are judged by the offset at which they start: with 100 bytes replayed, a push
// that started at 60 is covered and one that starts at 100 is not. A status has no offset, so it
// is compared whole with the replayed one. Other messages, the closing notice among them, are not
// covered.
bool TerminalRegistry::TerminalEntry::CoveredByReplay(const std::string& text,
                                                      std::uint64_t printedBefore) const {
    // These prefixes stand in for decoding the text, so they hold only while the encoder writes
    // the type field first and without spaces.
    static const std::string status = R"({"type":"status",)";
    static const std::string output = R"({"type":"output",)";
    static const std::string error = R"({"type":"error",)";
    if (text.starts_with(status)) {
        return replayedStatus && text == *replayedStatus;
    }
    return (text.starts_with(output) || text.starts_with(error)) &&
           printedBefore != kUnknownOffset && printedBefore < replayedBytes;
}

TerminalSlot::~TerminalSlot() {
    // The slot refers to the registry weakly, because a read loop's callbacks can keep a slot
    // after the registry is gone; then there is nothing left to count down.
    if (auto registry = registry_.lock()) {
        registry->releaseSlot(submissionID_, client_);
    }
}

// Checks both limits before raising either count, under one lock, so a refusal leaves nothing half
// reserved and two callers cannot both take the last place. A limit of 0 means no limit. The
// reservation lasts as long as the returned slot.
Result<std::shared_ptr<TerminalSlot>> TerminalRegistry::ReserveTerminal(
    const std::string& submissionID, const std::string& client) {
    {
        utils::MutexLock lock(slotMutex_);
        auto& ofSubmission = slotsOfSubmission_[submissionID];
        if (limits_.perSubmission > 0 && ofSubmission >= limits_.perSubmission) {
            if (ofSubmission == 0) {
                slotsOfSubmission_.erase(submissionID);
            }
            return Error{"Too many terminals open on this submission (at most " +
                         std::to_string(limits_.perSubmission) + ")"};
        }
        // A client with an empty name counts towards the submission's limit only; releaseSlot
        // makes the same distinction.
        if (!client.empty()) {
            auto& ofClient = slotsOfClient_[client];
            if (limits_.perClient > 0 && ofClient >= limits_.perClient) {
                if (ofClient == 0) {
                    slotsOfClient_.erase(client);
                }
                // The lookup above may just have created this count at 0. Dropping it keeps a
                // refused client from leaving an entry for each submission it tries.
                if (ofSubmission == 0) {
                    slotsOfSubmission_.erase(submissionID);
                }
                return Error{"Too many terminals open for this client (at most " +
                             std::to_string(limits_.perClient) + ")"};
            }
            ++ofClient;
        }
        ++ofSubmission;
    }
    // The slot's weak reference comes from weak_from_this, so the registry must itself be owned by
    // a shared_ptr, or the slot would release nothing.
    return std::make_shared<TerminalSlot>(weak_from_this(), submissionID, client);
}

// Undoes one ReserveTerminal and must get the same two names. A count that reaches 0 is erased, so
// the maps hold only names with open terminals.
void TerminalRegistry::releaseSlot(const std::string& submissionID, const std::string& client) {
    utils::MutexLock lock(slotMutex_);
    if (auto it = slotsOfSubmission_.find(submissionID);
        it != slotsOfSubmission_.end() && --it->second <= 0) {
        slotsOfSubmission_.erase(it);
    }
    if (client.empty()) {
        return;
    }
    if (auto it = slotsOfClient_.find(client); it != slotsOfClient_.end() && --it->second <= 0) {
        slotsOfClient_.erase(it);
    }
}

// Lists the connection before its read loop starts, because the end of that loop unregisters it:
// the other way round, a loop that ended at once would find no entry and leave a dead one behind.
void TerminalRegistry::RegisterTerminalConnection(const std::string& submissionID,
                                                  std::shared_ptr<SafeWebSocketConn> connection,
                                                  std::shared_ptr<TerminalSlot> slot) {
    std::size_t total = 0;
    {
        utils::WriterLock lock(terminalMutex_);
        auto& list = terminalConnections_[submissionID];
        // Entries of connections destroyed without their read loop ending (their I/O context
        // went).
        const auto gone = std::erase_if(
            list, [](const TerminalEntry& entry) { return entry.connection.expired(); });
        list.push_back({connection.get(), connection});
        // The total moves by the new entry less the expired ones dropped above: with two of those
        // gone it changes by 1 - 2 = -1, hence the signed cast.
        open_.fetch_add(1 - static_cast<std::int64_t>(gone), std::memory_order_relaxed);
        total = list.size();
    }
    // Outside the lock: on the connection's own thread the reader starts here and now, and its
    // end takes the lock to unregister.
    LOG_INFO("WebSocket connection registered for submission {} (total: {})", submissionID, total);
    handleTerminalInput(submissionID, std::move(connection), std::move(slot));
}

// The pointer is only compared, not followed, so it may belong to a connection already destroyed.
// The open count falls only when an entry is really erased: a later registration may have dropped
// this one as expired and counted it then.
void TerminalRegistry::UnregisterTerminalConnection(const std::string& submissionID,
                                                    const SafeWebSocketConn* connection) {
    {
        utils::WriterLock lock(terminalMutex_);
        if (auto it = terminalConnections_.find(submissionID); it != terminalConnections_.end()) {
            auto& list = it->second;
            for (auto entry = list.begin(); entry != list.end(); ++entry) {
                if (entry->key == connection) {
                    list.erase(entry);
                    open_.fetch_sub(1, std::memory_order_relaxed);
                    break;
                }
            }
            // Without this the map would keep an empty list for each submission that once had a
            // terminal.
            if (list.empty()) {
                terminalConnections_.erase(it);
            }
        }
    }
    LOG_INFO("WebSocket connection unregistered for submission {}", submissionID);
}

void TerminalRegistry::handleTerminalInput(const std::string& submissionID,
                                           std::shared_ptr<SafeWebSocketConn> connection,
                                           std::shared_ptr<TerminalSlot> slot) {
    // The loop runs on the connection's I/O thread; feeding never waits, so it never stalls it.
    // A connection can outlive the registry (tests destroy executors), so the loop holds it
    // weakly and does nothing once it is gone. The loop's callbacks hold the slot: it is
    // released when the loop ends.
    const SafeWebSocketConn* key = connection.get();
    std::weak_ptr<TerminalRegistry> registry = weak_from_this();
    std::weak_ptr<SafeWebSocketConn> sender = connection;
    // At most one refusal waits to be written: a client that floods input and reads nothing
    // must not make the service queue a reply per line. Read and written on the I/O thread only.
    auto refusalWaiting = std::make_shared<bool>(false);
    connection->StartReading(
        [registry, submissionID, sender, refusalWaiting](std::string message) {
            auto self = registry.lock();
            if (!self) {
                return;
            }
            auto refusal = self->FeedTerminalInput(submissionID, message);
            auto terminal = sender.lock();
            // A refusal that comes while one waits is dropped, so a client hears of the first in a
            // burst; the input behind the dropped one was refused all the same.
            if (!refusal || !terminal || *refusalWaiting) {
                return;
            }
            *refusalWaiting = true;
            // The completion runs after a failed write as well, so the flag cannot stay set and
            // silence later refusals.
            terminal->QueueWrite(
                std::make_shared<const std::string>(models::EncodeJSON(*refusal)),
                [refusalWaiting](const boost::system::error_code&) { *refusalWaiting = false; });
        },
        [registry, submissionID, key, slot = std::move(slot)](const std::string& error) {
            if (auto self = registry.lock()) {
                LOG_INFO("Error reading WebSocket message: {}", error);
                self->UnregisterTerminalConnection(submissionID, key);
            }
        });
}

// Hands input to the local queue or, when there is none and `relay` is set, to remoteInput_. The
// returned message is meant for the sender alone and comes only when input was refused for its
// size or for a full queue; a closed or absent channel is logged and gives nullopt.
std::optional<models::WebSocketMessage> TerminalRegistry::FeedTerminalInput(
    const std::string& submissionID, std::string_view message, bool relay) {
    // A run on a pseudo-terminal takes keys and resizes as well as lines, so its messages are
    // decoded by different rules.
    if (auto queue = InputChannel(submissionID); queue && queue->OnTerminal()) {
        return feedTerminal(submissionID, *queue, message);
    }
    // The raw message is the default item: text that does not decode, or has another type, is fed
    // to the program as it stands.
    std::string item(message);
    bool endOfInput = false;
    if (auto decoded = models::DecodeClientInput(message); decoded.ok()) {
        if (decoded.value().Type == "input") {
            item = std::move(decoded.value().Content);
        } else if (decoded.value().Type == "eof") {
            endOfInput = true;
        }
    }
    auto queue = InputChannel(submissionID);
    if (!queue && relay && remoteInput_) {
        // The message goes on as it came, not as the decoded item, so its type is still there for
        // the receiver to read.
        remoteInput_(submissionID, message);
        return std::nullopt;
    }
    if (!queue) {
        LOG_INFO("No input channel for submission {}", submissionID);
        return std::nullopt;
    }
    if (endOfInput) {
        // A refused end of input is not reported to the client, unlike a refused line.
        if (queue->TryOfferEnd()) {
            LOG_INFO("End of input sent to process");
        } else {
            LOG_INFO("Failed to send end of input: channel full or closed");
        }
        return std::nullopt;
    }
    // Quoted before the Offer below, which moves the item away.
    const std::string quoted = utils::QuoteForLog(item);
    using Offered = engine::InputQueue::Offered;
    const std::size_t bound = queue->MaxBytes();
    switch (queue->Offer(std::move(item))) {
        case Offered::kQueued:
            LOG_INFO("Input sent to process: {}", quoted);
            return std::nullopt;
        case Offered::kClosed:
            LOG_INFO("Failed to send input: channel full or closed");
            return std::nullopt;
        case Offered::kFull:
            LOG_INFO("Failed to send input: channel full or closed");
            return models::NewErrorMessage(
                "input_error", "Input not sent: the program has not read the lines before it yet");
        case Offered::kTooManyBytes:
            LOG_INFO("Failed to send input: {} bytes already wait for submission {}", bound,
                     submissionID);
            return models::NewErrorMessage(
                "input_error",
                "Input not sent: the program has not read the lines before it yet (" +
                    std::to_string(bound) + " bytes may wait)");
        case Offered::kTooLong:
            LOG_INFO("Failed to send input: a line of {} is longer than {} bytes", quoted, bound);
            return models::NewErrorMessage(
                "input_error",
                "Input not sent: a line may hold at most " + std::to_string(bound) + " bytes");
    }
    return std::nullopt;
}

// The queue is a plain reference: FeedTerminalInput's shared_ptr keeps it alive for the call. A
// decoding error's text goes to the client as it is. Unlike lines for a run on pipes, accepted
// input is not logged.
std::optional<models::WebSocketMessage> TerminalRegistry::feedTerminal(
    const std::string& submissionID, engine::InputQueue& queue, std::string_view message) {
    auto item = TerminalInputItem(message);
    if (!item.ok()) {
        LOG_INFO("Terminal input refused for submission {}: {}", submissionID,
                 item.error().message);
        return models::NewErrorMessage("input_error", item.error().message);
    }
    const std::size_t bound = queue.MaxBytes();
    using Offered = engine::InputQueue::Offered;
    switch (queue.OfferItem(std::move(item).value())) {
        case Offered::kQueued:
        case Offered::kClosed:
            return std::nullopt;
        case Offered::kFull:
        case Offered::kTooManyBytes:
            LOG_INFO("Failed to send terminal input: channel full for submission {}", submissionID);
            return models::NewErrorMessage(
                "input_error", "Input not sent: the program has not read the input before it yet");
        case Offered::kTooLong:
            return models::NewErrorMessage(
                "input_error",
                "Input not sent: a message may hold at most " + std::to_string(bound) + " bytes");
    }
    return std::nullopt;
}

void TerminalRegistry::sendToTerminals(const std::string& submissionID,
                                       const models::WebSocketMessage& message) {
    // A null text lets SendEncoded encode the message only if someone needs it.
    SendEncoded(submissionID, message, nullptr);
}

// `text` is the message's encoding if the caller already has it, else null. Do not call this on a
// terminal's I/O thread: it waits for completions that run there, so it would block that thread
// until the wait times out.
void TerminalRegistry::SendEncoded(const std::string& submissionID,
                                   const models::WebSocketMessage& message,
                                   std::shared_ptr<const std::string> text) {
    // One encoding for all; every terminal's write is queued at once and the call returns when
    // all have finished. Each write ends by its terminal's write limit, so a terminal that does
    // not read is closed and holds its pusher for that limit at most, however many hang.
    struct Outcome {
        explicit Outcome(std::size_t count) : results(count), remaining(count) {}
        utils::Mutex mutex;  // guards the fields below
        std::condition_variable finished;
        std::vector<boost::system::error_code> results GUARDED_BY(mutex);
        std::size_t remaining GUARDED_BY(mutex) = 0;
    };
    const auto* output = std::get_if<models::OutputMessage>(&message.Content);
    const auto* notice = std::get_if<std::string>(&message.Content);
    // The sentence must match the one in closingNotice(). Here it ends the transcript, while
    // closeAfterNotice compares the encoded text to close the terminals, so a new wording has to
    // change both.
    const bool closing = message.Type == models::kMessageTypeSystem && notice != nullptr &&
                         *notice == "Connection will close in 5 seconds";
    const auto encode = [&] {
        if (!text) {
            text = std::make_shared<const std::string>(models::EncodeJSON(message));
        }
    };
    if (message.Type == models::kMessageTypeStatus || closing) {
        encode();  // kept in the transcript, or closes the terminals
    } else if (!text) {
        // A first look under the shared lock: output for a submission without terminals is not
        // encoded at all, and when there are some, the encoding is done before the exclusive lock
        // is taken.
        utils::ReaderLock lock(terminalMutex_);
        if (auto it = terminalConnections_.find(submissionID);
            it != terminalConnections_.end() && !it->second.empty()) {
            text = std::make_shared<const std::string>(models::EncodeJSON(message));
        }
    }
    // Shared with the completions: if an I/O thread never runs them, the pusher leaves anyway.
    std::shared_ptr<Outcome> outcome;
    std::vector<std::shared_ptr<SafeWebSocketConn>> terminals;
    // Terminals whose replay is still being written. They get the text too, but it queues behind
    // the whole replay, and waiting for that would hold up the run.
    std::vector<std::shared_ptr<SafeWebSocketConn>> unwaited;
    SafeWebSocketConn::Clock::duration longest{};
    {
        // Recording the push and choosing its targets under one lock means that a terminal
        // registering for a replay finds the push in its snapshot or has it held for it, with no
        // gap between.
        utils::WriterLock lock(terminalMutex_);
        // The run's pushes reach here from its first to its closing notice: the transcript a
        // replaying terminal starts from is kept in that span.
        auto& transcript = transcripts_[submissionID];
        // The offset at which this push's output starts, read before it is added. For 20 bytes
        // after the first 100 it is 100, and printedBytes becomes 120: a replay of 120 bytes
        // covers the push, while one of 100 does not and still needs it.
        const std::uint64_t printedBefore = transcript.printedBytes;
        if (message.Type == models::kMessageTypeOutput && output != nullptr) {
            auto& printed = transcript.printed;
            // Neighbouring text of the same kind is joined, and a change of kind starts a new
            // entry, so the order between the two is kept: "a" and "b" as output, then "c" as an
            // error, become "ab" and "c".
            if (printed.empty() || printed.back().first != output->IsError) {
                printed.emplace_back(output->IsError, std::string{});
            }
            printed.back().second += output->Text;
            transcript.printedBytes += output->Text.size();
        } else if (message.Type == models::kMessageTypeStatus) {
            // Only the latest status is kept. It was encoded above, so the pointer is not null.
            transcript.status = text;
        }
        // `transcript` refers to the erased element from here on and must not be used below;
        // printedBefore is a copy.
        if (closing) {
            transcripts_.erase(submissionID);
        }
        // With no terminals the push is done once it is in the transcript. `text` may still be
        // null here.
        if (auto it = terminalConnections_.find(submissionID);
            it == terminalConnections_.end() || it->second.empty()) {
            return;
        }
        encode();  // only when a terminal came since the look above
        terminals = targetsLocked(submissionID, text, printedBefore, unwaited);
        // Queued while the lock is held, so that concurrent pushes reach a terminal in the order
        // the transcript has them. This cannot deadlock: QueueWrite neither waits nor runs a
        // completion before it returns.
        for (auto& terminal : unwaited) {
            terminal->QueueWrite(text, logWriteError);
        }
        // Nobody to wait for: the remaining terminals are still receiving a replay, have the text
        // held, or were skipped.
        if (terminals.empty()) {
            closeAfterNotice(*text, unwaited);
            for (auto& terminal : unwaited) {
                SafeWebSocketConn::ReleaseOnItsThread(std::move(terminal));
            }
            return;
        }
        outcome = std::make_shared<Outcome>(terminals.size());
        for (std::size_t i = 0; i < terminals.size(); ++i) {
            longest = std::max(longest, terminals[i]->WriteLimit());
            // Each completion fills its own place in the results, and the last one wakes the
            // pusher. It owns the outcome, so it may run after the pusher has given up.
            terminals[i]->QueueWrite(text, [outcome, i](const boost::system::error_code& ec) {
                utils::MutexLock lock(outcome->mutex);
                outcome->results[i] = ec;
                if (--outcome->remaining == 0) {
                    outcome->finished.notify_all();
                }
            });
        }
    }
    // CloseAfter only posts to the I/O thread, so the countdown starts before the wait below. It
    // comes after the notice was queued, which puts the notice ahead of the close.
    closeAfterNotice(*text, terminals);
    closeAfterNotice(*text, unwaited);
    for (auto& terminal : unwaited) {
        SafeWebSocketConn::ReleaseOnItsThread(std::move(terminal));
    }
    std::vector<boost::system::error_code> results;
    {
        utils::UniqueLock lock(outcome->mutex);
        // The condition is checked before sleeping, so completions that all ran earlier are not
        // missed. The limit is the longest write limit among the targets plus the grace.
        if (!outcome->finished.wait_for(
                lock.native(), longest + kPushGrace,
                [&]() REQUIRES(outcome->mutex) { return outcome->remaining == 0; })) {
            LOG_INFO("Push to the terminals of submission {} did not finish in time", submissionID);
        }
        // Copied under the mutex because late completions may still write to the original. After a
        // timeout the places not filled in hold no error and are not logged.
        results = outcome->results;
    }
    for (const auto& ec : results) {
        if (ec) {
            LOG_INFO("WebSocket write error: {}", ec.message());
        }
    }
    // These references may be the last ones, and dropping them here would destroy a connection on
    // the pusher's thread.
    for (auto& terminal : terminals) {
        SafeWebSocketConn::ReleaseOnItsThread(std::move(terminal));
    }
}

// Sends an already encoded text without waiting for the writes and without touching the
// transcript. The offset comes from the caller; kUnknownOffset makes output count as not covered
// by a replay.
void TerminalRegistry::Forward(const std::string& submissionID,
                               std::shared_ptr<const std::string> text,
                               std::uint64_t printedBefore) {
    std::vector<std::shared_ptr<SafeWebSocketConn>> terminals;
    {
        utils::WriterLock lock(terminalMutex_);
        std::vector<std::shared_ptr<SafeWebSocketConn>> unwaited;
        terminals = targetsLocked(submissionID, text, printedBefore, unwaited);
        // Nothing is waited for here, so the two groups are treated alike.
        terminals.insert(terminals.end(), std::make_move_iterator(unwaited.begin()),
                         std::make_move_iterator(unwaited.end()));
        for (auto& terminal : terminals) {
            terminal->QueueWrite(text, logWriteError);
        }
    }
    closeAfterNotice(*text, terminals);
    for (auto& terminal : terminals) {
        SafeWebSocketConn::ReleaseOnItsThread(std::move(terminal));
    }
}

// The caller must hold terminalMutex_ for writing, since entries in the middle of a replay are
// changed here. The returned terminals can be waited for; those in `unwaited` should only have the
// text queued.
std::vector<std::shared_ptr<SafeWebSocketConn>> TerminalRegistry::targetsLocked(
    const std::string& submissionID, const std::shared_ptr<const std::string>& text,
    std::uint64_t printedBefore, std::vector<std::shared_ptr<SafeWebSocketConn>>& unwaited) {
    std::vector<std::shared_ptr<SafeWebSocketConn>> targets;
    auto it = terminalConnections_.find(submissionID);
    if (it == terminalConnections_.end()) {
        return targets;
    }
    for (auto& entry : it->second) {
        // A muted terminal has been given a finished run to its end, and one with heldLost is
        // going to be closed, so neither takes anything more.
        if (entry.muted || entry.heldLost || entry.CoveredByReplay(*text, printedBefore)) {
            continue;
        }
        if (entry.replaying) {
            // A text may fill the room exactly: with 10 bytes left, one of 10 is held and one of
            // 11 is not. Leaving out a single message would put a gap in the output, so everything
            // held is given up and the terminal marked as lost.
            if (entry.heldBytes + text->size() > kHeldBytes) {
                entry.heldLost = true;
                entry.held.clear();
                entry.heldBytes = 0;
                continue;
            }
            // The offset stays with the text because only CompleteReplay knows how far the replay
            // reaches.
            entry.held.push_back({text, printedBefore});
            entry.heldBytes += text->size();
            continue;
        }
        if (auto connection = entry.connection.lock()) {
            // No flag means no replay was queued for this terminal. Otherwise the flag turns true
            // when the replay's last write completes, and pushes wait for the terminal from then
            // on.
            const bool written = !entry.replayWritten || entry.replayWritten->load();
            (written ? targets : unwaited).push_back(std::move(connection));
        }
    }
    return targets;
}

// Adds the terminal in its replaying state and copies the transcript under the same lock. Returns
// nullopt when no transcript is kept here for the submission. CompleteReplay must follow: until
// then pushes are held, and past kHeldBytes they are lost.
std::optional<ReplaySnapshot> TerminalRegistry::RegisterReplayingTerminal(
    const std::string& submissionID, std::shared_ptr<SafeWebSocketConn> connection,
    std::shared_ptr<TerminalSlot> slot) {
    std::optional<ReplaySnapshot> snapshot;
    std::size_t total = 0;
    {
        utils::WriterLock lock(terminalMutex_);
        auto& list = terminalConnections_[submissionID];
        const auto gone = std::erase_if(
            list, [](const TerminalEntry& entry) { return entry.connection.expired(); });
        TerminalEntry entry{connection.get(), connection};
        entry.replaying = true;
        list.push_back(std::move(entry));
        open_.fetch_add(1 - static_cast<std::int64_t>(gone), std::memory_order_relaxed);
        total = list.size();
        if (auto it = transcripts_.find(submissionID); it != transcripts_.end()) {
            snapshot = ReplaySnapshot{it->second.status, it->second.printed,
                                      it->second.printedBytes, false};
        }
    }
    LOG_INFO("WebSocket connection registered for submission {} with a replay (total: {})",
             submissionID, total);
    // Reading starts before the replay is written, so input is taken meanwhile. If the client
    // leaves first, the entry is gone and CompleteReplay does nothing.
    handleTerminalInput(submissionID, std::move(connection), std::move(slot));
    return snapshot;
}

// Queues the replay, then the held messages it does not cover, and makes the terminal a live one.
// A run in progress is replayed as status, then output; an ended one as output, last status and
// closing notice.
void TerminalRegistry::CompleteReplay(const std::string& submissionID,
                                      const SafeWebSocketConn* connection,
                                      ReplaySnapshot snapshot) {
    // Encoded before the lock; only the queueing, which never waits, runs under it.
    std::vector<std::shared_ptr<const std::string>> texts;
    if (snapshot.status && !snapshot.ended) {
        texts.push_back(snapshot.status);
    }
    for (const auto& [isError, bytes] : snapshot.printed) {
        for (auto piece : utf8Pieces(bytes, kReplayPieceBytes)) {
            texts.push_back(std::make_shared<const std::string>(
                models::EncodeJSON(models::NewOutputMessage(std::string(piece), isError))));
        }
    }
    if (snapshot.ended) {
        if (snapshot.status) {
            texts.push_back(snapshot.status);
        }
        texts.push_back(std::make_shared<const std::string>(closingNotice()));
    }
    std::shared_ptr<SafeWebSocketConn> terminal;
    bool lost = false;
    bool closes = snapshot.ended;
    {
        utils::WriterLock lock(terminalMutex_);
        auto it = terminalConnections_.find(submissionID);
        if (it == terminalConnections_.end()) {
            return;
        }
        auto entry = std::find_if(it->second.begin(), it->second.end(),
                                  [&](const TerminalEntry& e) { return e.key == connection; });
        // The client may have left meanwhile, or the replay may already be completed; a second
        // call must not write it again.
        if (entry == it->second.end() || !entry->replaying) {
            return;
        }
        terminal = entry->connection.lock();
        lost = entry->heldLost;
        // Set before the held messages are looked at, as CoveredByReplay reads both. They stay in
        // the entry, so a push forwarded late is still recognised as a duplicate.
        entry->replayedBytes = snapshot.printedBytes;
        entry->replayedStatus = snapshot.status;
        if (terminal && !lost) {
            for (auto& held : entry->held) {
                // The snapshot of an ended run is complete, so nothing held is needed.
                if (snapshot.ended) {
                    break;
                }
                // The snapshot may reach past the moment of registration: if it has 500 bytes, a
                // held push that started at 480 is dropped and one that starts at 500 is sent.
                if (entry->CoveredByReplay(*held.text, held.printedBefore)) {
                    continue;
                }
                // The run ended while the replay was prepared. Its notice was held rather than
                // written, so the pusher did not schedule this terminal's close and it is done
                // below.
                closes = closes || IsClosingNotice(*held.text);
                texts.push_back(std::move(held.text));
            }
            // With nothing to write no completion would ever set the flag, and pushes would go on
            // treating the terminal as unfinished.
            if (!texts.empty()) {
                entry->replayWritten = std::make_shared<std::atomic<bool>>(false);
            }
            for (std::size_t i = 0; i < texts.size(); ++i) {
                if (i + 1 < texts.size()) {
                    terminal->QueueWrite(std::move(texts[i]), logWriteError);
                } else {
                    // Writes complete in order: the last one's completion ends the replay's.
                    terminal->QueueWrite(
                        std::move(texts[i]),
                        [written = entry->replayWritten](const boost::system::error_code& ec) {
                            // Set on failure as well, since the replay is over either way.
                            written->store(true);
                            logWriteError(ec);
                        });
                }
            }
        }
        // Cleared under the lock that covered the queueing, so the next push lands behind the
        // replay and the held messages. After an ended run the terminal is muted instead, and
        // nothing follows its closing notice.
        entry->replaying = false;
        entry->muted = snapshot.ended;
        entry->held.clear();
        entry->heldBytes = 0;
    }
    if (!terminal) {
        return;
    }
    if (lost) {
        // Too much came while its replay was read: the client is better served by a new one.
        LOG_INFO("Terminal of submission {} closed: its replay fell behind the run", submissionID);
        terminal->CloseAfter(SafeWebSocketConn::Clock::duration::zero());
    } else if (closes) {
        terminal->CloseAfter(kCloseAfterEnd);
    }
    SafeWebSocketConn::ReleaseOnItsThread(std::move(terminal));
}

void TerminalRegistry::closeAfterNotice(
    const std::string& text, const std::vector<std::shared_ptr<SafeWebSocketConn>>& terminals) {
    // Called for other pushes too, which return here. Callers queue the notice first, so that the
    // close comes after it.
    if (text != closingNotice()) {
        return;
    }
    for (const auto& terminal : terminals) {
        terminal->CloseAfter(kCloseAfterEnd);
    }
}

void TerminalRegistry::RegisterInputChannel(const std::string& submissionID,
                                            std::shared_ptr<engine::InputQueue> queue) {
    // Set before the queue can be found, so every line offered to it is under the bound.
    queue->SetMaxBytes(limits_.maxInputBytes);
    utils::WriterLock lock(inputMutex_);
    // Replaces a queue already registered for the submission; the older one is not closed here but
    // by its own RemoveInputChannel.
    inputChannels_[submissionID] = std::move(queue);
}

void TerminalRegistry::RemoveInputChannel(const std::string& submissionID,
                                          const std::shared_ptr<engine::InputQueue>& queue) {
    {
        utils::WriterLock lock(inputMutex_);
        // Erases only the very queue given: when a newer one has taken its place, the older one's
        // removal must not cut off the new input.
        if (auto it = inputChannels_.find(submissionID);
            it != inputChannels_.end() && it->second == queue) {
            inputChannels_.erase(it);
        }
    }
    // Closed whether or not it was still listed, and after it can no longer be found. A feeder
    // that looked it up earlier still owns a reference to it.
    queue->Close();
}

// Returns an owning pointer, so the queue stays valid after the lock is released even if it is
// removed meanwhile; null when the submission has none.
std::shared_ptr<engine::InputQueue> TerminalRegistry::InputChannel(
    const std::string& submissionID) const {
    utils::ReaderLock lock(inputMutex_);
    auto it = inputChannels_.find(submissionID);
    return it == inputChannels_.end() ? nullptr : it->second;
}

}  // namespace tavrel::terminals
