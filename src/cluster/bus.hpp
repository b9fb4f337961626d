#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "db/pool.hpp"
#include "sandbox/process.hpp"
#include "utils/result.hpp"

namespace tavrel::cluster {

// What the instances of one service tell each other, over PostgreSQL's LISTEN/NOTIFY:
//   tavrel_push   a message for a submission's terminals (from the instance running it)
//   tavrel_input  what a terminal typed (to the instance running the submission)
//   tavrel_admit  a waiting submitter was admitted to the queue (hex id; sent by the store)
//   tavrel_work   the queue has work (sent by the store)
// A push or input payload is "<instance> <hex id> <body>": the JSON text of a push, the hex of
// typed bytes. A payload past kInlineLimit (NOTIFY takes at most 8000 bytes) goes into
// tavrel_messages and the payload carries "@<seq>" instead; the listener reads it from there.
// Notifications of one sender arrive in the order sent, so a submission's pushes, and one
// terminal's input, keep their order. Rows of tavrel_messages are removed after five minutes.
class Bus {
  public:
    static constexpr std::size_t kInlineLimit = 7900;

    struct Handlers {
        std::function<void(const std::string& id)> admitted;
        std::function<void()> work;  // also after every reconnect: something may have been missed
        std::function<void(const std::string& id, std::shared_ptr<const std::string> json)> push;
        std::function<void(const std::string& id, const std::string& message)> input;
    };

    // Starts the listener on a connection of its own (reconnecting when it breaks).
    Bus(db::Pool& pool, std::string instance, Handlers handlers);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Each is one bounded database call.
    Result<void> PublishPush(const std::string& id, const std::string& json);
    Result<void> PublishInput(const std::string& id, std::string_view message);

    // Removes message rows older than five minutes.
    void RemoveOldMessages();

  private:
    Result<void> publish(const char* channel, const std::string& id, std::string body);
    void listen();
    void dispatch(const db::Notification& note);

    db::Pool& pool_;
    const std::string instance_;
    const Handlers handlers_;
    sandbox::UniqueFd stop_;  // eventfd: readable once the bus is being destroyed
    std::thread listener_;
};

// Lower-case hex of `bytes`, and back (nothing for text that is not hex).
std::string ToHex(std::string_view bytes);
std::optional<std::string> FromHex(std::string_view hex);

}  // namespace tavrel::cluster
