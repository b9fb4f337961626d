#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tavrel::engine {

// One item of a run's input: a line of text (a string converts to one), or the end of input,
// after which the program's standard input is closed.
struct InputItem {
    InputItem(std::string line) : text(std::move(line)) {}  // NOLINT: a line is an item
    InputItem(const char* line) : text(line) {}             // NOLINT: a line is an item
    static InputItem End() {
        InputItem item{std::string()};
        item.endOfInput = true;
        return item;
    }

    std::string text;
    bool endOfInput = false;

    friend bool operator==(const InputItem&, const InputItem&) = default;
};

// Bounded FIFO of text fed to one running execution. Offers never wait, so a terminal session
// on an I/O thread is told "full" instead of being stalled by a slow program.
class InputQueue {
  public:
    static constexpr std::size_t kDefaultCapacity = 10;

    // Capacity 0 is allowed and refuses every offer.
    explicit InputQueue(std::size_t capacity = kDefaultCapacity);
    InputQueue(const InputQueue&) = delete;
    InputQueue& operator=(const InputQueue&) = delete;

    // False, leaving the queue unchanged, when full or closed.
    bool TryOffer(std::string item);
    // Queues the end of input behind every item offered before it; full or closed as TryOffer.
    bool TryOfferEnd();

    // Waits up to `timeout` for an item; nullopt when none came, and once closed and drained
    // (IsClosed tells the two apart).
    std::optional<InputItem> TakeFor(std::chrono::steady_clock::duration timeout);
    // Never waits.
    std::optional<InputItem> TryTake();

    // Idempotent. Refuses further offers and wakes every taker; queued items stay takeable.
    void Close();
    bool IsClosed() const;

    std::size_t Size() const;
    std::size_t Capacity() const { return capacity_; }

  private:
    bool Offer(InputItem item);
    std::optional<InputItem> PopLocked();

    const std::size_t capacity_;
    mutable std::mutex mutex_;         // guards items_ and closed_
    std::condition_variable changed_;  // an item arrived or the queue closed
    std::deque<InputItem> items_;
    bool closed_ = false;
};

}  // namespace tavrel::engine
