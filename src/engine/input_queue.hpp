#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include "utils/mutex.hpp"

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
    // Keys typed at a terminal: `keys` written as they are, without a line feed.
    static InputItem Keys(std::string keys) {
        InputItem item{std::move(keys)};
        item.raw = true;
        return item;
    }
    // A terminal's new window size (columns, rows); no text.
    static InputItem Resize(unsigned short cols, unsigned short rows) {
        InputItem item{std::string()};
        item.resize = std::pair{cols, rows};
        return item;
    }

    std::string text;
    bool endOfInput = false;
    bool raw = false;
    std::optional<std::pair<unsigned short, unsigned short>> resize{};

    friend bool operator==(const InputItem&, const InputItem&) = default;
};

// Bounded FIFO of text fed to one running execution, bounded in items and in the bytes of the
// lines waiting in it. Offers never wait, so a terminal session on an I/O thread is told "full"
// instead of being stalled by a slow program. Every way input reaches a run (a terminal here, a
// relay from another instance) offers it here, so the bounds hold for all of them.
class InputQueue {
  public:
    static constexpr std::size_t kDefaultCapacity = 10;
    static constexpr std::size_t kDefaultMaxBytes = std::size_t{1} << 20;

    // Capacity 0 is allowed and refuses every offer. `maxBytes` 0: no bound on bytes.
    // `onTerminal`: the run reads a terminal, which takes keys, sizes and its end-of-file
    // character besides lines.
    explicit InputQueue(std::size_t capacity = kDefaultCapacity,
                        std::size_t maxBytes = kDefaultMaxBytes, bool onTerminal = false);
    InputQueue(const InputQueue&) = delete;
    InputQueue& operator=(const InputQueue&) = delete;

    enum class Offered {
        kQueued,
        kFull,          // as many items as the capacity wait
        kTooManyBytes,  // the line would take the waiting bytes past the bound
        kTooLong,       // the line alone is longer than the bound: never taken
        kClosed,
    };
    // Queues a line, or says why not, leaving the queue unchanged.
    [[nodiscard]] Offered Offer(std::string item);
    // Offer(item) == kQueued.
    bool TryOffer(std::string item);
    // Queues the end of input behind every item offered before it; full or closed as TryOffer.
    bool TryOfferEnd();
    // Offer for any item (keys, a size), under the same bounds.
    [[nodiscard]] Offered OfferItem(InputItem item);
    bool OnTerminal() const { return onTerminal_; }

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
    // Bytes of the lines waiting (taken ones no longer count).
    std::size_t Bytes() const;
    // Replaces the bound on bytes (0: none) for later offers; set by whoever registers the queue.
    void SetMaxBytes(std::size_t maxBytes);
    std::size_t MaxBytes() const;

  private:
    Offered offerItem(InputItem item);
    std::optional<InputItem> popLocked() REQUIRES(mutex_);

    const std::size_t capacity_;
    const bool onTerminal_;
    mutable utils::Mutex mutex_;       // guards items_, bytes_, maxBytes_ and closed_
    std::condition_variable changed_;  // an item arrived or the queue closed
    std::deque<InputItem> items_ GUARDED_BY(mutex_);
    std::size_t bytes_ GUARDED_BY(mutex_) = 0;  // sum of items_' text sizes
    std::size_t maxBytes_ GUARDED_BY(mutex_);
    bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace tavrel::engine
