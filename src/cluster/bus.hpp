#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "utils/result.hpp"
#include "utils/unique_fd.hpp"

namespace tavrel::cluster {

// What the instances of one service tell each other, over PostgreSQL's LISTEN/NOTIFY (the
// channels' names: db/channels.hpp):
//   tavrel_push   a message for a submission's terminals (from the instance running it)
//   tavrel_input  what a terminal typed (to the instance running the submission)
//   tavrel_admit  a waiting submitter was admitted to the queue (the record's seq; sent by the
//                 store)
//   tavrel_work   the queue has work (sent by the store)
// A push or input payload is "<instance> <n> <hex id> <body>": n counts the sender's
// notifications (NOTIFY folds equal payloads of one transaction into one, and two pushes may
// be equal), the body is the JSON text of a push or the hex of typed bytes. A push's n is
// followed by ":<offset>", the run's output offset it was made at (what the run printed before
// it), which orders it against a replay read from the database (without it, the offset is not
// known: such a push is never taken as replayed). A payload past
// kInlineLimit (NOTIFY takes at most 8000 bytes; the id is the client's and may be long) is
// "<instance> <n> @<seq>" instead, for a row of tavrel_messages holding the id and the body
// as bytes. Notifications of one sender arrive in the order sent, so a submission's pushes,
// and one terminal's input, keep their order. A relayed input row is deleted by the instance
// that takes it; rows still there after five minutes are removed (RemoveOldMessages), and
// the unread input rows of one submission hold at most kRelayedInputBytes.
class Bus {
  public:
    static constexpr std::size_t kInlineLimit = 7900;
    static constexpr std::size_t kRelayedInputBytes = 8 << 20;

    struct Handlers {
        std::function<void(std::int64_t seq)> admitted;
        std::function<void()> work;  // also after every reconnect: something may have been missed
        std::function<void(const std::string& id, std::shared_ptr<const std::string> json,
                           std::uint64_t printedBefore)>
            push;
        // True when this instance runs the submission (the input was its to take).
        std::function<bool(const std::string& id, const std::string& message)> input;
    };

    // Starts the listener on a connection of its own (reconnecting when it breaks).
    Bus(db::Pool& pool, std::string instance, Handlers handlers);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    struct Push {
        std::string id;
        std::string json;
        std::uint64_t printedBefore = 0;  // what the run had printed before it
    };
    // Publishes `pushes` in their order, in one transaction (one bounded call per statement).
    Result<void> PublishPushes(const std::vector<Push>& pushes);
    // One bounded database call (two for a long one); fails when the submission's unread
    // relayed input would pass kRelayedInputBytes.
    Result<void> PublishInput(const std::string& id, std::string_view message);

    // Removes message rows older than five minutes.
    void RemoveOldMessages();

  private:
    // "<instance> <n><mark> ", with the next n.
    std::string envelope(std::string_view mark = {});
    void listen();
    void dispatch(const db::Notification& note);

    db::Pool& pool_;
    const std::string instance_;
    const Handlers handlers_;
    std::atomic<std::uint64_t> sent_{0};
    utils::UniqueFd stop_;  // eventfd: readable once the bus is being destroyed
    std::thread listener_;
};

}  // namespace tavrel::cluster
