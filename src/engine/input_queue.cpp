/*
 * Offers from producers and takes by the running execution meet in one deque under one mutex.
 * Every offer funnels into offerItem, which checks and appends under a single lock, and both takes
 * end in popLocked, so the byte count changes together with the deque.
 */
#include "engine/input_queue.hpp"

#include <utility>

namespace tavrel::engine {

InputQueue::InputQueue(std::size_t capacity, std::size_t maxBytes, bool onTerminal)
    : capacity_(capacity), onTerminal_(onTerminal), maxBytes_(maxBytes) {}

InputQueue::Offered InputQueue::Offer(std::string item) {
    return offerItem(InputItem(std::move(item)));
}

bool InputQueue::TryOffer(std::string item) {
    return Offer(std::move(item)) == Offered::kQueued;
}

bool InputQueue::TryOfferEnd() {
    return offerItem(InputItem::End()) == Offered::kQueued;
}

InputQueue::Offered InputQueue::OfferItem(InputItem item) {
    return offerItem(std::move(item));
}

InputQueue::Offered InputQueue::offerItem(InputItem item) {
    {
        utils::MutexLock lock(mutex_);
        if (closed_) {
            return Offered::kClosed;
        }
        // Checked before the byte bounds, so a full queue answers kFull even for a line that is
        // too long. End-of-input and resize items have no text but still use a slot.
        if (items_.size() >= capacity_) {
            return Offered::kFull;
        }
        const std::size_t size = item.text.size();
        if (maxBytes_ != 0 && size > maxBytes_) {
            return Offered::kTooLong;
        }
        if (maxBytes_ != 0 && size > maxBytes_ - bytes_) {
            return Offered::kTooManyBytes;
        }
        bytes_ += size;
        items_.push_back(std::move(item));
    }
    // One item can satisfy only one taker; notifying after the unlock spares it from waking into a
    // held mutex.
    changed_.notify_one();
    return Offered::kQueued;
}

std::optional<InputItem> InputQueue::TakeFor(std::chrono::steady_clock::duration timeout) {
    utils::UniqueLock lock(mutex_);
    // The predicate absorbs spurious wakeups and makes a closed queue return at once; after a
    // timeout popLocked finds nothing and gives nullopt.
    changed_.wait_for(lock.native(), timeout,
                      [&]() REQUIRES(mutex_) { return closed_ || !items_.empty(); });
    return popLocked();
}

std::optional<InputItem> InputQueue::TryTake() {
    utils::MutexLock lock(mutex_);
    return popLocked();
}

void InputQueue::Close() {
    {
        utils::MutexLock lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool InputQueue::IsClosed() const {
    utils::MutexLock lock(mutex_);
    return closed_;
}

std::size_t InputQueue::Size() const {
    utils::MutexLock lock(mutex_);
    return items_.size();
}

std::size_t InputQueue::Bytes() const {
    utils::MutexLock lock(mutex_);
    return bytes_;
}

void InputQueue::SetMaxBytes(std::size_t maxBytes) {
    utils::MutexLock lock(mutex_);
    maxBytes_ = maxBytes;
}

std::size_t InputQueue::MaxBytes() const {
    utils::MutexLock lock(mutex_);
    return maxBytes_;
}

std::optional<InputItem> InputQueue::popLocked() {
    if (items_.empty()) {
        return std::nullopt;
    }
    std::optional<InputItem> out(std::move(items_.front()));
    items_.pop_front();
    // Reads the size from `out`, since the deque's element is already gone.
    bytes_ -= out->text.size();
    return out;
}

}  // namespace tavrel::engine
