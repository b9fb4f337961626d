#include "engine/input_queue.hpp"

#include <utility>

namespace tavrel::engine {

InputQueue::InputQueue(std::size_t capacity, std::size_t maxBytes)
    : capacity_(capacity), maxBytes_(maxBytes) {}

InputQueue::Offered InputQueue::Offer(std::string item) {
    return offerItem(InputItem(std::move(item)));
}

bool InputQueue::TryOffer(std::string item) {
    return Offer(std::move(item)) == Offered::kQueued;
}

bool InputQueue::TryOfferEnd() {
    return offerItem(InputItem::End()) == Offered::kQueued;
}

InputQueue::Offered InputQueue::offerItem(InputItem item) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return Offered::kClosed;
        }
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
    changed_.notify_one();
    return Offered::kQueued;
}

std::optional<InputItem> InputQueue::TakeFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
}

std::optional<InputItem> InputQueue::TryTake() {
    std::lock_guard lock(mutex_);
    return PopLocked();
}

void InputQueue::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool InputQueue::IsClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t InputQueue::Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::size_t InputQueue::Bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void InputQueue::SetMaxBytes(std::size_t maxBytes) {
    std::lock_guard lock(mutex_);
    maxBytes_ = maxBytes;
}

std::size_t InputQueue::MaxBytes() const {
    std::lock_guard lock(mutex_);
    return maxBytes_;
}

std::optional<InputItem> InputQueue::PopLocked() {
    if (items_.empty()) {
        return std::nullopt;
    }
    std::optional<InputItem> out(std::move(items_.front()));
    items_.pop_front();
    bytes_ -= out->text.size();
    return out;
}

}  // namespace tavrel::engine
