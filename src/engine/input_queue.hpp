#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tavrel::engine {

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

    // Waits up to `timeout` for an item; nullopt when none came, and once closed and drained
    // (IsClosed tells the two apart).
    std::optional<std::string> TakeFor(std::chrono::steady_clock::duration timeout);
    // Never waits.
    std::optional<std::string> TryTake();

    // Idempotent. Refuses further offers and wakes every taker; queued items stay takeable.
    void Close();
    bool IsClosed() const;

    std::size_t Size() const;
    std::size_t Capacity() const { return capacity_; }

  private:
    std::optional<std::string> PopLocked();

    const std::size_t capacity_;
    mutable std::mutex mutex_;         // guards items_ and closed_
    std::condition_variable changed_;  // an item arrived or the queue closed
    std::deque<std::string> items_;
    bool closed_ = false;
};

}  // namespace tavrel::engine
